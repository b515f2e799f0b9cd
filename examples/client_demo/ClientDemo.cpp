/*
 * Drives a scripted session against a device through one RouterClient. Connect retries until a
 * deadline, then Run performs the steps in a fixed order and records the step in progress in
 * `step`, so RunClientDemo can name it when an exception stops the demo. Printer serializes the
 * lines written by the application thread and by notification callbacks. ArmStateInbox carries arm
 * states from the notification callback to the steps that wait for the fault and ready states. The
 * session and BaseCyclic calls go through router.call with hand-serialized messages; the rest goes
 * through BaseClient.
 */
#include "examples/client_demo/ClientDemo.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/base/BaseClient.h"
#include "api/common/ZDetailedException.h"
#include "schemas/BaseCyclic.pb.h"
#include "schemas/Session.pb.h"

using namespace Tamrix::Api;

namespace {

// Function uids of the calls the demo makes without a generated client.
constexpr uint32_t kCreateSession = 0x10001;
constexpr uint32_t kCloseSession = 0x10002;
constexpr uint32_t kBaseCyclicRefresh = 0x30001;

// Arm states of the simulated arm.
constexpr uint32_t kArmReady = 1;
constexpr uint32_t kArmFault = 2;

// Only the two known states get words; any other value, 0 included, reads "unknown".
char const* ArmStateWord(uint32_t state) {
    switch (state) {
        case kArmReady:
            return "ready";
        case kArmFault:
            return "in fault (emergency stop)";
        default:
            return "unknown";
    }
}

// Lines come from the application thread and from notification threads: one at a time.
class Printer {
public:
    explicit Printer(std::FILE* out) : out(out) {}
    template <typename... A>
    void operator()(char const* format, A... args) {
        // The lock spans the format, the newline and the flush, so a notification line cannot land
        // in the middle of another line.
        std::lock_guard<std::mutex> lock(mutex);
        std::fprintf(out, format, args...);
        std::fputc('\n', out);
        // Flushing each line makes it visible at once, even when out is a pipe or a file.
        std::fflush(out);
    }

private:
    std::mutex mutex;
    std::FILE* out;
};

// Arm states announced by the device, in the order they arrived.
class ArmStateInbox {
public:
    void Put(uint32_t state) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        // notify_all wakes a waiting WaitFor, which then re-runs its predicate over the queue.
        arrived.notify_all();
    }
    // Pops states from the front until it meets `state`, dropping the ones before it, so a later
    // WaitFor never sees them. For example, with the queue {ready, fault}, WaitFor(fault) pops
    // both and returns true. It returns false after 5 s without the state.
    bool WaitFor(uint32_t state) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before blocking, so a state that was Put before the call is
        // found at once.
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] {
            while (!states.empty()) {
                uint32_t const next = states.front();
                states.pop_front();
                if (next == state) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<uint32_t> states;
};

bool Connect(RouterClient& router, std::string const& host, uint16_t port, uint32_t timeoutMs) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Tries again every 100 ms. The deadline is checked only after a failed try, so a timeoutMs of
    // 0 still gets one attempt.
    while (!router.connect(host, port)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The angle the device reported for the joint, or null when it sent none.
Base::JointAngle const* AngleOf(Base::JointAngles const& angles, uint32_t joint) {
    // Returns the first entry with a matching joint identifier.
    for (auto const& angle : angles.joint_angles()) {
        if (angle.joint_identifier() == joint) return &angle;
    }
    return nullptr;
}

// What the response function of GetMeasuredJointAngles_callback got.
struct JointsReply {
    Error error;
    Base::JointAngles angles;
};

Base::ConstrainedJointAngles MoveJoint(uint32_t joint, float degrees) {
    Base::ConstrainedJointAngles target;
    auto* angle = target.mutable_joint_angles()->add_joint_angles();
    angle->set_joint_identifier(joint);
    angle->set_value(degrees);
    return target;
}

// Runs the steps; `step` names the one in progress, for the report of a failure.
void Run(RouterClient& router, Printer& print, std::string& step) {
    RouterClientSendOptions options;
    // This 3000 ms option is shared by every call in Run that takes options.
    options.timeoutMs = 3000;

    step = "CreateSession";
    Session::CreateSessionInfo session;
    session.set_username("demo");
    session.set_session_inactivity_timeout(60000);
    session.set_connection_inactivity_timeout(60000);
    router.call(session.SerializeAsString(), kCreateSession, options);
    print("Session opened as user \"demo\".");

    // Declared before the client, so it outlives the client: destroying the client waits for a
    // notification function still running, which puts into it.
    ArmStateInbox inbox;
    // base sends through the router it points to. The router is owned by RunClientDemo and lives
    // until after Run returns.
    Base::BaseClient base(&router);

    step = "OnNotificationArmStateTopic";
    auto const subscription = base.OnNotificationArmStateTopic(
        [&](Base::ArmStateNotification notification) {
            print("  (notification) The arm is now %s.", ArmStateWord(notification.active_state()));
            inbox.Put(notification.active_state());
        },
        Common::NotificationOptions(), 0, options);
    print("Subscribed to arm-state notifications (subscription %u).", subscription.identifier());

    step = "GetArmState";
    auto const state = base.GetArmState(0, options);
    print("Blocking call GetArmState: the arm is %s.", ArmStateWord(state.active_state()));

    step = "CreateUserProfile";
    // Creates two profiles, one per name, and prints each handle as it comes back.
    for (char const* name : {"alice", "bob"}) {
        Base::FullUserProfile profile;
        profile.mutable_user_profile()->set_username(name);
        auto const handle = base.CreateUserProfile(profile, 0, options);
        print("Blocking call CreateUserProfile: user %s got profile %u.", name,
              handle.identifier());
    }
    step = "ReadAllUserProfiles_async";
    auto profiles = base.ReadAllUserProfiles_async(0, options);
    print("Future call ReadAllUserProfiles_async started; waiting for its result...");
    // get blocks until the future call has its result.
    auto const list = profiles.get();
    for (auto const& profile : list.user_profiles()) {
        print("  profile %u: %s", profile.handle().identifier(), profile.username().c_str());
    }

    step = "GetMeasuredJointAngles_callback";
    // The response function may run after this step gave up: it owns what it fills in. The
    // router client calls it once, with the answer, its error or the end of its time-out.
    auto joints = std::make_shared<std::promise<JointsReply>>();
    // The future is taken before the request is sent, while only this thread uses the promise.
    auto reply = joints->get_future();
    base.GetMeasuredJointAngles_callback(
        [joints](Error const& error, Base::JointAngles const& angles) {
            joints->set_value({error, angles});
        },
        0);
    // The wait gives up after 30 s; the shared promise keeps a later call of the function valid.
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("its response function never ran");
    }
    JointsReply const measured = reply.get();
    // An error passed to the function becomes an exception carrying its description, which
    // RunClientDemo prints with the step name.
    if (measured.error.error_code() != ERROR_NONE) {
        throw std::runtime_error(measured.error.description());
    }
    if (measured.angles.joint_angles_size() == 0) {
        throw std::runtime_error("the device reported no joint angles");
    }
    std::string degrees;
    for (auto const& angle : measured.angles.joint_angles()) {
        char value[32];
        std::snprintf(value, sizeof value, "%.1f", angle.value());
        // The separator goes only between values, which gives text such as "0.0, 15.5".
        degrees += (degrees.empty() ? "" : ", ") + std::string(value);
    }
    print("Response-function call GetMeasuredJointAngles_callback: joints at %s degrees.",
          degrees.c_str());

    step = "ApplyEmergencyStop";
    print("Applying the emergency stop...");
    base.ApplyEmergencyStop(0, options);
    // Only a fault state ends the wait; an earlier ready state still in the queue is dropped.
    if (!inbox.WaitFor(kArmFault)) throw std::runtime_error("no fault notification arrived");
    step = "PlayJointTrajectory in fault";
    try {
        base.PlayJointTrajectory(MoveJoint(1, 30.0f), 0, options);
        // This runtime_error is not a ZDetailedException, so it escapes the catch below and stops
        // the demo as a failure. Refusal is the expected outcome.
        throw std::runtime_error("the arm moved while in fault");
    } catch (ZDetailedException const& e) {
        print("Moving joint 1 is refused while in fault: %s",
              e.getErrorRecord().getError().description().c_str());
    }

    step = "ClearFaults_async";
    print("Clearing the fault with the future call ClearFaults_async...");
    // get waits for the clearing to finish before the wait for the ready notification starts.
    base.ClearFaults_async(0, options).get();
    if (!inbox.WaitFor(kArmReady)) throw std::runtime_error("no ready notification arrived");
    step = "PlayJointTrajectory";
    base.PlayJointTrajectory(MoveJoint(1, 30.0f), 0, options);
    step = "GetMeasuredJointAngles";
    auto const after = base.GetMeasuredJointAngles(0, options);
    Base::JointAngle const* moved = AngleOf(after, 1);
    // The null check guards the dereference of moved below.
    if (moved == nullptr) throw std::runtime_error("the device reported no angle for joint 1");
    print("Joint 1 moved to %.1f degrees.", moved->value());

    step = "BaseCyclic Refresh";
    BaseCyclic::Command command;
    command.set_frame_id(7);
    command.add_actuator_commands(12.5f);
    BaseCyclic::Feedback feedback;
    // The command is sent raw under the refresh uid, and the payload of the answer is parsed as
    // Feedback.
    if (!feedback.ParseFromString(
            router.call(command.SerializeAsString(), kBaseCyclicRefresh, options).payload())) {
        throw std::runtime_error("the feedback does not parse");
    }
    // This check guards actuator_feedback(0), which needs at least one element.
    if (feedback.actuator_feedback_size() == 0) {
        throw std::runtime_error("the feedback reports no actuator");
    }
    print("BaseCyclic Refresh of command frame %u: feedback frame %u, actuator at %.1f.",
          command.frame_id(), feedback.frame_id(), feedback.actuator_feedback(0));

    step = "Unsubscribe";
    base.Unsubscribe(subscription, 0, options);
    print("Unsubscribed from arm-state notifications.");
    step = "CloseSession";
    // Closing the session sends an empty payload.
    router.call("", kCloseSession, options);
    print("Session closed.");
}

}  // namespace

// Returns 1 without running any step when the connection fails. Otherwise it runs the steps and
// disconnects whether they succeed or throw.
int RunClientDemo(std::string const& host, uint16_t port, uint32_t connectTimeoutMs,
                  std::FILE* out) {
    Printer print(out);
    RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
    if (!Connect(router, host, port, connectTimeoutMs)) {
        print("Could not connect to the device at %s:%u.", host.c_str(), port);
        return 1;
    }
    print("Connected to the device at %s:%u.", host.c_str(), port);
    int status = 0;
    std::string step;
    try {
        Run(router, print, step);
    } catch (std::exception const& e) {
        print("The demo stopped at step %s: %s", step.c_str(), e.what());
        status = 1;
    }
    router.disconnect();
    print(status == 0 ? "Disconnected. Done." : "Disconnected.");
    return status;
}
