/*
 * Implements the echo-style cyclic services once, as a template, and instantiates it for the three
 * packages. An overloaded Echo decides how much of a command goes into its feedback. The actuator
 * overload copies the set-points, and the template overload copies only the id and flags. Each
 * service keeps its last accepted command, and the feedback calls read that command.
 */
#include "examples/device_demo/DemoCyclicServices.h"

#include "examples/device_demo/FiniteNumbers.h"

using Tamrix::Api::Error;
using Tamrix::Api::Common::Empty;

namespace {

namespace A = Tamrix::Api::ActuatorCyclic;

// The feedback that a command asks for.
void Echo(A::Command const& command, A::Feedback* feedback) {
    *feedback->mutable_feedback_id() = command.command_id();
    // The command's flags come back as status flags.
    feedback->set_status_flags(command.flags());
    feedback->set_position(command.position());
    feedback->set_velocity(command.velocity());
    feedback->set_torque(command.torque_joint());
    feedback->set_current_motor(command.current_motor());
}

// InterconnectCyclic and GripperCyclic commands carry an id and flags only.
template <class Command, class Feedback>
void Echo(Command const& command, Feedback* feedback) {
    *feedback->mutable_feedback_id() = command.command_id();
    feedback->set_status_flags(command.flags());
}

}  // namespace

// For A::Command the non-template Echo is the better match and is chosen; the other two packages
// use the template.
template <class Server, class Messages>
Error DemoCyclicService<Server, Messages>::Refresh(Session const&, Command* request,
                                                   Feedback* response) {
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    last = *request;
    // This echoes the copy just kept, the same data RefreshFeedback will report until the next
    // command.
    Echo(last, response);
    return Error();
}

template <class Server, class Messages>
Error DemoCyclicService<Server, Messages>::RefreshCommand(Session const&, Command* request,
                                                          Empty*) {
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    last = *request;
    return Error();
}

template <class Server, class Messages>
Error DemoCyclicService<Server, Messages>::RefreshFeedback(Session const&, MessageId* request,
                                                           Feedback* response) {
    // Echo fills the feedback from the last command, and then the feedback id is overwritten with
    // the request's id. Only the status and the set-points come from the kept command.
    Echo(last, response);
    *response->mutable_feedback_id() = *request;
    return Error();
}

// The kept command is not used; the response carries the request's id and nothing else.
template <class Server, class Messages>
Error DemoCyclicService<Server, Messages>::RefreshCustomData(Session const&, MessageId* request,
                                                             CustomData* response) {
    *response->mutable_custom_data_id() = *request;
    return Error();
}

// The member templates are defined only in this file, so these explicit instantiations are what
// other files link against.
template class DemoCyclicService<ActuatorCyclicServer, DemoActuatorCyclicMessages>;
template class DemoCyclicService<InterconnectCyclicServer, DemoInterconnectCyclicMessages>;
template class DemoCyclicService<GripperCyclicServer, DemoGripperCyclicMessages>;

// Registration runs in this order, so if a later Init throws, the services registered before it
// stay registered.
void DemoCyclicServices::Init(ZoApiRouter* router) {
    actuator.Init(router);
    interconnect.Init(router);
    gripper.Init(router);
}
