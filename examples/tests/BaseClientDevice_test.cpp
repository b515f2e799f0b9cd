// BaseClient against the device demo over loopback TCP: a plain Base service, the simulated arm,
// subscriptions and a stream of notifications, many concurrent callers, a slow handler, and the
// client demo program's whole run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/base/BaseClient.h"
#include "api/client/services/base/tests/BaseRows.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "examples/client_demo/ClientDemo.h"
#include "examples/device_demo/DemoArm.h"
#include "examples/device_demo/DeviceDemo.h"
#include "examples/tests/DeviceDemoThread.h"
#include "schemas/Session.pb.h"
#include "zaos/tests/RunProgram.h"

namespace {

using namespace Tamrix::Api;
using std::chrono::milliseconds;
using Tamrix::Api::Base::BaseClient;

struct NoMessage {};

// The device demo on a free port, accepting often.
DeviceDemo::Options DemoOptions(std::function<std::unique_ptr<BaseServer>()> makeBase) {
    DeviceDemo::Options options;
    options.port = 0;
    options.acceptIntervalMs = 10;
    options.makeBaseService = std::move(makeBase);
    return options;
}

class BaseClientDevice : public ::testing::Test {
protected:
    // ownerPolls: the router client receives in processReceive() steps of the test's own.
    void Start(std::function<std::unique_ptr<BaseServer>()> makeBase = nullptr,
               bool ownerPolls = false) {
        device = std::make_unique<DeviceDemoThread>(DemoOptions(std::move(makeBase)));
        router =
            std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(!ownerPolls), 5000);
        ASSERT_TRUE(router->connect("127.0.0.1", device->port));
        Session::CreateSessionInfo session;
        session.set_username("test");
        router->call(session.SerializeAsString(), 0x10001, options);
        client = std::make_unique<BaseClient>(router.get());
    }
    void TearDown() override {
        client.reset();
        if (router) router->disconnect();
        router.reset();
        device.reset();
    }

    RouterClientSendOptions options;
    std::unique_ptr<DeviceDemoThread> device;
    std::unique_ptr<RouterClient> router;
    std::unique_ptr<BaseClient> client;
};

std::unique_ptr<BaseServer> PlainBase() {
    return std::make_unique<BaseServer>(true);
}

// Calls the blocking form of a row with a default request.
template <typename Q, typename Member>
void CallBlocking(BaseClient& client, Member member, RouterClientSendOptions const& options) {
    if constexpr (std::is_same_v<Q, NoMessage>) {
        (client.*member)(0, options);
    } else {
        (client.*member)(Q(), 0, options);
    }
}

TEST_F(BaseClientDevice, APlainBaseServerAnswersEveryMethodUnsupported) {
    Start(PlainBase);
    int methods = 0;
#define BASE_METHOD(id, member, Q, R)                                                              \
    ++methods;                                                                                     \
    try {                                                                                          \
        CallBlocking<Q>(*client, &BaseClient::member, options);                                    \
        ADD_FAILURE() << #member " answered";                                                      \
    } catch (ZDetailedException const& e) {                                                        \
        EXPECT_EQ(std::string(e.what()),                                                           \
                  "Server protocol error, Error sub type=UNSUPPORTED_METHOD => <srv: 2, fct: " #id \
                  ", msgType: 3>\n");                                                              \
    }
#define BASE_TOPIC(id, member, N)
#define BASE_UNSUBSCRIBE(id, member)
    BASE_ROWS
#undef BASE_METHOD
#undef BASE_TOPIC
#undef BASE_UNSUBSCRIBE
    EXPECT_EQ(methods, 138);
}

TEST_F(BaseClientDevice, TheFourteenSubscriptionsOfAFreshDeviceGetIdentifiersOneToFourteen) {
    Start(PlainBase);
    std::vector<uint32_t> identifiers;
#define BASE_METHOD(id, member, Q, R)
#define BASE_TOPIC(id, member, N) \
    identifiers.push_back(        \
        client->member([](N) {}, Common::NotificationOptions(), 0, options).identifier());
#define BASE_UNSUBSCRIBE(id, member)
    BASE_ROWS
#undef BASE_METHOD
#undef BASE_TOPIC
#undef BASE_UNSUBSCRIBE
    std::vector<uint32_t> const expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(identifiers, expected);
}

