/*
 * Declares the node's single string parameter with a descriptor and copies its value into
 * m_EthernetIf; the copy is a separate step so it can be repeated after the parameter changes.
 */
#include "ros_node/MirelRosInterface.h"

#include <rcl_interfaces/msg/parameter_descriptor.hpp>
#include <rcl_interfaces/msg/parameter_type.hpp>

#include "ros_node/MirelCoordinationTables.h"

namespace {
char const kEthernetIf[] = "ethernet_if";
}  // namespace

MirelRosInterface::MirelRosInterface(rclcpp::NodeOptions const& options)
    : rclcpp::Node("mirel_ros_interface", options) {}

void MirelRosInterface::declare_all_parameters() {
    rcl_interfaces::msg::ParameterDescriptor descriptor;
    descriptor.description = "EtherCAT interface name";
    descriptor.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
    // The last argument false means a launch override, when given, replaces the default.
    declare_parameter(kEthernetIf, rclcpp::ParameterValue(std::string("eno1")), descriptor, false);
    get_all_parameters();
}

void MirelRosInterface::get_all_parameters() {
    get_parameter(kEthernetIf, m_EthernetIf);
}
