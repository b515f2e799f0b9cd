// The Session, cyclic, Test and ActuatorConfig clients against the device demo, end to end:
// generated client -> sample router client -> TCP on loopback -> server transport -> router ->
// generated server stub -> the demo's services, and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/config/ActuatorConfigClient.h"
#include "api/client/services/session_cyclic_test/ActuatorCyclicClient.h"
#include "api/client/services/session_cyclic_test/BaseCyclicClient.h"
#include "api/client/services/session_cyclic_test/GripperCyclicClient.h"
#include "api/client/services/session_cyclic_test/InterconnectCyclicClient.h"
#include "api/client/services/session_cyclic_test/SessionClient.h"
#include "api/client/services/session_cyclic_test/TestClient.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "examples/device_demo/DeviceDemo.h"
#include "zaos/log/ZoTracer.h"

ZoTracer Tracer;

namespace {

using std::chrono::milliseconds;
using Tamrix::Api::Error;
using Tamrix::Api::RouterClient;
using Tamrix::Api::RouterClientSendOptions;
using Tamrix::Api::ZDetailedException;
namespace Session = Tamrix::Api::Session;
namespace TestApi = Tamrix::Api::Test;  // "Test" alone names gtest's class in a test body
namespace BaseCyclic = Tamrix::Api::BaseCyclic;
namespace ActuatorCyclic = Tamrix::Api::ActuatorCyclic;

// The device demo on a thread of its own, on a free loopback port.
class RunningDemo {
public:
    RunningDemo() : demo(Options()), loop([this] { demo.Run(); }) {}
    ~RunningDemo() {
        demo.RequestStop();
        loop.join();
    }
    uint16_t port() const { return demo.Port(); }

private:
    static DeviceDemo::Options Options() {
        DeviceDemo::Options options;
        options.port = 0;
        options.acceptIntervalMs = 1;
        return options;
    }

    DeviceDemo demo;
    std::thread loop;
};

std::unique_ptr<RouterClient> Connect(uint16_t port) {
    auto router = std::make_unique<RouterClient>(
        std::make_unique<Tamrix::Api::TransportClientTcp>(true), 5000);
    EXPECT_TRUE(router->connect("127.0.0.1", port));
    return router;
}

RouterClientSendOptions Within(uint32_t timeoutMs) {
    RouterClientSendOptions options;
    options.timeoutMs = timeoutMs;
    return options;
}

// The error an exception carries, or code 0 when the call succeeds.
template <class Call>
Error ErrorOf(Call call) {
    try {
        call();
    } catch (ZDetailedException const& e) {
        return e.getErrorRecord().getError();
    }
    return Error();
}

// Polls until `done` or about ten seconds have passed.
template <class Done>
bool Eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(5));
    return done();
}

// A connection with an opened session, shared by the tests of one fixture.
class ClientsEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        demo = new RunningDemo();
        router = Connect(demo->port()).release();
        session = new Session::SessionClient(router);
        session->CreateSession(Session::CreateSessionInfo(), 0, Within(5000));
    }
    static void TearDownTestSuite() {
        delete session;
        delete router;
        delete demo;
    }

    static RunningDemo* demo;
    static RouterClient* router;
    static Session::SessionClient* session;
};

RunningDemo* ClientsEndToEnd::demo = nullptr;
RouterClient* ClientsEndToEnd::router = nullptr;
Session::SessionClient* ClientsEndToEnd::session = nullptr;

// A second connection opens, keeps alive, lists and closes its own session; once closed, the
// device refuses that connection's service calls.
TEST_F(ClientsEndToEnd, SessionOpensKeepsAliveListsAndCloses) {
    auto second = Connect(demo->port());
    Session::SessionClient client(second.get());
    BaseCyclic::BaseCyclicClient cyclic(second.get());
    EXPECT_EQ(ErrorOf([&] { cyclic.RefreshFeedback(0, Within(5000)); }).sub_error_code(),
              Tamrix::Api::INVALID_USER_SESSION_ACCESS);

    Session::CreateSessionInfo info;
    info.set_username("operator");
    info.set_session_inactivity_timeout(60000);
    client.CreateSession(info, 0, Within(5000));
    client.KeepAlive(0, Within(5000));
    std::promise<Error> kept;
    client.KeepAlive_callback([&](Error const& error) { kept.set_value(error); }, 0);
    EXPECT_EQ(kept.get_future().get().error_code(), 0u);
    EXPECT_NO_THROW(cyclic.RefreshFeedback(0, Within(5000)));

    Session::ConnectionList const list = client.GetConnections_async(0, Within(5000)).get();
    EXPECT_GE(list.connections_size(), 2);

    client.CloseSession(0, Within(5000));
    EXPECT_EQ(ErrorOf([&] { cyclic.RefreshFeedback(0, Within(5000)); }).sub_error_code(),
              Tamrix::Api::INVALID_USER_SESSION_ACCESS);
}