// A Base service that publishes kCount numbered arm-state notifications (the number in the
// timestamp's seconds) when asked to clear faults.
class Publisher : public BaseServer {
public:
    static constexpr uint32_t kCount = 1000;
    Publisher() : BaseServer(true) {}
    Error ClearFaults(ZoApiRouter::tSessionInfo const&, Common::Empty*, Common::Empty*) override {
        for (uint32_t i = 1; i <= kCount; ++i) {
            Base::ArmStateNotification notification;
            notification.mutable_timestamp()->set_sec(i);
            NotifyArmStateTopic(notification);
        }
        return Error();
    }
};

TEST_F(BaseClientDevice, AStreamOfNotificationsArrivesComplete) {
    Start([] { return std::make_unique<Publisher>(); });
    std::mutex mutex;
    std::condition_variable arrived;
    std::multiset<uint32_t> numbers;
    client->OnNotificationArmStateTopic(
        [&](Base::ArmStateNotification n) {
            std::lock_guard<std::mutex> lock(mutex);
            numbers.insert(n.timestamp().sec());
            arrived.notify_all();
        },
        Common::NotificationOptions(), 0, options);
    client->ClearFaults(0, options);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return numbers.size() >= Publisher::kCount; }))
        << numbers.size() << " arrived";
    std::multiset<uint32_t> expected;
    for (uint32_t i = 1; i <= Publisher::kCount; ++i) expected.insert(i);
    EXPECT_EQ(numbers, expected);
}

TEST_F(BaseClientDevice, ConcurrentCallersEachGetTheirOwnAnswers) {
    Start();
    constexpr int kThreads = 64;
    constexpr int kCalls = 100;
    std::vector<Common::UserProfileHandle> handles;
    for (int t = 0; t < kThreads; ++t) {
        Base::FullUserProfile profile;
        profile.mutable_user_profile()->set_username("user" + std::to_string(t));
        handles.push_back(client->CreateUserProfile(profile, 0, options));
    }
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                try {
                    auto const profile = client->ReadUserProfile(handles[t], 0, options);
                    if (profile.username() == "user" + std::to_string(t)) ++right;
                } catch (std::exception const& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), kThreads * kCalls);
}

// A Base service whose GetArmState takes longer than the caller waits.
class SlowArm : public DemoArmService {
public:
    SlowArm() : DemoArmService(true) {}
    Error GetArmState(Session const& session, Empty* request,
                      Base::ArmStateInformation* response) override {
        std::this_thread::sleep_for(milliseconds(300));
        return DemoArmService::GetArmState(session, request, response);
    }
};

TEST_F(BaseClientDevice, ASlowHandlerTimesOutAndTheNextCallWorks) {
    Start([] { return std::make_unique<SlowArm>(); });
    options.timeoutMs = 100;
    try {
        client->GetArmState(0, options);
        FAIL() << "no time-out";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "timeout detected: BaseClient::GetArmState\n");
    }
    options.timeoutMs = 5000;
    client->ApplyEmergencyStop(0, options);
    EXPECT_EQ(client->GetArmState(0, options).active_state(), DemoArmService::kArmFault);
}

TEST_F(BaseClientDevice, TheSimulatedArmInAllThreeForms) {
    Start();
    std::promise<uint32_t> announced;
    client->OnNotificationArmStateTopic(
        [&](Base::ArmStateNotification n) { announced.set_value(n.active_state()); },
        Common::NotificationOptions(), 0, options);
    client->ApplyEmergencyStop_async(0, options).get();
    auto state = announced.get_future();
    ASSERT_EQ(state.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(state.get(), DemoArmService::kArmFault);

    std::promise<Error> refused;
    Base::ConstrainedJointAngles target;
    client->PlayJointTrajectory_callback(
        target, [&](Error const& e) { refused.set_value(e); }, 0);
    auto error = refused.get_future();
    ASSERT_EQ(error.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Error const record = error.get();
    EXPECT_EQ(record.error_code(), ERROR_DEVICE);
    EXPECT_EQ(record.sub_error_code(), ROBOT_IN_FAULT);

    Common::UserProfileHandle missing;
    missing.set_identifier(77);
    try {
        client->ReadUserProfile(missing, 0, options);
        FAIL() << "read an unknown profile";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), ENTITY_NOT_FOUND);
    }
}

