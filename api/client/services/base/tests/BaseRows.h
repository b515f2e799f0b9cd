// The Base service as its users know it: every function id with its member, request and result.
// Kept apart from schemas/Base.proto on purpose, so that the tests compare the generated client
// against an independent list. One line per function id, in ascending order:
//   BASE_METHOD(id, Member, Request, Result)   a remote method (three forms); NoMessage: none
//   BASE_TOPIC(id, Member, Notification)       a subscription
//   BASE_UNSUBSCRIBE(id, Member)               an unsubscription
// Types are named relative to Tamrix::Api.
// clang-format off
#define BASE_ROWS \
    BASE_METHOD(1, CreateUserProfile, Base::FullUserProfile, Common::UserProfileHandle) \
    BASE_METHOD(2, UpdateUserProfile, Base::UserProfile, NoMessage) \
    BASE_METHOD(3, ReadUserProfile, Common::UserProfileHandle, Base::UserProfile) \
    BASE_METHOD(4, DeleteUserProfile, Common::UserProfileHandle, NoMessage) \
    BASE_METHOD(5, ReadAllUserProfiles, NoMessage, Base::UserProfileList) \
    BASE_METHOD(6, ReadAllUsers, NoMessage, Base::UserList) \
    BASE_METHOD(7, ChangePassword, Base::PasswordChange, NoMessage) \
    BASE_METHOD(8, CreateSequence, Base::Sequence, Base::SequenceHandle) \
    BASE_METHOD(9, UpdateSequence, Base::Sequence, NoMessage) \
    BASE_METHOD(10, ReadSequence, Base::SequenceHandle, Base::Sequence) \
    BASE_METHOD(11, DeleteSequence, Base::SequenceHandle, NoMessage) \
    BASE_METHOD(12, ReadAllSequences, NoMessage, Base::SequenceList) \
    BASE_METHOD(13, DeleteSequenceTask, Base::SequenceTaskHandle, NoMessage) \
    BASE_METHOD(14, DeleteAllSequenceTasks, Base::SequenceHandle, NoMessage) \
    BASE_METHOD(15, PlaySequence, Base::SequenceHandle, NoMessage) \
    BASE_METHOD(16, PlayAdvancedSequence, Base::AdvancedSequenceHandle, NoMessage) \
    BASE_METHOD(17, StopSequence, NoMessage, NoMessage) \
    BASE_METHOD(18, PauseSequence, NoMessage, NoMessage) \
    BASE_METHOD(19, ResumeSequence, NoMessage, NoMessage) \
    BASE_METHOD(20, CreateProtectionZone, Base::ProtectionZone, Base::ProtectionZoneHandle) \
    BASE_METHOD(21, UpdateProtectionZone, Base::ProtectionZone, NoMessage) \
    BASE_METHOD(22, ReadProtectionZone, Base::ProtectionZoneHandle, Base::ProtectionZone) \
    BASE_METHOD(23, DeleteProtectionZone, Base::ProtectionZoneHandle, NoMessage) \
    BASE_METHOD(24, ReadAllProtectionZones, NoMessage, Base::ProtectionZoneList) \
    BASE_METHOD(26, CreateMapping, Base::Mapping, Base::MappingHandle) \
    BASE_METHOD(27, ReadMapping, Base::MappingHandle, Base::Mapping) \
    BASE_METHOD(28, UpdateMapping, Base::Mapping, NoMessage) \
    BASE_METHOD(29, DeleteMapping, Base::MappingHandle, NoMessage) \
    BASE_METHOD(30, ReadAllMappings, NoMessage, Base::MappingList) \
    BASE_METHOD(36, CreateMap, Base::Map, Base::MapHandle) \
    BASE_METHOD(37, ReadMap, Base::MapHandle, Base::Map) \
    BASE_METHOD(38, UpdateMap, Base::Map, NoMessage) \
    BASE_METHOD(39, DeleteMap, Base::MapHandle, NoMessage) \
    BASE_METHOD(40, ReadAllMaps, Base::MappingHandle, Base::MapList) \
    BASE_METHOD(41, ActivateMap, Base::ActivateMapHandle, NoMessage) \
    BASE_METHOD(42, CreateAction, Base::Action, Base::ActionHandle) \
    BASE_METHOD(43, ReadAction, Base::ActionHandle, Base::Action) \
    BASE_METHOD(44, ReadAllActions, Base::RequestedActionType, Base::ActionList) \
    BASE_METHOD(45, DeleteAction, Base::ActionHandle, NoMessage) \
    BASE_METHOD(46, UpdateAction, Base::Action, NoMessage) \
    BASE_METHOD(47, ExecuteActionFromReference, Base::ActionHandle, NoMessage) \
    BASE_METHOD(48, ExecuteAction, Base::Action, NoMessage) \
    BASE_METHOD(49, PauseAction, NoMessage, NoMessage) \
    BASE_METHOD(50, StopAction, NoMessage, NoMessage) \
    BASE_METHOD(51, ResumeAction, NoMessage, NoMessage) \
    BASE_METHOD(59, GetIPv4Configuration, Base::NetworkHandle, Base::IPv4Configuration) \
    BASE_METHOD(60, SetIPv4Configuration, Base::FullIPv4Configuration, NoMessage) \
    BASE_METHOD(61, SetCommunicationInterfaceEnable, Base::CommunicationInterfaceConfiguration, NoMessage) \
    BASE_METHOD(62, IsCommunicationInterfaceEnable, Base::NetworkHandle, Base::CommunicationInterfaceConfiguration) \
    BASE_METHOD(63, GetAvailableWifi, NoMessage, Base::WifiInformationList) \
    BASE_METHOD(64, GetWifiInformation, Base::Ssid, Base::WifiInformation) \
    BASE_METHOD(65, AddWifiConfiguration, Base::WifiConfiguration, NoMessage) \
    BASE_METHOD(66, DeleteWifiConfiguration, Base::Ssid, NoMessage) \
    BASE_METHOD(67, GetAllConfiguredWifis, NoMessage, Base::WifiConfigurationList) \
    BASE_METHOD(68, ConnectWifi, Base::Ssid, NoMessage) \
    BASE_METHOD(69, DisconnectWifi, NoMessage, NoMessage) \
    BASE_METHOD(70, GetConnectedWifiInformation, NoMessage, Base::WifiInformation) \
    BASE_UNSUBSCRIBE(97, Unsubscribe) \
    BASE_TOPIC(98, OnNotificationConfigurationChangeTopic, Base::ConfigurationChangeNotification) \
    BASE_TOPIC(99, OnNotificationMappingInfoTopic, Base::MappingInfoNotification) \
    BASE_TOPIC(100, OnNotificationControlModeTopic, Base::ControlModeNotification) \
    BASE_TOPIC(101, OnNotificationOperatingModeTopic, Base::OperatingModeNotification) \
    BASE_TOPIC(102, OnNotificationSequenceInfoTopic, Base::SequenceInfoNotification) \
    BASE_TOPIC(103, OnNotificationProtectionZoneTopic, Base::ProtectionZoneNotification) \
    BASE_TOPIC(104, OnNotificationUserTopic, Base::UserNotification) \
    BASE_TOPIC(105, OnNotificationControllerTopic, Base::ControllerNotification) \
    BASE_TOPIC(106, OnNotificationActionTopic, Base::ActionNotification) \
    BASE_TOPIC(107, OnNotificationRobotEventTopic, Base::RobotEventNotification) \
    BASE_METHOD(109, PlayCartesianTrajectory, Base::ConstrainedPose, NoMessage) \
    BASE_METHOD(110, PlayCartesianTrajectoryPosition, Base::ConstrainedPosition, NoMessage) \
    BASE_METHOD(111, PlayCartesianTrajectoryOrientation, Base::ConstrainedOrientation, NoMessage) \
    BASE_METHOD(112, Stop, NoMessage, NoMessage) \
    BASE_METHOD(115, GetMeasuredCartesianPose, NoMessage, Base::Pose) \
    BASE_METHOD(118, SendWrenchCommand, Base::WrenchCommand, NoMessage) \
    BASE_METHOD(119, SendWrenchJoystickCommand, Base::WrenchCommand, NoMessage) \
    BASE_METHOD(120, SendTwistJoystickCommand, Base::TwistCommand, NoMessage) \
    BASE_METHOD(121, SendTwistCommand, Base::TwistCommand, NoMessage) \
    BASE_METHOD(124, PlayJointTrajectory, Base::ConstrainedJointAngles, NoMessage) \
    BASE_METHOD(125, PlaySelectedJointTrajectory, Base::ConstrainedJointAngle, NoMessage) \
    BASE_METHOD(126, GetMeasuredJointAngles, NoMessage, Base::JointAngles) \
    BASE_METHOD(132, SendJointSpeedsCommand, Base::JointSpeeds, NoMessage) \
    BASE_METHOD(133, SendSelectedJointSpeedCommand, Base::JointSpeed, NoMessage) \
    BASE_METHOD(136, SendGripperCommand, Base::GripperCommand, NoMessage) \
    BASE_METHOD(137, GetMeasuredGripperMovement, Base::GripperRequest, Base::Gripper) \
    BASE_METHOD(139, SetAdmittance, Base::Admittance, NoMessage) \
    BASE_METHOD(141, SetOperatingMode, Base::OperatingModeInformation, NoMessage) \
    BASE_METHOD(145, ApplyEmergencyStop, NoMessage, NoMessage) \
    BASE_METHOD(146, ClearFaults, NoMessage, NoMessage) \
    BASE_METHOD(150, GetControlMode, NoMessage, Base::ControlModeInformation) \
    BASE_METHOD(151, GetOperatingMode, NoMessage, Base::OperatingModeInformation) \
    BASE_METHOD(152, SetServoingMode, Base::ServoingModeInformation, NoMessage) \
    BASE_METHOD(153, GetServoingMode, NoMessage, Base::ServoingModeInformation) \
    BASE_TOPIC(154, OnNotificationServoingModeTopic, Base::ServoingModeNotification) \
    BASE_METHOD(160, RestoreFactorySettings, NoMessage, NoMessage) \
    BASE_METHOD(162, Reboot, NoMessage, NoMessage) \
    BASE_TOPIC(164, OnNotificationFactoryTopic, Base::FactoryNotification) \
    BASE_METHOD(166, GetAllConnectedControllers, NoMessage, Base::ControllerList) \
    BASE_METHOD(167, GetControllerState, Base::ControllerHandle, Base::ControllerState) \
    BASE_METHOD(171, GetActuatorCount, NoMessage, Base::ActuatorInformation) \
    BASE_METHOD(172, StartWifiScan, NoMessage, NoMessage) \
    BASE_METHOD(173, GetConfiguredWifi, Base::Ssid, Base::WifiConfiguration) \
    BASE_TOPIC(174, OnNotificationNetworkTopic, Base::NetworkNotification) \
    BASE_METHOD(175, GetArmState, NoMessage, Base::ArmStateInformation) \
    BASE_TOPIC(176, OnNotificationArmStateTopic, Base::ArmStateNotification) \
    BASE_METHOD(177, GetIPv4Information, Base::NetworkHandle, Base::IPv4Information) \
    BASE_METHOD(178, SetWifiCountryCode, Common::CountryCode, NoMessage) \
    BASE_METHOD(179, GetWifiCountryCode, NoMessage, Common::CountryCode) \
    BASE_METHOD(180, SetCapSenseConfig, Base::CapSenseConfig, NoMessage) \
    BASE_METHOD(181, GetCapSenseConfig, NoMessage, Base::CapSenseConfig) \
    BASE_METHOD(183, GetAllJointsSpeedHardLimitation, NoMessage, Base::JointsLimitationsList) \
    BASE_METHOD(184, GetAllJointsTorqueHardLimitation, NoMessage, Base::JointsLimitationsList) \
    BASE_METHOD(185, GetTwistHardLimitation, NoMessage, Base::TwistLimitation) \
    BASE_METHOD(186, GetWrenchHardLimitation, NoMessage, Base::WrenchLimitation) \
    BASE_METHOD(187, SendJointSpeedsJoystickCommand, Base::JointSpeeds, NoMessage) \
    BASE_METHOD(188, SendSelectedJointSpeedJoystickCommand, Base::JointSpeed, NoMessage) \
    BASE_METHOD(193, EnableBridge, Base::BridgeConfig, Base::BridgeResult) \
    BASE_METHOD(194, DisableBridge, Base::BridgeIdentifier, Base::BridgeResult) \
    BASE_METHOD(195, GetBridgeList, NoMessage, Base::BridgeList) \
    BASE_METHOD(196, GetBridgeConfig, Base::BridgeIdentifier, Base::BridgeConfig) \
    BASE_METHOD(197, PlayPreComputedJointTrajectory, Base::PreComputedJointTrajectory, NoMessage) \
    BASE_METHOD(198, GetProductConfiguration, NoMessage, ProductConfiguration::CompleteProductConfiguration) \
    BASE_METHOD(201, UpdateEndEffectorTypeConfiguration, ProductConfiguration::ProductConfigurationEndEffectorType, NoMessage) \
    BASE_METHOD(206, RestoreFactoryProductConfiguration, NoMessage, NoMessage) \
    BASE_METHOD(207, GetTrajectoryErrorReport, NoMessage, Base::TrajectoryErrorReport) \
    BASE_METHOD(208, GetAllJointsSpeedSoftLimitation, NoMessage, Base::JointsLimitationsList) \
    BASE_METHOD(209, GetAllJointsTorqueSoftLimitation, NoMessage, Base::JointsLimitationsList) \
    BASE_METHOD(210, GetTwistSoftLimitation, NoMessage, Base::TwistLimitation) \
    BASE_METHOD(211, GetWrenchSoftLimitation, NoMessage, Base::WrenchLimitation) \
    BASE_METHOD(212, SetControllerConfigurationMode, Base::ControllerConfigurationMode, NoMessage) \
    BASE_METHOD(213, GetControllerConfigurationMode, NoMessage, Base::ControllerConfigurationMode) \
    BASE_METHOD(214, StartTeaching, Base::SequenceTaskHandle, NoMessage) \
    BASE_METHOD(215, StopTeaching, NoMessage, NoMessage) \
    BASE_METHOD(216, AddSequenceTasks, Base::SequenceTasksConfiguration, Base::SequenceTasksRange) \
    BASE_METHOD(217, UpdateSequenceTask, Base::SequenceTaskConfiguration, NoMessage) \
    BASE_METHOD(218, SwapSequenceTasks, Base::SequenceTasksPair, NoMessage) \
    BASE_METHOD(219, ReadSequenceTask, Base::SequenceTaskHandle, Base::SequenceTask) \
    BASE_METHOD(220, ReadAllSequenceTasks, Base::SequenceHandle, Base::SequenceTasks) \
    BASE_METHOD(223, TakeSnapshot, Base::Snapshot, NoMessage) \
    BASE_METHOD(224, GetFirmwareBundleVersions, NoMessage, Base::FirmwareBundleVersions) \
    BASE_METHOD(226, ExecuteWaypointTrajectory, Base::WaypointList, NoMessage) \
    BASE_METHOD(227, MoveSequenceTask, Base::SequenceTasksPair, NoMessage) \
    BASE_METHOD(228, DuplicateMapping, Base::MappingHandle, Base::MappingHandle) \
    BASE_METHOD(229, DuplicateMap, Base::MapHandle, Base::MapHandle) \
    BASE_METHOD(230, SetControllerConfiguration, Base::ControllerConfiguration, NoMessage) \
    BASE_METHOD(231, GetControllerConfiguration, Base::ControllerHandle, Base::ControllerConfiguration) \
    BASE_METHOD(232, GetAllControllerConfigurations, NoMessage, Base::ControllerConfigurationList) \
    BASE_METHOD(233, ComputeForwardKinematics, Base::JointAngles, Base::Pose) \
    BASE_METHOD(234, ComputeInverseKinematics, Base::IKData, Base::JointAngles) \
    BASE_METHOD(235, ValidateWaypointList, Base::WaypointList, Base::WaypointValidationReport) \
    BASE_METHOD(236, SetWifiEnableState, Base::WifiEnableState, NoMessage) \
    BASE_METHOD(237, GetWifiEnableState, NoMessage, Base::WifiEnableState) \
    BASE_METHOD(238, SetBluetoothEnableState, Base::BluetoothEnableState, NoMessage) \
    BASE_METHOD(239, GetBluetoothEnableState, NoMessage, Base::BluetoothEnableState)
// clang-format on
