// Two device_demo processes: the main one bridges device id 5 to the other (--sub-device) and
// serves the DeviceManager service. A client of the main device reaches the sub-device through
// it, and learns at once, with an error, when the sub-device goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/TransportClientUdp.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "api/server/source/TransportServerZaos.h"
#include "api/server/source/ZoApiRouter.h"
#include "examples/device_demo/DeviceDemo.h"
#include "examples/device_demo/SubDeviceLink.h"
#include "examples/tests/DeviceDemoThread.h"
#include "schemas/Common.pb.h"
#include "schemas/DeviceManagerMessage.pb.h"
#include "schemas/Session.pb.h"
#include "schemas/Test.pb.h"

namespace Tamrix {
namespace Api {
namespace {

namespace TestApi = Tamrix::Api::Test;  // "Test" alone names gtest's class in a test body

constexpr uint32_t kSession = 1;
constexpr uint32_t kDeviceManager = 23;
constexpr uint32_t kTestService = 4080;
constexpr uint32_t kCallTimeoutMs = 10000;

// device_demo in a child process. Stop() ends it with SIGTERM and expects a clean exit; Kill()
// ends it with SIGKILL, as a crashed device.
class Demo {
public:
    explicit Demo(std::vector<std::string> arguments) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid = ::fork();
        if (pid == 0) {
            // The demo goes with the test, even when the test dies without cleaning up.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv{const_cast<char*>(DEVICE_DEMO_PATH)};
            for (auto& argument : arguments) argv.push_back(&argument[0]);
            argv.push_back(nullptr);
            ::execv(DEVICE_DEMO_PATH, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output = ::fdopen(out[0], "r");
        char line[512];
        while (std::fgets(line, sizeof line, output) != nullptr) {
            std::string const text = line;
            std::string const ready = "device_demo listening on ";
            if (text.compare(0, ready.size(), ready) == 0) {
                port = static_cast<uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1));
                break;
            }
        }
        EXPECT_NE(port, 0) << "device_demo did not start";
        drain = std::thread([this] {
            char sink[4096];
            while (std::fgets(sink, sizeof sink, output) != nullptr) {
            }
        });
    }
    ~Demo() {
        if (pid > 0) End(SIGTERM);
    }

    void Kill() { End(SIGKILL); }
    // Stops or continues the process, as a debugger or an overloaded machine would.
    void Signal(int signal) { ::kill(pid, signal); }

    uint16_t port = 0;

private:
    void End(int signal) {
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        drain.join();
        std::fclose(output);
        if (signal == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        pid = -1;
    }

    pid_t pid = -1;
    FILE* output = nullptr;
    std::thread drain;
};

class Client {
public:
    explicit Client(uint16_t port)
        : client(std::make_unique<TransportClientTcp>(true), kCallTimeoutMs) {
        EXPECT_TRUE(client.connect("127.0.0.1", port));
    }

    template <typename Response>
    Response Call(uint32_t deviceId, uint32_t service, uint32_t function,
                  google::protobuf::MessageLite const& request) {
        RouterClientSendOptions options;
        options.timeoutMs = kCallTimeoutMs;
        Frame const frame = client.call(request.SerializeAsString(), functionUid(service, function),
                                        options, deviceId);
        EXPECT_EQ(HeaderWords::DeviceId(frame.header().frame_info()), deviceId);
        Response response;
        EXPECT_TRUE(response.ParseFromString(frame.payload()));
        return response;
    }

    // The error a call ends with.
    Error Failure(uint32_t deviceId, uint32_t service, uint32_t function,
                  google::protobuf::MessageLite const& request) {
        try {
            Call<Common::Empty>(deviceId, service, function, request);
        } catch (ZDetailedException const& e) {
            return e.getErrorRecord().getError();
        }
        ADD_FAILURE() << "the call succeeded";
        return Error();
    }

    void OpenSession(uint32_t deviceId) {
        Session::CreateSessionInfo info;
        info.set_username("demo");
        Call<Common::Empty>(deviceId, kSession, 1, info);
    }

