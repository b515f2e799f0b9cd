// device_demo as a separate process, driven over loopback by the sample router client (TCP and
// UDP) and by misbehaving raw peers.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client/NotificationHandler.h"
#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/TransportClientUdp.h"
#include "api/common/HeaderWords.h"
#include "api/common/TamrixTcpUtilities.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "api/tests/StreamTesting.h"
#include "schemas/ActuatorConfig.pb.h"
#include "schemas/Base.pb.h"
#include "schemas/Common.pb.h"
#include "schemas/Session.pb.h"
#include "schemas/Test.pb.h"
#include "zaos/tests/RunProgram.h"

namespace Tamrix {
namespace Api {
namespace {

using std::chrono::milliseconds;

namespace TestApi = Tamrix::Api::Test;  // "Test" alone names gtest's class in a test body

constexpr uint32_t kTest = 4080;
constexpr uint32_t kSession = 1;

// device_demo running in a child process; stopped with SIGTERM at the end.
class DemoProcess {
public:
    explicit DemoProcess(std::vector<std::string> arguments) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid = ::fork();
        if (pid == 0) {
            // The demo goes with the test, even when the test dies without cleaning up.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            // Freed memory is reused at once, so the resident size shows real growth.
            ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=1:abort_on_error=1", 1);
            std::vector<char*> argv{const_cast<char*>(DEVICE_DEMO_PATH)};
            for (auto& argument : arguments) argv.push_back(&argument[0]);
            argv.push_back(nullptr);
            ::execv(DEVICE_DEMO_PATH, argv.data());
            ::_exit(127);
        }
        // StallOutput fills the pipe as a stalled reader leaves it, without waiting: through an
        // opening of its own, since the demo's end must stay as it is (blocking).
        fillFd = ::open(("/proc/self/fd/" + std::to_string(out[1])).c_str(),
                        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fillFd, 0);
        ::close(out[1]);
        output = ::fdopen(out[0], "r");
        char line[512];
        while (std::fgets(line, sizeof line, output) != nullptr) {
            std::string const text = line;
            // The demo's own line, not the transport's "Starting TCP Server listening...".
            if (text.rfind("device_demo listening", 0) == 0) {
                port = static_cast<uint16_t>(std::strtoul(&line[text.rfind(':') + 1], nullptr, 10));
                break;
            }
        }
        EXPECT_NE(port, 0) << "device_demo did not start";
        // Keep draining its output so that it never blocks on a full pipe. Not through stdio: a
        // read waiting there holds the stream's lock, which fflush(nullptr) (RunProgram) takes.
        // What it reads is kept (Output) until StallOutput.
        drain = std::thread([this] {
            char sink[4096];
            ssize_t n = 0;
            while (!stalled && (n = ::read(::fileno(output), sink, sizeof sink)) > 0) {
                std::lock_guard<std::mutex> lock(outputMutex);
                if (!stalled) collected.append(sink, static_cast<size_t>(n));
            }
        });
    }
    ~DemoProcess() {
        if (pid > 0) {
            int const status = Stop(std::chrono::seconds(30));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        ::close(fillFd);
        drain.join();
        std::fclose(output);
    }
    // SIGTERM, then the exit status once it ended; after `limit` it is killed (status -1).
    int Stop(std::chrono::milliseconds limit) {
        ::kill(pid, SIGTERM);
        int status = 0;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        pid = -1;
        return status;
    }
    // What the demo printed after its start.
    std::string Output() {
        std::lock_guard<std::mutex> lock(outputMutex);
        return collected;
    }
    // From now on nobody reads its output, and the pipe is full: every write to it waits.
    void StallOutput() {
        stalled = true;
        for (int round = 0; round < 3; ++round) {  // the reader may take one more piece
            std::string const filler(4096, '\n');
            while (::write(fillFd, filler.data(), filler.size()) > 0) {
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    bool alive() const { return ::kill(pid, 0) == 0; }
    // CPU time (user + system) the demo has used, in milliseconds.
    double cpuMs() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field;
        // Fields 14 and 15 are utime and stime, in clock ticks; the name (field 2) has no spaces.
        long ticks = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i >= 14) ticks += std::stol(field);
        }
        return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    long residentKb() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmRSS:") {
                long kb = 0;
                status >> kb;
                return kb;
            }
        }
        return -1;
    }

