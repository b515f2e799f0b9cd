// The ActuatorCyclic, InterconnectCyclic and GripperCyclic services of the device demo,
// echo-style: what a command asks for is what the feedback reports, so a client can match every
// feedback to the command it answers (BaseCyclic is served with the simulated arm, DemoArm.h).
//
//   Refresh            keeps the command and answers the feedback built from it: the command's
//                      id, its flags as status flags, its set-points as the measured values;
//   RefreshCommand     keeps the command; the answer carries no data;
//   RefreshFeedback    answers the feedback of the last kept command under the request's id;
//   RefreshCustomData  answers the request's id with no custom data.
//
// A command with a number that is not finite is refused (ERROR_DEVICE / INVALID_PARAM) and the
// kept one stays. One kept command per service (the device's, not per connection). Every call needs an opened
// session. Runs on the demo's loop thread like everything of the device side.
#pragma once

#include "api/server/services/ActuatorCyclicServerRpc.h"
#include "api/server/services/GripperCyclicServerRpc.h"
#include "api/server/services/InterconnectCyclicServerRpc.h"

// Messages: the service's package (Command, Feedback, MessageId, CustomData).
template <class Server, class Messages>
class DemoCyclicService : public Server {
public:
    using Error = Tamrix::Api::Error;
    using Session = ZoApiRouter::tSessionInfo;
    using Command = typename Messages::Command;
    using Feedback = typename Messages::Feedback;
    using MessageId = typename Messages::MessageId;
    using CustomData = typename Messages::CustomData;

    DemoCyclicService() : Server(false) {}

    Error Refresh(Session const&, Command* request, Feedback* response) override;
    Error RefreshCommand(Session const&, Command* request,
                         Tamrix::Api::Common::Empty* response) override;
    Error RefreshFeedback(Session const&, MessageId* request, Feedback* response) override;
    Error RefreshCustomData(Session const&, MessageId* request, CustomData* response) override;

private:
    Command last;
};

#define DEMO_CYCLIC_MESSAGES(Name, Package)     \
    struct Name {                               \
        using Command = Package::Command;       \
        using Feedback = Package::Feedback;     \
        using MessageId = Package::MessageId;   \
        using CustomData = Package::CustomData; \
    }
DEMO_CYCLIC_MESSAGES(DemoActuatorCyclicMessages, Tamrix::Api::ActuatorCyclic);
DEMO_CYCLIC_MESSAGES(DemoInterconnectCyclicMessages, Tamrix::Api::InterconnectCyclic);
DEMO_CYCLIC_MESSAGES(DemoGripperCyclicMessages, Tamrix::Api::GripperCyclic);
#undef DEMO_CYCLIC_MESSAGES

using DemoActuatorCyclicService =
    DemoCyclicService<ActuatorCyclicServer, DemoActuatorCyclicMessages>;
using DemoInterconnectCyclicService =
    DemoCyclicService<InterconnectCyclicServer, DemoInterconnectCyclicMessages>;
using DemoGripperCyclicService = DemoCyclicService<GripperCyclicServer, DemoGripperCyclicMessages>;

// The three services, registered together.
struct DemoCyclicServices {
    // Registers the services with the router (ZBasicException on a taken service id).
    void Init(ZoApiRouter* router);

    DemoActuatorCyclicService actuator;
    DemoInterconnectCyclicService interconnect;
    DemoGripperCyclicService gripper;
};