// Refresh at 1 kHz for 5 s: every command gets the feedback that carries its own counter, with
// no time-out and nothing lost.
TEST_F(ClientsEndToEnd, BaseCyclicRefreshAtOneKilohertz) {
    BaseCyclic::BaseCyclicClient client(router);
    constexpr uint32_t kCycles = 5000;
    uint32_t matched = 0;
    auto next = std::chrono::steady_clock::now();
    for (uint32_t counter = 1; counter <= kCycles; ++counter) {
        next += std::chrono::microseconds(1000);
        BaseCyclic::Command command;
        command.set_frame_id(counter);
        command.add_actuator_commands(static_cast<float>(counter));
        BaseCyclic::Feedback const feedback = client.Refresh(command, 0, Within(1000));
        if (feedback.frame_id() == counter && feedback.actuator_feedback_size() == 1 &&
            feedback.actuator_feedback(0) == static_cast<float>(counter)) {
            ++matched;
        }
        std::this_thread::sleep_until(next);  // a late cycle starts at once
    }
    EXPECT_EQ(matched, kCycles);
}

// 70000 back-to-back requests carry the 16-bit message ids past their wrap, after one request
// that timed out and left its id behind; every answer still matches its request.
TEST_F(ClientsEndToEnd, SeventyThousandRequestsPassTheMessageIdWrap) {
    TestApi::TestClient test(router);
    TestApi::Delay slow;
    slow.set_delay_ms(300);
    EXPECT_THROW(test.Wait(slow, 0, Within(20)), std::runtime_error);

    ActuatorCyclic::ActuatorCyclicClient client(router);
    uint32_t matched = 0;
    for (uint32_t counter = 1; counter <= 70000; ++counter) {
        ActuatorCyclic::Command command;
        command.mutable_command_id()->set_identifier(counter);
        command.set_position(static_cast<float>(counter % 360));
        ActuatorCyclic::Feedback const feedback = client.Refresh(command, 0, Within(5000));
        if (feedback.feedback_id().identifier() == counter &&
            feedback.position() == static_cast<float>(counter % 360)) {
            ++matched;
        }
    }
    EXPECT_EQ(matched, 70000u);
}

// RefreshCommand waits for its answer; RefreshFeedback then reports the kept command under the
// id it names. The same for every cyclic service.
template <class Client, class Namespace>
void CheckCommandThenFeedback(RouterClient* router) {
    Client client(router);
    typename Namespace::Command command;
    command.mutable_command_id()->set_identifier(41);
    command.set_flags(0x5A);
    client.RefreshCommand(command, 0, Within(5000));
    typename Namespace::MessageId id;
    id.set_identifier(42);
    auto const feedback = client.RefreshFeedback_async(id, 0, Within(5000)).get();
    EXPECT_EQ(feedback.feedback_id().identifier(), 42u);
    EXPECT_EQ(feedback.status_flags(), 0x5Au);
    std::promise<typename Namespace::CustomData> custom;
    client.RefreshCustomData_callback(
        id,
        [&](Error const& error, typename Namespace::CustomData const& data) {
            EXPECT_EQ(error.error_code(), 0u);
            custom.set_value(data);
        },
        0);
    EXPECT_EQ(custom.get_future().get().custom_data_id().identifier(), 42u);
}

struct ActuatorCyclicNs {
    using Command = ActuatorCyclic::Command;
    using MessageId = ActuatorCyclic::MessageId;
    using CustomData = ActuatorCyclic::CustomData;
};
struct InterconnectCyclicNs {
    using Command = Tamrix::Api::InterconnectCyclic::Command;
    using MessageId = Tamrix::Api::InterconnectCyclic::MessageId;
    using CustomData = Tamrix::Api::InterconnectCyclic::CustomData;
};
struct GripperCyclicNs {
    using Command = Tamrix::Api::GripperCyclic::Command;
    using MessageId = Tamrix::Api::GripperCyclic::MessageId;
    using CustomData = Tamrix::Api::GripperCyclic::CustomData;
};