    pid_t pid = -1;
    uint16_t port = 0;

private:
    FILE* output = nullptr;
    int fillFd = -1;
    std::atomic<bool> stalled{false};
    std::mutex outputMutex;
    std::string collected;
    std::thread drain;
};

std::unique_ptr<RouterClient> Connect(bool udp, uint16_t port) {
    std::unique_ptr<ITransportClient> transport;
    if (udp) {
        transport = std::make_unique<TransportClientUdp>();
    } else {
        transport = std::make_unique<TransportClientTcp>(true);
    }
    auto client = std::make_unique<RouterClient>(std::move(transport), 5000);
    EXPECT_TRUE(client->connect("127.0.0.1", port));
    return client;
}

template <typename Response>
Response Call(RouterClient& client, uint32_t service, uint32_t function,
              google::protobuf::Message const& request, uint32_t timeoutMs = 5000) {
    RouterClientSendOptions options;
    options.timeoutMs = timeoutMs;
    Frame const frame =
        client.call(request.SerializeAsString(), functionUid(service, function), options);
    Response response;
    EXPECT_TRUE(response.ParseFromString(frame.payload()));
    return response;
}

void OpenSession(RouterClient& client) {
    Session::CreateSessionInfo info;
    info.set_username("demo");
    Call<Common::Empty>(client, kSession, 1, info);
}

Error CallError(std::function<void()> const& call) {
    try {
        call();
    } catch (ZDetailedException const& e) {
        return e.getErrorRecord().getError();
    }
    ADD_FAILURE() << "no ZDetailedException";
    return Error();
}

class DeviceDemoEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceDemoEndToEnd, SessionCallsErrorsNotificationsAndTimeouts) {
    bool const udp = GetParam();
    DemoProcess demo({udp ? "--udp" : "--tcp", "0"});
    // What the notifications reach outlives the client whose receiving thread delivers them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    auto record = [&](std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(std::move(what));
        changed.notify_all();
    };
    NotificationHandler notifications;
    auto client = Connect(udp, demo.port);

    TestApi::SendStruct sent;
    sent.set_value(42);
    sent.set_text("echo");
    Error refused = CallError([&] { Call<TestApi::RcvStruct>(*client, kTest, 2, sent); });
    EXPECT_EQ(refused.sub_error_code(), INVALID_USER_SESSION_ACCESS);

    OpenSession(*client);
    TestApi::RcvStruct const echoed = Call<TestApi::RcvStruct>(*client, kTest, 2, sent);
    EXPECT_EQ(echoed.value(), 42);
    EXPECT_EQ(echoed.text(), "echo");

    TestApi::validateStruct mock;
    mock.set_value(7);
    mock.set_text("mock");
    Call<Common::Empty>(*client, kTest, 1, mock);
    EXPECT_EQ(Call<TestApi::RcvStruct>(*client, kTest, 4, Common::Empty()).text(), "mock");

    TestApi::TestError wanted;
    *wanted.mutable_error() = ZError::fillError(ERROR_DEVICE, DEVICE_NOT_READY, "x");
    Error const error = CallError([&] { Call<TestApi::TestError>(*client, kTest, 12, wanted); });
    EXPECT_EQ(error.error_code(), ERROR_DEVICE);
    EXPECT_EQ(error.sub_error_code(), DEVICE_NOT_READY);
    EXPECT_EQ(error.description(), "x");

    Error thrown = ZError::fillError(ERROR_NONE, SUB_ERROR_NONE, "handler gave up");
    Error const internal = CallError([&] { Call<Common::Empty>(*client, kTest, 34, thrown); });
    EXPECT_EQ(internal.error_code(), ERROR_INTERNAL);
    EXPECT_EQ(internal.sub_error_code(), METHOD_FAILED);
    EXPECT_NE(internal.description().find("handler gave up"), std::string::npos);

    EXPECT_EQ(CallError([&] {
                  Call<Common::Empty>(*client, kTest, 13, Common::Empty());
              }).sub_error_code(),
              UNSUPPORTED_METHOD);

    // Subscribe to both topics, then trigger each.
    client->registerNotificationCallback(kTest,
                                         [&](Frame& frame) { return notifications.call(frame); });
    auto const testNotif =
        Call<Common::NotificationHandle>(*client, kTest, 6, TestApi::NotifOption());
    notifications.addCallback<TestApi::TestNotification>(
        testNotif.identifier(), [&](TestApi::TestNotification n) { record(n.text()); });
    auto const changedNotif =
        Call<Common::NotificationHandle>(*client, kTest, 31, Common::NotificationOptions());
    notifications.addCallback<TestApi::SomethingChanged>(
        changedNotif.identifier(), [&](TestApi::SomethingChanged) { record("changed"); });
    EXPECT_NE(testNotif.identifier(), changedNotif.identifier());
    Call<Common::Empty>(*client, kTest, 10, Common::Empty());
    Call<Common::Empty>(*client, kTest, 32, Common::Empty());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() == 2; }));
        std::sort(received.begin(), received.end());
        EXPECT_EQ(received, (std::vector<std::string>{"TestNotif", "changed"}));
    }

    // A delay far longer than the caller's time-out: the call times out well before the answer
    // could come, later calls still work (once the device is done with the delay).
    TestApi::Delay delay;
    delay.set_delay_ms(4000);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_THROW(Call<Common::Empty>(*client, kTest, 33, delay, 200), ZDetailedException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
    EXPECT_EQ(Call<TestApi::RcvStruct>(*client, kTest, 2, sent, 10000).value(), 42);
    delay.set_delay_ms(10);
    Call<Common::Empty>(*client, kTest, 33, delay);
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceDemoEndToEnd, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Udp" : "Tcp"; });

// A raw TCP peer that writes what it is told.
struct RawPeer {
    explicit RawPeer(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(fd); }
    void write(std::string const& bytes) {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads one stream unit; its frame, or empty when the connection ended first.
    std::string readUnit() {
        std::string header = read(12);
        if (header.size() < 12) return "";
        TamrixTcpUtilities utilities;
        return read(utilities.ParseBufferHeader(reinterpret_cast<unsigned char*>(&header[0])));
    }
    // Exactly n bytes, or empty when the connection ended first.
    std::string read(size_t n) {
        std::string bytes = StreamTesting::ReadExactly(fd, n);
        return bytes.size() == n ? bytes : "";
    }
    int fd;
    bool connected = false;
};

using StreamTesting::StreamHeader;

TEST(DeviceDemoRobustness, MisbehavingPeersDoNotDisturbAWellBehavedClient) {
    DemoProcess demo({"--tcp", "0", "--accept-interval-ms", "0"});
    auto client = Connect(false, demo.port);
    OpenSession(*client);
    TestApi::SendStruct sent;
    sent.set_value(1);
    auto stillServed = [&] {
        sent.set_value(sent.value() + 1);
        EXPECT_EQ(Call<TestApi::RcvStruct>(*client, kTest, 2, sent).value(), sent.value());
    };

    Frame frame;
    frame.mutable_header()->set_frame_info(
        HeaderWords::ComposeFrameInfo(FRAME_TYPE_REQUEST, 0, 0, 0));
    frame.mutable_header()->set_service_info(HeaderWords::ComposeServiceInfo(kTest, 2));
    std::string const bytes = frame.SerializeAsString();
    {
        RawPeer badToken(demo.port);
        badToken.write(StreamHeader(static_cast<uint32_t>(bytes.size()), false) + bytes);
        RawPeer overlong(demo.port);
        overlong.write(StreamHeader(0xFFFFFFFFu) + "trailing bytes");
        RawPeer cut(demo.port);
        cut.write(StreamHeader(static_cast<uint32_t>(bytes.size())) + bytes.substr(0, 3));
        RawPeer garbage(demo.port);
        garbage.write(StreamHeader(9) + "not proto");
        std::this_thread::sleep_for(milliseconds(100));
        stillServed();
    }  // all dropped
    stillServed();

    // Each cycle connects, makes one request (which creates a session on the device, refused
    // since it is not opened), reads the answer and disconnects.
    std::string const unit = StreamHeader(static_cast<uint32_t>(bytes.size())) + bytes;
    auto cycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            RawPeer peer(demo.port);
            ASSERT_TRUE(peer.connected);
            peer.write(unit);
            Frame answer;
            ASSERT_TRUE(answer.ParseFromString(peer.readUnit()));
            EXPECT_EQ(HeaderWords::SubErrorCode(answer.header().frame_info()),
                      INVALID_USER_SESSION_ACCESS);
            if (i % 100 == 0) stillServed();
        }
    };
    cycles(300);  // warm-up: buffers and tables reach their working size
    std::this_thread::sleep_for(milliseconds(200));
    long const before = demo.residentKb();
    cycles(1000);
    std::this_thread::sleep_for(milliseconds(200));
    stillServed();
    long const after = demo.residentKb();
    EXPECT_LT(after - before, 8 * 1024) << "resident " << before << " kB -> " << after << " kB";
    EXPECT_TRUE(demo.alive());
}