    RouterClient client;
};

TestApi::validateStruct Mock(int32_t value, std::string const& text) {
    TestApi::validateStruct mock;
    mock.set_value(value);
    mock.set_text(text);
    return mock;
}

// device id -> (type, order)
using Listed = std::map<uint32_t, std::tuple<uint32_t, uint32_t>>;

TEST(DeviceDemoSubDevice, BridgesListsAndReportsAGoneSubDevice) {
    Demo sub({"--tcp", "0"});
    Demo main({"--tcp", "0", "--sub-device", "5=127.0.0.1:" + std::to_string(sub.port)});
    Client client(main.port);

    // The main device needs an opened session before it bridges anything.
    EXPECT_EQ(client.Failure(5, kTestService, 4, Common::Empty()).sub_error_code(),
              INVALID_USER_SESSION_ACCESS);
    client.OpenSession(0);

    // Device 5 is the other process: it keeps its own session and its own mock value.
    client.OpenSession(5);
    client.Call<Common::Empty>(5, kTestService, 1, Mock(55, "sub-device"));
    client.Call<Common::Empty>(0, kTestService, 1, Mock(1, "main device"));
    EXPECT_EQ(client.Call<TestApi::RcvStruct>(5, kTestService, 4, Common::Empty()).text(),
              "sub-device");
    EXPECT_EQ(client.Call<TestApi::RcvStruct>(0, kTestService, 4, Common::Empty()).text(),
              "main device");
    Error const subError = client.Failure(5, kTestService, 11, Common::Empty());
    EXPECT_EQ(subError.error_code(), ERROR_PROTOCOL_SERVER);
    EXPECT_EQ(subError.sub_error_code(), UNIMPLEMENTED);

    Error const unknown = client.Failure(9, kTestService, 4, Common::Empty());
    EXPECT_EQ(unknown.error_code(), ERROR_PROTOCOL_SERVER);
    EXPECT_EQ(unknown.sub_error_code(), INVALID_DEVICE);
    EXPECT_EQ(unknown.description(),
              "The device id 9 is invalid and doesn't correspond to a registered device.");

    DeviceManager::DeviceHandles const handles =
        client.Call<DeviceManager::DeviceHandles>(0, kDeviceManager, 1, Common::Empty());
    Listed listed;
    for (auto const& h : handles.device_handles())
        listed[h.device_id()] = std::make_tuple(h.device_type(), h.device_order());
    EXPECT_EQ(handles.device_handles_size(), 2);
    EXPECT_EQ(listed, (Listed{{0, std::make_tuple(1u, 0u)}, {5, std::make_tuple(1u, 1u)}}));

    // The sub-device dies while it holds a request: the client gets 2/50 at once, not the
    // time-out of its call (2/1).
    TestApi::Delay delay;
    delay.set_delay_ms(5000);
    std::future<Error> waiting =
        std::async(std::launch::async, [&] { return client.Failure(5, kTestService, 33, delay); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sub.Kill();
    Error const lost = waiting.get();
    EXPECT_EQ(lost.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(lost.sub_error_code(), DEVICE_DISCONNECTED);

    // Later requests for the gone device fail at once; the main device still serves.
    Error const later = client.Failure(5, kTestService, 4, Common::Empty());
    EXPECT_EQ(later.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(later.sub_error_code(), DEVICE_DISCONNECTED);
    EXPECT_EQ(client.Call<TestApi::RcvStruct>(0, kTestService, 4, Common::Empty()).text(),
              "main device");
}

TEST(DeviceDemoSubDevice, UnreachableSubDeviceStopsTheDemoWithAReason) {
    // A port that nobody listens on: take a free one from a demo, then stop that demo.
    uint16_t port = 0;
    {
        Demo gone({"--tcp", "0"});
        port = gone.port;
    }
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::string const sub = "5=127.0.0.1:" + std::to_string(port);
        ::execl(DEVICE_DEMO_PATH, DEVICE_DEMO_PATH, "--tcp", "0", "--sub-device", sub.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(DeviceDemoSubDevice, AStoppedSubDeviceGetsItsRequestsAnsweredWhileDirectClientsAreServed) {
    // A direct call held behind the stopped sub-device would wait out its whole time-out, twice
    // the bound a direct call gets on a loaded machine.
    constexpr int kSubDeviceTimeoutMs = 5000;
    Demo sub({"--tcp", "0"});
    Demo main({"--tcp", "0", "--sub-device", "5=127.0.0.1:" + std::to_string(sub.port),
               "--sub-device-timeout-ms", std::to_string(kSubDeviceTimeoutMs)});
    Client client(main.port);
    client.OpenSession(0);
    client.OpenSession(5);
    Client direct(main.port);
    direct.OpenSession(0);

    sub.Signal(SIGSTOP);
    auto const start = std::chrono::steady_clock::now();
    std::future<Error> bridged = std::async(
        std::launch::async, [&] { return client.Failure(5, kTestService, 4, Mock(0, "")); });
    // The main device's loop is not held: a direct client is answered meanwhile, at once.
    for (int i = 0; i < 5; ++i) {
        auto const asked = std::chrono::steady_clock::now();
        EXPECT_EQ(direct.Call<TestApi::RcvStruct>(0, kTestService, 2, Mock(i, "x")).value(), i);
        EXPECT_LT(std::chrono::steady_clock::now() - asked,
                  std::chrono::milliseconds(kSubDeviceTimeoutMs / 2));
    }
    Error const answer = bridged.get();
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(answer.sub_error_code(), DEVICE_DISCONNECTED);
    EXPECT_GE(waited, std::chrono::milliseconds(kSubDeviceTimeoutMs - 50));
    EXPECT_LT(waited, std::chrono::milliseconds(kCallTimeoutMs));  // before the client's own

    // Once it runs again, the sub-device answers; the late answer was dropped, not misdelivered.
    sub.Signal(SIGCONT);
    EXPECT_EQ(client.Call<TestApi::RcvStruct>(5, kTestService, 4, Common::Empty()).text(), "");
}

TEST(DeviceDemoSubDevice, ABridgedSubscriptionsNotificationReachesOnlyItsSubscriber) {
    Demo sub({"--tcp", "0"});
    Demo main({"--tcp", "0", "--sub-device", "5=127.0.0.1:" + std::to_string(sub.port)});
    // What the callbacks reach outlives the clients whose receiving threads run them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, int> notifications;  // who -> count
    Client subscriber(main.port), other(main.port);
    auto listen = [&](Client& client, std::string who) {
        client.client.registerNotificationCallback(kTestService, [&, who](Frame&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++notifications[who];
            arrived.notify_all();
            return Error();
        });
    };
    listen(subscriber, "subscriber");
    listen(other, "other");
    for (Client* client : {&subscriber, &other}) {
        client->OpenSession(0);
        client->OpenSession(5);  // its own session on the sub-device
    }
    subscriber.Call<Common::NotificationHandle>(5, kTestService, 6, TestApi::NotifOption());
    // The other client makes the sub-device publish; only the subscriber may hear of it.
    other.Call<Common::Empty>(5, kTestService, 10, Common::Empty());
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return notifications["subscriber"] == 1; }));
    arrived.wait_for(lock, std::chrono::milliseconds(300));
    EXPECT_EQ(notifications["other"], 0);
    EXPECT_EQ(notifications["subscriber"], 1);
}

// A client that closes its session on the main device ends what it held on the sub-device too,
// as when it disconnects: its connection there closes, which ends its subscriptions, and a request
// of its still waiting there is answered 2/50. A session opened again starts afresh.
TEST(DeviceDemoSubDevice, AClosedSessionEndsItsSubDeviceConnectionAndSubscriptions) {
    Demo sub({"--tcp", "0"});
    Demo main({"--tcp", "0", "--sub-device", "5=127.0.0.1:" + std::to_string(sub.port)});
    std::mutex mutex;
    std::condition_variable arrived;
    int notifications = 0;
    Client subscriber(main.port), other(main.port), direct(sub.port);
    subscriber.client.registerNotificationCallback(kTestService, [&](Frame&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++notifications;
        arrived.notify_all();
        return Error();
    });
    for (Client* client : {&subscriber, &other}) {
        client->OpenSession(0);
        client->OpenSession(5);
    }
    direct.OpenSession(0);
    // The sessions the sub-device holds: the direct client's and one per bridged client.
    auto const subDeviceSessions = [&] {
        return direct.Call<Session::ConnectionList>(0, kSession, 4, Common::Empty())
            .connections_size();
    };
    EXPECT_EQ(subDeviceSessions(), 3);
    subscriber.Call<Common::NotificationHandle>(5, kTestService, 6, TestApi::NotifOption());
    other.Call<Common::Empty>(5, kTestService, 10, Common::Empty());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return notifications; }));
    }