TEST_F(ClientsEndToEnd, CyclicServicesKeepTheLastCommand) {
    CheckCommandThenFeedback<ActuatorCyclic::ActuatorCyclicClient, ActuatorCyclicNs>(router);
    CheckCommandThenFeedback<Tamrix::Api::InterconnectCyclic::InterconnectCyclicClient,
                             InterconnectCyclicNs>(router);
    CheckCommandThenFeedback<Tamrix::Api::GripperCyclic::GripperCyclicClient, GripperCyclicNs>(
        router);

    BaseCyclic::BaseCyclicClient base(router);
    BaseCyclic::Command command;
    command.set_frame_id(7);
    std::promise<Error> done;
    base.RefreshCommand_callback(
        command, [&](Error const& error) { done.set_value(error); }, 0);
    EXPECT_EQ(done.get_future().get().error_code(), 0u);
    EXPECT_EQ(base.RefreshFeedback(0, Within(5000)).frame_id(), 7u);
    BaseCyclic::CustomData data;
    data.set_frame_id(9);
    data.add_custom_data(0xCAFE);
    EXPECT_EQ(base.RefreshCustomData(data, 0, Within(5000)).SerializeAsString(),
              data.SerializeAsString());
}

// Each topic delivers what its trigger publishes until it is unsubscribed, by either call.
TEST_F(ClientsEndToEnd, TestTopicsAndBothUnsubscriptions) {
    std::atomic<int> notifs{0}, changes{0};  // outlive the client that delivers to them
    TestApi::TestClient test(router);
    auto const notifHandle = test.OnNotificationTestNotif(
        [&](TestApi::TestNotification n) {
            if (n.text() == "TestNotif") ++notifs;
        },
        TestApi::NotifOption(), 0, Within(5000));
    auto const changeHandle = test.OnNotificationSomethingChangeTopic(
        [&](TestApi::SomethingChanged) { ++changes; }, Tamrix::Api::Common::NotificationOptions(),
        0, Within(5000));
    EXPECT_NE(notifHandle.identifier(), changeHandle.identifier());

    test.TestTriggerNotif(0, Within(5000));
    test.TriggerSomethingChangeTopic(0, Within(5000));
    EXPECT_TRUE(Eventually([&] { return notifs == 1 && changes == 1; }));

    test.TestNotifUnsubscribe(notifHandle, 0, Within(5000));
    test.Unsubscribe(changeHandle, 0, Within(5000));
    test.TestTriggerNotif(0, Within(5000));
    test.TriggerSomethingChangeTopic(0, Within(5000));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(notifs.load(), 1);
    EXPECT_EQ(changes.load(), 1);
}

// A connection that closes its session hears no more of its topics, though it stays connected,
// while another connection triggers publications.
TEST_F(ClientsEndToEnd, ASessionThatClosesReceivesNoMoreNotifications) {
    std::atomic<int> notifs{0};  // outlives the client that delivers to it
    auto second = Connect(demo->port());
    Session::SessionClient client(second.get());
    client.CreateSession(Session::CreateSessionInfo(), 0, Within(5000));
    TestApi::TestClient listener(second.get());
    listener.OnNotificationTestNotif([&](TestApi::TestNotification) { ++notifs; },
                                     TestApi::NotifOption(), 0, Within(5000));
    TestApi::TestClient trigger(router);
    trigger.TestTriggerNotif(0, Within(5000));
    EXPECT_TRUE(Eventually([&] { return notifs == 1; }));

    client.CloseSession(0, Within(5000));
    for (int i = 0; i < 3; ++i) trigger.TestTriggerNotif(0, Within(5000));
    // The second connection's own call comes after the publications on its stream.
    client.CreateSession(Session::CreateSessionInfo(), 0, Within(5000));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(notifs.load(), 1);
}