TEST(DeviceDemoRobustness, DisconnectClosesOnlyTheCallersConnection) {
    DemoProcess demo({"--tcp", "0", "--accept-interval-ms", "0"});
    auto leaving = Connect(false, demo.port);
    auto staying = Connect(false, demo.port);
    OpenSession(*leaving);
    OpenSession(*staying);
    Call<Common::Empty>(*leaving, kTest, 35, Common::Empty());
    RouterClientSendOptions options;
    options.timeoutMs = 5000;
    Error const lost = CallError([&] {
        for (int i = 0; i < 100; ++i) {
            leaving->call("", functionUid(kTest, 2), options);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    EXPECT_EQ(lost.sub_error_code(), DEVICE_DISCONNECTED);
    TestApi::SendStruct sent;
    sent.set_value(5);
    EXPECT_EQ(Call<TestApi::RcvStruct>(*staying, kTest, 2, sent).value(), 5);
}

// Every number on the command line is read whole and within what it feeds; anything else gets
// the usage and exit status 2 before the demo starts.
TEST(DeviceDemoCommandLine, RefusesNumbersThatAreNotWholeOrOutOfRange) {
    std::vector<std::vector<std::string>> const refused = {
        {"--tcp", ""},
        {"--tcp", "+10000"},
        {"--tcp", " 10000"},
        {"--tcp", "10000 "},
        {"--tcp", "-0"},
        {"--udp", "65536"},
        {"--tcp", "0x2710"},
        {"--tcp", "18446744073709551616"},
        {"--accept-interval-ms", "+5"},
        {"--accept-interval-ms", "60001"},
        {"--max-connections", " 4"},
        {"--session-open-timeout-ms", "4294967296"},
        {"--sub-device-timeout-ms", "+100"},
        {"--sub-device", "+5=127.0.0.1:10001"},
        {"--sub-device", "5=127.0.0.1: 10001"},
    };
    for (auto const& arguments : refused) {
        std::vector<std::string> argv{DEVICE_DEMO_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // A demo that took the value starts serving: it is stopped once it says so.
        ProgramResult const result =
            RunProgram(argv, {}, [](pid_t pid, int outFd, std::string& out) {
                char buffer[256];
                ssize_t n = 0;
                while (out.find("listening") == std::string::npos &&
                       (n = ::read(outFd, buffer, sizeof buffer)) > 0) {
                    out.append(buffer, static_cast<size_t>(n));
                }
                if (out.find("listening") != std::string::npos) ::kill(pid, SIGTERM);
            });
        EXPECT_EQ(result.ExitCode(), 2) << arguments[0] << " [" << arguments[1] << "]";
        EXPECT_NE(result.err.find("usage: device_demo"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("listening"), std::string::npos) << result.out;
    }
}

// A second device on a port that a running device serves fails to start with a clear message;
// the first one's client keeps its answers (over UDP the newcomer would take its datagrams).
TEST_P(DeviceDemoEndToEnd, ASecondDeviceOnAPortInUseFailsToStart) {
    bool const udp = GetParam();
    DemoProcess demo({udp ? "--udp" : "--tcp", "0"});
    auto client = Connect(udp, demo.port);
    OpenSession(*client);
    ProgramResult const second =
        RunProgram({DEVICE_DEMO_PATH, udp ? "--udp" : "--tcp", std::to_string(demo.port)}, {},
                   [](pid_t pid, int outFd, std::string& out) {
                       // A newcomer that started keeps the port while the client calls.
                       char buffer[256];
                       ssize_t n = 0;
                       while (out.find("device_demo listening") == std::string::npos &&
                              (n = ::read(outFd, buffer, sizeof buffer)) > 0) {
                           out.append(buffer, static_cast<size_t>(n));
                       }
                       if (out.find("device_demo listening") == std::string::npos) return;
                       std::this_thread::sleep_for(milliseconds(1500));
                       ::kill(pid, SIGTERM);
                   });
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_NE(second.err.find("device_demo: Bad socket initialization"), std::string::npos)
        << second.err;
    for (int i = 0; i < 3; ++i) Call<Common::Empty>(*client, kSession, 3, Common::Empty(), 1000);
}

// Every line a client can cause is rate-limited, and no output holds up the device: 3000 calls
// that each cause a line print a bounded few; once nobody reads the output any more (a paused
// log collector) every call and another client's session are still answered, and a stop ends
// the demo at once.
TEST(DeviceDemoRobustness, AStalledOutputNeverHoldsUpTheDevice) {
    DemoProcess demo({"--tcp", "0"});
    auto client = Connect(false, demo.port);
    OpenSession(*client);
    constexpr uint32_t kDeprecatedWithMessage = 40;
    auto calls = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Call<Common::Empty>(*client, kTest, kDeprecatedWithMessage, Common::Empty(), 2000);
        }
    };
    auto const began = std::chrono::steady_clock::now();
    calls(3000);
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - began)
                             .count() +
                         1;
    std::this_thread::sleep_for(milliseconds(300));
    std::string const printed = demo.Output();
    size_t lines = 0;
    for (size_t at = 0; (at = printed.find("this function is deprecated", at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u * static_cast<size_t>(seconds + 1)) << "in " << seconds << " s";

    demo.StallOutput();
    calls(500);
    auto other = Connect(false, demo.port);
    OpenSession(*other);
    Call<Common::Empty>(*other, kSession, 3, Common::Empty(), 2000);  // KeepAlive
    calls(10);
    // Its last lines cannot go out: it gives them a moment and ends.
    int const status = demo.Stop(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(DeviceDemoRobustness, AnIdleDemoSleepsAndClosesConnectionsThatOpenNoSession) {
    DemoProcess demo({"--tcp", "0", "--session-open-timeout-ms", "1000"});
    auto client = Connect(false, demo.port);
    OpenSession(*client);
    RawPeer silent(demo.port);
    ASSERT_TRUE(silent.connected);
    std::this_thread::sleep_for(milliseconds(200));
    double const before = demo.cpuMs();
    std::this_thread::sleep_for(milliseconds(1500));
    double const used = demo.cpuMs() - before;
    // A loop that visited its connections in turn used a tenth of a core with one silent client.
    EXPECT_LT(used, 75.0) << "ms of CPU in 1.5 s of idleness";
    // By now the silent connection has been closed; the one with a session is served.
    EXPECT_EQ(silent.read(1), "");
    TestApi::SendStruct sent;
    sent.set_value(3);
    EXPECT_EQ(Call<TestApi::RcvStruct>(*client, kTest, 2, sent).value(), 3);
}

TEST_P(DeviceDemoEndToEnd, SessionCallsOtherThanCreateSessionNeedAnOpenedSession) {
    bool const udp = GetParam();
    DemoProcess demo({udp ? "--udp" : "--tcp", "0"});
    auto client = Connect(udp, demo.port);
    for (uint32_t function : {2u, 3u, 4u}) {  // CloseSession, KeepAlive, GetConnections
        Error const refused = CallError(
            [&] { Call<Session::ConnectionList>(*client, kSession, function, Common::Empty()); });
        EXPECT_EQ(refused.sub_error_code(), INVALID_USER_SESSION_ACCESS) << function;
    }
    OpenSession(*client);
    EXPECT_EQ(
        Call<Session::ConnectionList>(*client, kSession, 4, Common::Empty()).connections_size(), 1);
}

// A session silent past the inactivity time-out its client asked for ends (a client that
// vanished without closing holds no place for ever); one that asked for none stays, and time the
// device spent on a session's own slow call never counts as its silence.
TEST_P(DeviceDemoEndToEnd, ASessionSilentPastItsInactivityTimeOutEnds) {
    bool const udp = GetParam();
    DemoProcess demo({udp ? "--udp" : "--tcp", "0"});
    auto timed = Connect(udp, demo.port);
    auto untimed = Connect(udp, demo.port);
    Session::CreateSessionInfo info;
    info.set_username("demo");
    info.set_session_inactivity_timeout(300);
    Call<Common::Empty>(*timed, kSession, 1, info);
    OpenSession(*untimed);
    Call<Common::Empty>(*timed, kSession, 3, Common::Empty());  // KeepAlive in time
    TestApi::Delay delay;
    delay.set_delay_ms(1000);
    Call<Common::Empty>(*timed, kTest, 33, delay);               // Wait
    Call<Common::Empty>(*timed, kSession, 3, Common::Empty());  // its session goes on
    std::this_thread::sleep_for(milliseconds(1500));
    Error const ended =
        CallError([&] { Call<Common::Empty>(*timed, kSession, 3, Common::Empty(), 2000); });
    EXPECT_NE(ended.error_code(), 0u);
    Call<Common::Empty>(*untimed, kSession, 3, Common::Empty(), 2000);
}

TEST(DeviceDemoRobustness, InMemoryStoresAreBoundedAndSayWhenFull) {
    DemoProcess demo({"--tcp", "0"});
    auto client = Connect(false, demo.port);
    OpenSession(*client);
    Base::FullUserProfile profile;
    profile.mutable_user_profile()->set_username("user");
    for (int i = 0; i < 64; ++i) Call<Common::UserProfileHandle>(*client, 2, 1, profile);
    Error const full = CallError([&] { Call<Common::UserProfileHandle>(*client, 2, 1, profile); });
    EXPECT_EQ(full.error_code(), ERROR_DEVICE);
    EXPECT_EQ(full.sub_error_code(), NO_MORE_STORAGE_SPACE);

    ActuatorConfig::ControlLoopParameters loop;
    for (uint32_t selection = 0; selection < 16; ++selection) {
        loop.set_loop_selection(selection * 1000);
        Call<Common::Empty>(*client, 10, 15, loop);
    }
    loop.set_loop_selection(99);
    Error const loops = CallError([&] { Call<Common::Empty>(*client, 10, 15, loop); });
    EXPECT_EQ(loops.sub_error_code(), NO_MORE_STORAGE_SPACE);
    loop.set_loop_selection(3000);  // one it already keeps can still change
    Call<Common::Empty>(*client, 10, 15, loop);
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