    TestApi::Delay delay;
    delay.set_delay_ms(1500);
    std::future<Error> waiting = std::async(
        std::launch::async, [&] { return subscriber.Failure(5, kTestService, 33, delay); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    subscriber.Call<Common::Empty>(0, kSession, 2, Common::Empty());  // CloseSession
    Error const ended = waiting.get();
    EXPECT_EQ(ended.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(ended.sub_error_code(), DEVICE_DISCONNECTED);
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (subDeviceSessions() != 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(subDeviceSessions(), 2);

    // What the sub-device publishes no longer reaches the client that closed its session.
    other.Call<Common::Empty>(5, kTestService, 10, Common::Empty());
    other.Call<Common::Empty>(5, kTestService, 10, Common::Empty());
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::milliseconds(300));
        EXPECT_EQ(notifications, 1);
    }
    // Opened again, the session reaches the sub-device on a new connection of its own.
    subscriber.OpenSession(0);
    EXPECT_EQ(subscriber.Failure(5, kTestService, 4, Common::Empty()).sub_error_code(),
              INVALID_USER_SESSION_ACCESS);
    subscriber.OpenSession(5);
    EXPECT_EQ(subDeviceSessions(), 3);
}

// The Test function CountingSubDevice answers late.
constexpr uint32_t kLateFunction = 3;

// A sub-device on a thread of its own that answers every Test request with the id of the
// connection it came on (RcvStruct.value) and counts its open connections. Function
// kLateFunction takes a SendStruct and answers after its value in ms, echoing its text, while the
// sub-device serves on.
class CountingSubDevice {
public:
    CountingSubDevice() {
        std::promise<uint16_t> bound;
        thread = std::thread([this, &bound] {
            TransportServerZaos::tConfiguration config;
            config.socketType = ZoSocket::TCP;
            config.port = 0;
            uint32_t const loopback = 0x7F000001;  // host order, copied as it stands
            std::memcpy(config.bindAddress, &loopback, 4);
            TransportServerZaos transport(config);
            ZoApiRouter router(true);
            router.Init(&transport, [](ZError) {});
            struct Due {
                std::chrono::steady_clock::time_point at;
                ZoApiRouter::tSessionInfo session;
                int device, function, message;
                TestApi::RcvStruct answer;
            };
            std::vector<Due> due;
            transport.RegisterOnConnectionClosedCallback([&](ClientConnectionHandle handle) {
                router.RemoveSessionInfo(handle);
                due.erase(std::remove_if(due.begin(), due.end(),
                                         [&](Due const& d) {
                                             return d.session.connection.connectionId ==
                                                    handle.connectionId;
                                         }),
                          due.end());
            });
            router.RegisterService(kTestService, [&](ZoApiRouter::tSessionInfo const& session,
                                                     int device, int function, int message,
                                                     std::string* payload) {
                Due answer{
                    std::chrono::steady_clock::now(), session, device, function, message, {}};
                answer.answer.set_value(static_cast<int32_t>(session.connection.connectionId));
                TestApi::SendStruct late;
                if (function == static_cast<int>(kLateFunction) && late.ParseFromString(*payload)) {
                    answer.at += std::chrono::milliseconds(late.value());
                    answer.answer.set_text(late.text());
                }
                due.push_back(answer);
                return 0;
            });
            bound.set_value(transport.GetBoundPort());
            while (!stop) {
                transport.ProcessUntil(TransportServerZaos::Clock::now() +
                                       std::chrono::milliseconds(due.empty() ? 10 : 2));
                connections = transport.GetConnectionCount();
                auto const now = std::chrono::steady_clock::now();
                auto const later = std::stable_partition(due.begin(), due.end(),
                                                         [&](Due const& d) { return d.at <= now; });
                std::vector<Due> ready(due.begin(), later);  // a send may close a connection
                due.erase(due.begin(), later);
                for (Due const& d : ready) {
                    std::string const payload = d.answer.SerializeAsString();
                    router.Send(d.session, FRAME_TYPE_RESPONSE, ReturnStatus{}, &payload, d.device,
                                1, static_cast<int>(kTestService), d.function, d.message);
                }
            }
            transport.RegisterOnConnectionClosedCallback([](ClientConnectionHandle) {});
        });
        port = bound.get_future().get();
    }
    ~CountingSubDevice() {
        stop = true;
        thread.join();
    }

    // Waits up to 5 s for the count of open connections to become `count`.
    bool Holds(size_t count) const {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (connections != count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    size_t Connections() const { return connections; }

    uint16_t port = 0;

private:
    std::atomic<bool> stop{false};
    std::atomic<size_t> connections{0};
    std::thread thread;
};

// The device demo bridging device id 7 to `subDevicePort`, with connection ids counting on
// from `lastConnectionId`; a bridged request unanswered after `answerTimeoutMs` gets 2/50.
DeviceDemo::Options Bridging(ZoSocket::eType type, uint16_t subDevicePort,
                             uint32_t lastConnectionId, uint32_t answerTimeoutMs = 5000) {
    DeviceDemo::Options options;
    options.socketType = type;
    options.port = 0;
    options.lastConnectionId = lastConnectionId;
    options.limits.udpPeerIdleTimeoutMs = 200;  // silent UDP peers are swept as often
    options.subDevices.push_back(SubDeviceAddress{7, "127.0.0.1", subDevicePort});
    options.subDeviceSettings.answerTimeoutMs = answerTimeoutMs;
    return options;
}

struct GoneClientCase {
    char const* name;
    ZoSocket::eType type;
};

// Clients come and go while the connection ids pass 65535: each one's bridged call opens a
// sub-device connection of its own, which closes when the client goes (a UDP client goes when
// its session's inactivity time-out passes without a frame).
TEST(DeviceDemoSubDevice, EachClientsSubDeviceConnectionGoesWithItPastTheSixteenBitIds) {
    GoneClientCase const cases[] = {{"TCP", ZoSocket::TCP}, {"UDP", ZoSocket::UDP}};
    for (GoneClientCase const& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSubDevice sub;
        DeviceDemoThread main(Bridging(c.type, sub.port, 65532));  // clients get 65533 to 65537
        ASSERT_TRUE(sub.Holds(0));  // the start-up check's connection is closed again
        std::set<int32_t> used;     // sub-device connections that served a client
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            {
                std::unique_ptr<ITransportClient> transport;
                if (c.type == ZoSocket::TCP) {
                    transport = std::make_unique<TransportClientTcp>(true);
                } else {
                    transport = std::make_unique<TransportClientUdp>(true);
                }
                RouterClient client(std::move(transport), kCallTimeoutMs);
                ASSERT_TRUE(client.connect("127.0.0.1", main.port));
                Session::CreateSessionInfo info;
                info.set_username("demo");
                info.set_session_inactivity_timeout(200);
                RouterClientSendOptions options;
                options.timeoutMs = kCallTimeoutMs;
                client.call(info.SerializeAsString(), functionUid(kSession, 1), options, 0);
                Frame const answer = client.call(Mock(i, "").SerializeAsString(),
                                                 functionUid(kTestService, 2), options, 7);
                TestApi::RcvStruct served;
                ASSERT_TRUE(served.ParseFromString(answer.payload()));
                EXPECT_TRUE(used.insert(served.value()).second)
                    << "served on the sub-device connection of an earlier client";
                EXPECT_TRUE(sub.Holds(1));
            }
            EXPECT_TRUE(sub.Holds(0)) << sub.Connections() << " sub-device connections left";
        }
    }
}

// A request for Test function kLateFunction of device 7, sent with the client's own message id,
// answered by CountingSubDevice after `delayMs` with `text`.
Frame LateRequest(uint32_t messageId, int32_t delayMs, std::string const& text) {
    TestApi::SendStruct late;
    late.set_value(delayMs);
    late.set_text(text);
    Frame frame;
    Header& header = *frame.mutable_header();
    header.set_frame_info(HeaderWords::ComposeFrameInfo(FRAME_TYPE_REQUEST, 7, 0, 0));
    header.set_message_info(HeaderWords::ComposeMessageInfo(0, messageId));
    header.set_service_info(HeaderWords::ComposeServiceInfo(kTestService, kLateFunction));
    frame.set_payload(late.SerializeAsString());
    header.set_payload_info(HeaderWords::ComposePayloadInfo(frame.payload().size()));
    return frame;
}

// A client may use a message id again once its request was answered 2/50. The sub-device's late
// answer to the first request comes while the second one waits: it is dropped, and the second
// request gets its own answer, under the client's id.
TEST(DeviceDemoSubDevice, ALateAnswerNeverCompletesANewerRequestOfTheSameMessageId) {
    CountingSubDevice sub;
    DeviceDemoThread main(Bridging(ZoSocket::TCP, sub.port, 0, 1000));
    Client client(main.port);
    client.OpenSession(0);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Frame> answers;
    client.client.registerBridgedFrameCallback([&](Frame& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(frame);
        arrived.notify_all();
    });
    auto const answered = [&](size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5),
                                [&] { return answers.size() >= count; });
    };

    // Answered at 1400 ms, after the time-out at 1000 ms.
    ASSERT_EQ(client.client.sendBridgedFrame(LateRequest(500, 1400, "first")).error_code(), 0);
    ASSERT_TRUE(answered(1));
    // Sent at about 1000 ms, answered at about 1700 ms, before its time-out at about 2000 ms.
    ASSERT_EQ(client.client.sendBridgedFrame(LateRequest(500, 700, "second")).error_code(), 0);
    ASSERT_TRUE(answered(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // anything further would show

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    struct Seen {
        uint32_t error, subError, messageId;
        std::string text;
    };
    Seen const expected[] = {{ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED, 500, ""},
                             {0, 0, 500, "second"}};
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        Header const& header = answers[i].header();
        EXPECT_EQ(HeaderWords::FrameType(header.frame_info()), uint32_t{FRAME_TYPE_RESPONSE});
        EXPECT_EQ(HeaderWords::ErrorCode(header.frame_info()), expected[i].error);
        EXPECT_EQ(HeaderWords::SubErrorCode(header.frame_info()), expected[i].subError);
        EXPECT_EQ(HeaderWords::MessageId(header.message_info()), expected[i].messageId);
        if (expected[i].error == 0) {
            TestApi::RcvStruct answer;
            ASSERT_TRUE(answer.ParseFromString(answers[i].payload()));
            EXPECT_EQ(answer.text(), expected[i].text);
        }
    }
}

// A session's inactivity time-out counts only its silence: a client waiting on a sub-device's
// answer longer than its time-out gets the answer and keeps its session; silent afterwards,
// its session ends.
TEST(DeviceDemoSubDevice, WaitingOnASubDeviceIsNoSilenceOfTheSession) {
    CountingSubDevice sub;
    DeviceDemoThread main(Bridging(ZoSocket::TCP, sub.port, 0));
    Client client(main.port);
    Session::CreateSessionInfo info;
    info.set_username("demo");
    info.set_session_inactivity_timeout(300);
    client.Call<Common::Empty>(0, kSession, 1, info);
    TestApi::SendStruct late;
    late.set_value(1000);
    late.set_text("late");
    EXPECT_EQ(client.Call<TestApi::RcvStruct>(7, kTestService, kLateFunction, late).text(),
              "late");
    client.Call<Common::Empty>(0, kSession, 3, Common::Empty());  // KeepAlive: still open
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NE(client.Failure(0, kSession, 3, Common::Empty()).error_code(), 0u);
}

// A request the main device takes at its size limit grows on the way (the session id it is given
// in word 1) beyond what the sub-device takes. It is refused as too large, and the session's
// connection to the sub-device - with what waits on it - stays.
TEST(DeviceDemoSubDevice, ARequestTooLargeForTheSubDeviceIsRefusedAndItsConnectionStays) {
    CountingSubDevice sub;
    DeviceDemoThread main(Bridging(ZoSocket::TCP, sub.port, 0));
    Client client(main.port);
    client.OpenSession(0);
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<uint32_t, Frame> answers;  // by message id
    client.client.registerBridgedFrameCallback([&](Frame& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        answers[HeaderWords::MessageId(frame.header().message_info())] = frame;
        arrived.notify_all();
    });
    uint32_t const limit = TransportServerZaos::tLimits().maxRequestBytes;  // both devices'
    Frame large = LateRequest(502, 0, "");
    for (size_t text = limit - 64; large.ByteSizeLong() != limit; ++text) {
        ASSERT_LT(text, limit);
        large = LateRequest(502, 0, std::string(text, 'x'));
    }
    ASSERT_EQ(client.client.sendBridgedFrame(LateRequest(501, 1000, "waits")).error_code(), 0);
    ASSERT_TRUE(sub.Holds(1));
    ASSERT_EQ(client.client.sendBridgedFrame(large).error_code(), 0);

    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(5), [&] { return answers.size() == 2; }));
    Header const& refused = answers[502].header();
    EXPECT_EQ(HeaderWords::ErrorCode(refused.frame_info()), uint32_t{ERROR_PROTOCOL_CLIENT});
    EXPECT_EQ(HeaderWords::SubErrorCode(refused.frame_info()),
              uint32_t{TOO_LARGE_ENCODED_FRAME_BUFFER});
    Header const& waited = answers[501].header();
    EXPECT_EQ(HeaderWords::ErrorCode(waited.frame_info()), 0u);
    TestApi::RcvStruct answer;
    ASSERT_TRUE(answer.ParseFromString(answers[501].payload()));
    EXPECT_EQ(answer.text(), "waits");
    EXPECT_EQ(sub.Connections(), 1u);
}

// What a client sent, as the table keeps it: its own message id.
Header ClientRequest(uint32_t messageId) {
    Header header;
    header.set_message_info(HeaderWords::ComposeMessageInfo(1, messageId));
    return header;
}

// Forwards a request with the next free id and returns that id (deadlines in the order sent,
// as one time-out gives them).
uint16_t Forward(ForwardedRequests& requests, uint32_t clientId,
                 ForwardedRequests::Clock::time_point deadline) {
    uint16_t id = 0;
    EXPECT_TRUE(requests.FreeId(id));
    requests.Add(id, ClientRequest(clientId), deadline);
    return id;
}

// The client's message id the answer with `id` goes back with; -1 when the answer is dropped.
int64_t AnswerTo(ForwardedRequests& requests, uint16_t id) {
    Header request;
    if (!requests.Answered(id, request)) return -1;
    return HeaderWords::MessageId(request.message_info());
}

using Time = ForwardedRequests::Clock::time_point;
Time const kNow = ForwardedRequests::Clock::now();
Time const kLater = kNow + std::chrono::hours(1);

// Past 65,535 the ids wrap to 0 and skip those still waited for or given up on; a late answer to
// a request given up on is dropped and its id is free again.
TEST(ForwardedRequests, IdsWrapPastThoseInUseAndLateAnswersAreDropped) {
    ForwardedRequests requests(65534);
    uint16_t const givenUp = Forward(requests, 500, kNow);
    uint16_t const waits = Forward(requests, 500, kLater);
    EXPECT_EQ(givenUp, 65534);
    EXPECT_EQ(waits, 65535);
    std::vector<Header> late;
    EXPECT_EQ(requests.Expire(kNow, late), kLater);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(HeaderWords::MessageId(late[0].message_info()), 500u);

    // A whole round of ids, each answered at once, passes both.
    for (uint32_t i = 0; i < 65534; ++i) {
        uint16_t const id = Forward(requests, i, kLater);
        ASSERT_EQ(id, i);
        ASSERT_EQ(AnswerTo(requests, id), int64_t{i});
    }
    EXPECT_EQ(Forward(requests, 7, kLater), 0);  // 65534 and 65535 skipped

    EXPECT_EQ(AnswerTo(requests, givenUp), -1);  // late: dropped
    EXPECT_EQ(requests.GivenUpCount(), 0u);
    EXPECT_EQ(AnswerTo(requests, givenUp), -1);  // never asked again
    EXPECT_EQ(AnswerTo(requests, waits), 500);
    EXPECT_EQ(AnswerTo(requests, 0), 7);
    EXPECT_EQ(requests.WaitingCount(), 0u);
}

// The table holds at most 65,536 ids: the oldest given-up one makes room, and when every id
// waits for its answer no further request is taken. Given-up ids are remembered up to a bound.
TEST(ForwardedRequests, IsBoundedAtItsFill) {
    ForwardedRequests requests(65535);
    uint16_t const oldest = Forward(requests, 1, kNow);
    std::vector<Header> late;
    requests.Expire(kNow, late);
    for (uint32_t i = 0; i < 65535; ++i) ASSERT_EQ(Forward(requests, 2, kLater), i);
    EXPECT_EQ(requests.WaitingCount(), 65535u);
    EXPECT_EQ(requests.GivenUpCount(), 1u);
    EXPECT_EQ(Forward(requests, 3, kLater), oldest);  // forgotten to make room
    EXPECT_EQ(requests.GivenUpCount(), 0u);
    uint16_t id = 0;
    EXPECT_FALSE(requests.FreeId(id));
    EXPECT_EQ(requests.WaitingCount(), ForwardedRequests::kIds);
    EXPECT_EQ(AnswerTo(requests, oldest), 3);  // the newer request's answer

    std::vector<Header> const lost = requests.TakeAll();
    EXPECT_EQ(lost.size(), ForwardedRequests::kIds - 1);
    EXPECT_EQ(requests.WaitingCount(), 0u);

    for (size_t i = 0; i < ForwardedRequests::kMaxGivenUp + 10; ++i) Forward(requests, 4, kNow);
    EXPECT_EQ(requests.Expire(kNow, late), Time::max());
    EXPECT_EQ(requests.GivenUpCount(), ForwardedRequests::kMaxGivenUp);
    EXPECT_EQ(requests.WaitingCount(), 0u);

    // Late answers to many given up after it leave an unanswered one remembered.
    ForwardedRequests sparse;
    uint16_t const unanswered = Forward(sparse, 5, kNow);
    sparse.Expire(kNow, late);
    for (size_t i = 0; i < 3 * ForwardedRequests::kMaxGivenUp; ++i) {
        uint16_t const id = Forward(sparse, 6, kNow);
        sparse.Expire(kNow, late);
        ASSERT_EQ(AnswerTo(sparse, id), -1);
    }
    EXPECT_EQ(sparse.GivenUpCount(), 1u);
    EXPECT_EQ(AnswerTo(sparse, unanswered), -1);
    EXPECT_EQ(sparse.GivenUpCount(), 0u);
}

struct AddressCase {
    char const* text;
    bool valid;
    unsigned id;
    char const* host;
    unsigned port;
};

TEST(SubDeviceAddress, ParsesIdHostAndPort) {
    AddressCase const cases[] = {
        {"5=127.0.0.1:10001", true, 5, "127.0.0.1", 10001},
        {"255=localhost:1", true, 255, "localhost", 1},
        {"1=host:65535", true, 1, "host", 65535},
        {"0=127.0.0.1:10001", false, 0, "", 0},
        {"256=127.0.0.1:10001", false, 0, "", 0},
        {"-1=127.0.0.1:10001", false, 0, "", 0},
        {"5=127.0.0.1:0", false, 0, "", 0},
        {"5=127.0.0.1:65536", false, 0, "", 0},
        {"5=127.0.0.1:", false, 0, "", 0},
        {"5=:10001", false, 0, "", 0},
        {"5127.0.0.1:10001", false, 0, "", 0},
        {"5=127.0.0.1", false, 0, "", 0},
        {"x=127.0.0.1:10001", false, 0, "", 0},
        {"5=127.0.0.1:10001x", false, 0, "", 0},
        {"", false, 0, "", 0},
        {"+5=127.0.0.1:10001", false, 0, "", 0},
        {" 5=127.0.0.1:10001", false, 0, "", 0},
        {"5=127.0.0.1:+10001", false, 0, "", 0},
        {"5=127.0.0.1: 10001", false, 0, "", 0},
        {"5=127.0.0.1:10001 ", false, 0, "", 0},
        {"5=127.0.0.1:18446744073709551617", false, 0, "", 0},
        {"05=127.0.0.1:010001", true, 5, "127.0.0.1", 10001},
    };
    for (AddressCase const& c : cases) {
        SubDeviceAddress address;
        std::string error;
        EXPECT_EQ(ParseSubDeviceAddress(c.text, address, error), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(address.deviceId, c.id) << c.text;
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// A stop asked from another thread while the loop is busy: the loop may end and the demo go at
// once, so the call must be done with the demo before that (ThreadSanitizer, AddressSanitizer).
TEST(DeviceDemoThread, StopsWhileBusyWithoutTouchingTheGoneDemo) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        DeviceDemo::Options options;
        options.socketType = ZoSocket::UDP;
        options.port = 0;
        auto demo = std::make_unique<DeviceDemoThread>(options);
        std::atomic<bool> sending{true};
        std::thread busy([&, port = demo->port] {
            int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            char const noFrame[] = "\xff\xff\xff";  // keeps the loop serving, answered by none
            while (sending) {
                ::sendto(fd, noFrame, sizeof noFrame, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
            }
            ::close(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        demo.reset();
        sending = false;
        busy.join();
    }
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