// A response function (on the receiving thread) destroys a client while that client's
// notification function makes a blocking call: the call gets its answer, not its time-out.
TEST_F(BaseClientDevice, AClientDestroyedInAResponseFunctionLetsItsNotificationFunctionsCallsEnd) {
    Start();
    BaseClient other(router.get());
    auto doomed = std::make_unique<BaseClient>(router.get());
    std::promise<void> entered;
    std::promise<void> destroying;
    std::shared_future<void> destroyingSeen = destroying.get_future().share();
    std::promise<std::string> outcome;
    std::atomic<bool> first{true};
    RouterClientSendOptions callOptions;
    callOptions.timeoutMs = 3000;
    doomed->OnNotificationArmStateTopic(
        [&](Base::ArmStateNotification) {
            if (!first.exchange(false)) return;
            entered.set_value();
            destroyingSeen.wait_for(std::chrono::seconds(10));
            std::this_thread::sleep_for(milliseconds(50));  // the destructor waits by now
            try {
                other.GetArmState(0, callOptions);
                outcome.set_value("answered");
            } catch (std::exception const& e) {
                outcome.set_value(e.what());
            }
        },
        Common::NotificationOptions(), 0, options);
    client->ApplyEmergencyStop(0, options);
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::promise<void> destroyed;
    client->GetArmState_callback(
        [&](Error const&, Base::ArmStateInformation const&) {
            destroying.set_value();
            doomed.reset();
            destroyed.set_value();
        },
        0);
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "answered");
    EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// With a router client its owner polls, a thread that is not polling destroys a client while
// that client's notification function waits for a future call or a response function: only
// receiving completes either (their time-outs too), so the destructor receives meanwhile, as a
// blocking call would; without it, it would wait for ever.
TEST_F(BaseClientDevice, AClientDestroyedBesidesPollingLetsItsNotificationFunctionsCallsEnd) {
    Start(nullptr, true);
    enum class Wait { kFuture, kResponseFunction };
    for (Wait wait : {Wait::kFuture, Wait::kResponseFunction}) {
        auto doomed = std::make_unique<BaseClient>(router.get());
        RouterClientSendOptions callOptions;
        callOptions.timeoutMs = 3000;
        std::promise<void> entered;
        std::atomic<bool> first{true};
        std::string outcome = "not run";
        doomed->OnNotificationArmStateTopic(
            [&](Base::ArmStateNotification) {
                if (!first.exchange(false)) return;
                entered.set_value();
                std::this_thread::sleep_for(milliseconds(50));  // the destructor waits by now
                try {
                    if (wait == Wait::kFuture) {
                        client->GetArmState_async(0, callOptions).get();
                        outcome = "answered";
                        return;
                    }
                    std::promise<Error> ended;
                    client->GetArmState_callback(
                        [&](Error const& error, Base::ArmStateInformation const&) {
                            ended.set_value(error);
                        },
                        0);
                    auto record = ended.get_future();
                    if (record.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                        outcome = "its response function never ran";
                    } else {
                        Error const error = record.get();
                        outcome = error.error_code() == 0 ? "answered" : error.description();
                    }
                } catch (std::exception const& e) {
                    outcome = e.what();
                }
            },
            Common::NotificationOptions(), 0, options);
        client->ApplyEmergencyStop(0, options);
        auto started = entered.get_future();
        while (started.wait_for(milliseconds(0)) != std::future_status::ready) {
            router->processReceive(1000);
        }
        std::promise<void> destroyed;
        auto gone = destroyed.get_future();
        std::thread destroyer([&] {
            doomed.reset();
            destroyed.set_value();
        });
        bool const endedAlone = gone.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        while (gone.wait_for(milliseconds(0)) != std::future_status::ready) {
            router->processReceive(1000);  // a destructor that does not receive: let it end
        }
        destroyer.join();
        EXPECT_TRUE(endedAlone) << (wait == Wait::kFuture ? "future" : "response function");
        EXPECT_EQ(outcome, "answered") << (wait == Wait::kFuture ? "future" : "response function");
        client->ClearFaults(0, options);
    }
}