// Error answers reach the blocking form as exceptions, the callback form as error records.
TEST_F(ClientsEndToEnd, TestErrorsAndThrow) {
    TestApi::TestClient test(router);
    TestApi::TestError sent;
    *sent.mutable_error() = Tamrix::Api::ZError::fillError(Tamrix::Api::ERROR_DEVICE,
                                                           Tamrix::Api::METHOD_FAILED, "jammed");
    Error const thrown = ErrorOf([&] { test.ServerError(sent, 0, Within(5000)); });
    EXPECT_EQ(thrown.SerializeAsString(), sent.error().SerializeAsString());
    std::promise<Error> reported;
    test.ServerError_callback(
        sent, [&](Error const& error, TestApi::TestError const&) { reported.set_value(error); }, 0);
    EXPECT_EQ(reported.get_future().get().SerializeAsString(), sent.error().SerializeAsString());

    Tamrix::Api::Error request;
    request.set_description("thrown on purpose");
    Error const failed = ErrorOf([&] { test.Throw(request, 0, Within(5000)); });
    EXPECT_EQ(failed.error_code(), Tamrix::Api::ERROR_INTERNAL);
    EXPECT_EQ(failed.sub_error_code(), Tamrix::Api::METHOD_FAILED);
    EXPECT_EQ(failed.description(), "thrown on purpose");

    EXPECT_EQ(ErrorOf([&] { test.TestNotImplemented(0, Within(5000)); }).sub_error_code(),
              Tamrix::Api::UNIMPLEMENTED);
    EXPECT_EQ(ErrorOf([&] { test.NotImplemented_async(0, Within(5000)).get(); }).sub_error_code(),
              Tamrix::Api::UNIMPLEMENTED);
}

// A delay longer than timeoutMs gives the method's time-out text; the next call works.
TEST_F(ClientsEndToEnd, TestDelaysAndTimeOut) {
    TestApi::TestClient test(router);
    TestApi::Delay delay;
    delay.set_delay_ms(200);
    try {
        test.Wait(delay, 0, Within(20));
        ADD_FAILURE() << "no time-out";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "timeout detected: TestClient::Wait\n");
    }
    TestApi::timeToResponse time;
    time.set_time_ms(20);
    EXPECT_NO_THROW(test.TestAsync(time, 0, Within(5000)));
    TestApi::SendStruct send;
    send.set_value(5);
    EXPECT_EQ(test.TestParamAndReturn(send, 0, Within(5000)).value(), 5);
}

// Calls from many threads and many futures at once each get their own answer.
TEST_F(ClientsEndToEnd, TestConcurrentCalls) {
    TestApi::TestClient test(router);
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                TestApi::SendStruct send;
                send.set_value(t * 1000 + i);
                send.set_text(std::to_string(t));
                auto const got = test.TestParamAndReturn(send, 0, Within(5000));
                if (got.value() == send.value() && got.text() == send.text()) ++matched;
            }
        });
    }
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 16; ++i) futures.push_back(test.TestConcurrence_async(0, Within(5000)));
    for (auto& thread : threads) thread.join();
    for (auto& future : futures) EXPECT_NO_THROW(future.get());
    EXPECT_EQ(matched.load(), 400);
}

// Each device id addresses an actuator of its own configuration.
TEST_F(ClientsEndToEnd, ActuatorConfigurationPerActuator) {
    namespace AC = Tamrix::Api::ActuatorConfig;
    AC::ActuatorConfigClient client(router);
    AC::ControlModeInformation mode;
    mode.set_control_mode(4);
    client.SetControlMode(mode, 1, Within(5000));
    EXPECT_EQ(client.GetControlMode(1, Within(5000)).control_mode(), 4u);
    EXPECT_EQ(client.GetControlMode(2, Within(5000)).control_mode(), 0u);

    AC::ControlLoopParameters loop;
    loop.set_loop_selection(2);
    loop.set_error_saturation(1.5f);
    loop.add_kaz(0.25f);
    client.SetControlLoopParameters_async(loop, 2, Within(5000)).get();
    AC::LoopSelection selection;
    selection.set_loop_selection(2);
    EXPECT_EQ(client.GetControlLoopParameters(selection, 2, Within(5000)).SerializeAsString(),
              loop.SerializeAsString());
    selection.set_loop_selection(3);
    EXPECT_EQ(client.GetControlLoopParameters(selection, 2, Within(5000)).error_saturation(), 0.f);

    AC::AxisPosition position;
    position.set_position(12.5f);
    client.SetAxisOffsets(position, 1, Within(5000));
    EXPECT_EQ(client.GetAxisOffsets(1, Within(5000)).absolute_offset(), 12.5f);
    EXPECT_NO_THROW(client.ClearFaults(1, Within(5000)));
    EXPECT_EQ(ErrorOf([&] {
                  client.MoveToPosition(AC::PositionCommand(), 1, Within(5000));
              }).sub_error_code(),
              Tamrix::Api::UNSUPPORTED_METHOD);
}

}  // namespace