// The client demo's exit status against the device demo with this Base service (null: the
// simulated arm), and what it printed.
struct DemoRun {
    int status = -1;
    std::string text;
};

// The demo prints into a pipe that a reader empties slowly: printing a burst of notifications
// takes a while, so a notification function is still running when a step fails.
DemoRun RunDemoAgainst(std::function<std::unique_ptr<BaseServer>()> makeBase) {
    DeviceDemoThread device(DemoOptions(std::move(makeBase)));
    DemoRun run;
    int ends[2];
    if (::pipe(ends) != 0) return run;
    std::thread reader([&] {
        char chunk[512];
        ssize_t n;
        while ((n = ::read(ends[0], chunk, sizeof chunk)) > 0) {
            run.text.append(chunk, static_cast<size_t>(n));
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::FILE* out = ::fdopen(ends[1], "w");
    if (out != nullptr) {
        run.status = RunClientDemo("127.0.0.1", device.port, 5000, out);
        std::fclose(out);
    } else {
        ::close(ends[1]);
    }
    reader.join();
    ::close(ends[0]);
    return run;
}

TEST(ClientDemo, RunsThroughAgainstTheDeviceDemo) {
    DemoRun const run = RunDemoAgainst(nullptr);
    EXPECT_EQ(run.status, 0);
    std::string const& text = run.text;
    for (char const* expected : {"Session opened", "Blocking call GetArmState: the arm is ready.",
                                 "The arm is now in fault", "refused while in fault",
                                 "The arm is now ready.", "Joint 1 moved to 30.0 degrees.",
                                 "feedback frame 7, actuator at 12.5", "Disconnected. Done."}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

// The simulated arm, with one step of the demo answered otherwise.
class ArmAnsweringOtherwise : public DemoArmService {
public:
    enum class Way {
        kFloodThenRefuseArmState,  // GetArmState sends a burst of notifications, then refuses
        kJointAnglesLate,          // GetMeasuredJointAngles answers after the demo's wait
        kOneJoint,                 // the arm reports one joint only
        kRefuseJointAngles,        // GetMeasuredJointAngles is refused
    };
    explicit ArmAnsweringOtherwise(Way way) : DemoArmService(true), way(way) {}

    Error GetArmState(Session const& session, Empty* request,
                      Base::ArmStateInformation* response) override {
        if (way != Way::kFloodThenRefuseArmState) {
            return DemoArmService::GetArmState(session, request, response);
        }
        for (int i = 0; i < 5000; ++i) {
            Base::ArmStateNotification notification;
            notification.set_active_state(kArmReady);
            NotifyArmStateTopic(notification);
        }
        return ZError::fillError(ERROR_DEVICE, DEVICE_NOT_READY, "the arm is not ready");
    }
    Error GetMeasuredJointAngles(Session const& session, Empty* request,
                                 Base::JointAngles* response) override {
        switch (way) {
            case Way::kJointAnglesLate:
                std::this_thread::sleep_for(milliseconds(5500));
                break;
            case Way::kOneJoint: {
                Base::JointAngles all;
                DemoArmService::GetMeasuredJointAngles(session, request, &all);
                *response->add_joint_angles() = all.joint_angles(0);
                return Error();
            }
            case Way::kRefuseJointAngles:
                return ZError::fillError(ERROR_DEVICE, ROBOT_IN_MAINTENANCE, "in maintenance");
            default:
                break;
        }
        return DemoArmService::GetMeasuredJointAngles(session, request, response);
    }

private:
    Way const way;
};

// Against a device that answers a step otherwise than the simulated arm (late, refused, with
// less than the demo needs), the demo names the failed step and exits 1; no function it
// registered outlives what it uses (AddressSanitizer would stop the run).
TEST(ClientDemo, FailsNamingTheStepAgainstADeviceThatAnswersOtherwise) {
    using Way = ArmAnsweringOtherwise::Way;
    struct Case {
        Way way;
        std::vector<std::string> said;
    };
    std::vector<Case> const cases{
        {Way::kFloodThenRefuseArmState, {"GetArmState", "the arm is not ready"}},
        {Way::kJointAnglesLate, {"GetMeasuredJointAngles_callback", "no response within"}},
        {Way::kOneJoint, {"no angle for joint 1"}},
        {Way::kRefuseJointAngles, {"GetMeasuredJointAngles_callback", "in maintenance"}},
    };
    for (Case const& c : cases) {
        DemoRun const run =
            RunDemoAgainst([&] { return std::make_unique<ArmAnsweringOtherwise>(c.way); });
        EXPECT_EQ(run.status, 1) << run.text;
        for (std::string const& said : c.said) {
            EXPECT_NE(run.text.find(said), std::string::npos) << said << "\n" << run.text;
        }
        EXPECT_EQ(run.text.find("Done."), std::string::npos) << run.text;
        EXPECT_EQ(run.text.find("Joint 1 moved"), std::string::npos) << run.text;
        EXPECT_EQ(run.text.find("error degrees"), std::string::npos) << run.text;
    }
}

// What the demo program ends with when started with some of its standard descriptors closed
// (`closed`), against a device demo; its standard error is collected.
struct ClosedRun {
    int exitCode = -1;
    std::string err;
};
ClosedRun RunDemoWithClosed(std::vector<int> const& closed, uint16_t port) {
    ClosedRun run;
    int err[2];
    if (::pipe(err) != 0) return run;
    std::string const portText = std::to_string(port);
    std::fflush(nullptr);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        for (int fd : closed) ::close(fd);
        ::execl(CLIENT_DEMO_PATH, CLIENT_DEMO_PATH, "--port", portText.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    char chunk[512];
    ssize_t n;
    while ((n = ::read(err[0], chunk, sizeof chunk)) > 0) run.err.append(chunk, size_t(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Started with its standard output closed, the demo says so on standard error and exits 1
// before it connects; none of its descriptors takes the place of a closed one, so nothing it
// prints reaches the device.
TEST(ClientDemo, AClosedStandardOutputIsAFailureAndNothingPrintedReachesTheDevice) {
    DeviceDemoThread device(DemoOptions(nullptr));
    for (auto const& closed : std::vector<std::vector<int>>{{STDOUT_FILENO},
                                                            {STDIN_FILENO, STDOUT_FILENO}}) {
        ClosedRun const run = RunDemoWithClosed(closed, device.port);
        EXPECT_EQ(run.exitCode, 1) << closed.size() << " closed\n" << run.err;
        EXPECT_NE(run.err.find("standard output is closed"), std::string::npos) << run.err;
    }
    // With only its standard input closed it does its job.
    EXPECT_EQ(RunDemoWithClosed({STDIN_FILENO}, device.port).exitCode, 0);
}

// Every number on the command line is read whole and within what it feeds; anything else gets
// the usage and exit status 2 before any connection is tried.
TEST(ClientDemo, RefusesNumbersThatAreNotWholeOrOutOfRange) {
    std::vector<std::vector<std::string>> const refused = {
        {"--port", ""},
        {"--port", "+10000"},
        {"--port", " 10000"},
        {"--port", "10000 "},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "18446744073709551616"},
        {"--connect-timeout-ms", "+5"},
        {"--connect-timeout-ms", " 5"},
        {"--connect-timeout-ms", "600001"},
    };
    for (auto const& arguments : refused) {
        std::vector<std::string> argv{CLIENT_DEMO_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProgramResult const result = RunProgram(argv);
        EXPECT_EQ(result.ExitCode(), 2) << arguments[0] << " [" << arguments[1] << "]";
        EXPECT_NE(result.err.find("usage: client_demo"), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

}  // namespace
