// RouterClient::connect() to a host name whose name server never answers, and closing and forking
// while such lookups are in flight. The stall is made in a child process of its own, in network
// and mount namespaces of its own: its loopback carries a silent name server, and its resolver
// files (bind-mounted over the machine's, seen by the child only) point there. A test may make
// that server answer from a process of its own (AnswerNames). The machine's own resolver
// settings are never touched.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/TransportClientUdp.h"
#include "api/client/tests/ClientTesting.h"

#if defined(__SANITIZE_THREAD__)
// A child forked while lookup threads of its parent run starts threads of its own, as a daemon
// forking after a failed connect does; ThreadSanitizer follows such a child only when told to.
extern "C" char const* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

namespace Tamrix {
namespace Api {
namespace {

using namespace std::chrono_literals;

// The resolver waits this long for the silent server, far beyond the client's bounds.
constexpr char kResolverSettings[] = "nameserver 127.0.0.1\noptions timeout:6 attempts:1\n";
constexpr char kStalledName[] = "device.lookup-stalls.test";
constexpr int kCannotIsolate = 77;  // the child's exit status when namespaces are not permitted

struct Timings {
    int64_t aloneMs = -1;       // connect() with connectTimeoutMs 1000, nothing else
    int64_t connectMs = -1;     // connect() with connectTimeoutMs 5000, disconnected meanwhile
    int64_t disconnectMs = -1;  // that disconnect(), made 200 ms into the connect()
    int connected = 0;          // connects that succeeded (none can)
    int oneNameThreads = -1;    // threads left by 30 connects to one name, once the client ended
    int manyNamesThreads = -1;  // threads left by connects to 3 x kNames names, client ended
    int64_t endMs = -1;         // the slower of the two clients' destructors
};

// More distinct names than lookups may be in flight at once.
constexpr int kNames = 8;

int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

bool WriteFile(std::string const& path, char const* text) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    bool const written = std::fputs(text, file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Gives this process (single-threaded, just forked) its own loopback with a silent name server
// and its own resolver files from `folder`. False when that is not permitted.
bool IsolateWithSilentNameServer(std::string const& folder, int& silentServer) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    int const control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags |= IFF_UP;
    up = up && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    ::close(control);
    if (!up) return false;
    std::string const resolv = folder + "/resolv.conf";
    std::string const nsswitch = folder + "/nsswitch.conf";
    if (!WriteFile(resolv, kResolverSettings) || !WriteFile(nsswitch, "hosts: dns\n") ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    silentServer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(silentServer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// `receiveThread` false: polled by its owner.
std::unique_ptr<ITransportClient> TransportOf(bool udp, bool receiveThread = true) {
    if (udp) return std::make_unique<TransportClientUdp>(receiveThread);
    return std::make_unique<TransportClientTcp>(receiveThread);
}

// This process's threads now.
int ThreadCount() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    std::fclose(status);
    return threads;
}

// Threads more than `before` that connects to `names` stalled names (each `connects` times, in
// turn) left once their client ended; `endMs` grows to that destructor's time.
int ThreadsLeftBy(bool udp, int names, int connects, int before, int64_t& endMs, int& connected) {
    {
        RouterClientOptions options;
        options.connectTimeoutMs = 30;
        auto client = std::make_unique<RouterClient>(TransportOf(udp), options);
        for (int i = 0; i < connects; ++i) {
            for (int name = 0; name < names; ++name) {
                std::string const host = "device" + std::to_string(name) + ".lookup-stalls.test";
                connected += client->connect(names == 1 ? kStalledName : host, 4000) ? 1 : 0;
            }
        }
        auto const start = std::chrono::steady_clock::now();
        client.reset();
        endMs = std::max(endMs, MsSince(start));
    }
    return ThreadCount() - before;
}

// In the isolated child: connect() alone, then connect() with a disconnect() meanwhile; then
// the threads left by many stalled connects.
Timings MeasureStalledConnects(bool udp) {
    Timings timings;
    std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
    int const before = ThreadCount();
    {
        RouterClientOptions options;
        options.connectTimeoutMs = 1000;
        RouterClient client(TransportOf(udp), options);
        auto const start = std::chrono::steady_clock::now();
        timings.connected += client.connect(kStalledName, 4000) ? 1 : 0;
        timings.aloneMs = MsSince(start);
    }
    {
        RouterClientOptions options;
        options.connectTimeoutMs = 5000;
        RouterClient client(TransportOf(udp), options);
        auto const start = std::chrono::steady_clock::now();
        std::thread other([&] {
            std::this_thread::sleep_for(200ms);
            auto const disconnecting = std::chrono::steady_clock::now();
            client.disconnect();
            timings.disconnectMs = MsSince(disconnecting);
        });
        timings.connected += client.connect(kStalledName, 4000) ? 1 : 0;
        timings.connectMs = MsSince(start);
        other.join();
    }
    timings.oneNameThreads = ThreadsLeftBy(udp, 1, 30, before, timings.endMs, timings.connected);
    timings.manyNamesThreads =
        ThreadsLeftBy(udp, kNames * 3, 1, before, timings.endMs, timings.connected);
    return timings;
}

enum class Isolated { kReported, kNotPermitted, kFailed };

// Runs `measure` (given the socket of the silent name server) in a child process isolated as
// IsolateWithSilentNameServer says, and hands its report (plain bytes) back.
template <typename Report, typename Measure>
Isolated ReportFromIsolatedChild(Measure const& measure, Report& report) {
    char folder[] = "/tmp/stalled-lookup-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return Isolated::kFailed;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return Isolated::kFailed;
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        int silentServer = -1;
        if (!IsolateWithSilentNameServer(folder, silentServer)) ::_exit(kCannotIsolate);
        Report const measured = measure(silentServer);
        bool const sent = ::write(pipeEnds[1], &measured, sizeof measured) == sizeof measured;
        ::_exit(sent ? 0 : 1);  // the lookup threads left behind end with the process
    }
    ::close(pipeEnds[1]);
    ssize_t const got = child < 0 ? -1 : ::read(pipeEnds[0], &report, sizeof report);
    ::close(pipeEnds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    std::remove((std::string(folder) + "/resolv.conf").c_str());
    std::remove((std::string(folder) + "/nsswitch.conf").c_str());
    ::rmdir(folder);
    if (child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kCannotIsolate) {
        return Isolated::kNotPermitted;
    }
    bool const reported = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                          got == static_cast<ssize_t>(sizeof report);
    if (!reported) ADD_FAILURE() << "isolated child: status " << status << ", " << got << " bytes";
    return reported ? Isolated::kReported : Isolated::kFailed;
}

class StalledNameLookup : public ::testing::TestWithParam<bool> {};

TEST_P(StalledNameLookup, ConnectKeepsItsBoundAndDisconnectDoesNotWait) {
    bool const udp = GetParam();
    Timings timings;
    Isolated const outcome =
        ReportFromIsolatedChild([udp](int) { return MeasureStalledConnects(udp); }, timings);
    if (outcome == Isolated::kNotPermitted) {
        GTEST_SKIP() << "no network and mount namespaces of its own for this process";
    }
    ASSERT_EQ(outcome, Isolated::kReported);
    EXPECT_EQ(timings.connected, 0);
    // connectTimeoutMs 1000, noise aside; the lookup's 6 s before.
    EXPECT_LT(timings.aloneMs, 3000);
    EXPECT_GE(timings.aloneMs, 900);
    // The disconnect() cuts the connect() short; both waited for the lookup's 6 s before.
    EXPECT_LT(timings.disconnectMs, 1500);
    EXPECT_LT(timings.connectMs, 3000);
    // Lookups given up on are shared by name and bounded in number; 30 and 24 threads before.
    EXPECT_LE(timings.oneNameThreads, 1);
    EXPECT_LE(timings.manyNamesThreads, kNames);
    EXPECT_LT(timings.endMs, 1500);
    RecordProperty("aloneMs", static_cast<int>(timings.aloneMs));
    RecordProperty("disconnectMs", static_cast<int>(timings.disconnectMs));
}

INSTANTIATE_TEST_SUITE_P(TcpAndUdp, StalledNameLookup, ::testing::Bool(),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return std::string(info.param ? "Udp" : "Tcp");
                         });

constexpr uint32_t kUid = (7u << 16) | 1u;

// What a response function's connect() waits on when the client is destroyed.
enum class Stall { kNameLookup, kTcpHandshake };
struct DestroyedWhileConnecting {
    bool udp;
    bool owner;  // the transport is polled by its owner, else the background thread receives
    Stall stall;
};

struct DestroyReport {
    int64_t destroyMs = -1;
    int functionConnected = -1;  // what the function's connect() returned
};

// A call's time-out runs its function, which connects elsewhere (connectTimeoutMs 5000); 200 ms
// into that connect the client is destroyed.
DestroyReport DestroyWhileAFunctionConnects(DestroyedWhileConnecting const& param) {
    DestroyReport report;
    uint16_t devicePort = 0;
    int const device = Testing::LoopbackSocket(param.udp ? SOCK_DGRAM : SOCK_STREAM, devicePort);
    if (!param.udp) ::listen(device, 4);
    Testing::FullAcceptQueue unanswered;
    bool const lookup = param.stall == Stall::kNameLookup;
    RouterClientOptions options;
    options.connectTimeoutMs = 5000;
    auto client = std::make_unique<RouterClient>(TransportOf(param.udp, !param.owner), options);
    RouterClient* const raw = client.get();
    if (client->connect("127.0.0.1", devicePort)) {
        std::atomic<bool> connecting{false};
        std::atomic<int> connected{-1};
        client->sendWithTimeout("x", 1, kUid, 0, 10, [&, raw](Frame const&) {
            connecting = true;
            bool const done = lookup ? raw->connect(kStalledName, devicePort)
                                     : raw->connect("127.0.0.1", unanswered.port);
            connected = done ? 1 : 0;
        });
        // The poll that runs the function is the owner's last.
        std::thread owner([&] {
            while (param.owner && !connecting) raw->processReceive(10000);
        });
        while (!connecting) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);
        auto const start = std::chrono::steady_clock::now();
        client.reset();
        report.destroyMs = MsSince(start);
        owner.join();
        report.functionConnected = connected;
    }
    ::close(device);
    return report;
}

class DestroyedWhileAFunctionConnects
    : public ::testing::TestWithParam<DestroyedWhileConnecting> {};

TEST_P(DestroyedWhileAFunctionConnects, CutsTheConnectBeforeWaitingForAnyThread) {
    DestroyedWhileConnecting const param = GetParam();
    DestroyReport report;
    Isolated const outcome = ReportFromIsolatedChild(
        [param](int) { return DestroyWhileAFunctionConnects(param); }, report);
    if (outcome == Isolated::kNotPermitted) {
        GTEST_SKIP() << "no network and mount namespaces of its own for this process";
    }
    ASSERT_EQ(outcome, Isolated::kReported);
    EXPECT_EQ(report.functionConnected, 0);
    // A fraction of the connect's 5 s bound, noise aside; the rest of that bound (4.8 s) before.
    EXPECT_GE(report.destroyMs, 0);
    EXPECT_LT(report.destroyMs, 2000);
    RecordProperty("destroyMs", static_cast<int>(report.destroyMs));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DestroyedWhileAFunctionConnects,
    ::testing::Values(DestroyedWhileConnecting{false, false, Stall::kNameLookup},
                      DestroyedWhileConnecting{false, true, Stall::kNameLookup},
                      DestroyedWhileConnecting{true, false, Stall::kNameLookup},
                      DestroyedWhileConnecting{true, true, Stall::kNameLookup},
                      DestroyedWhileConnecting{false, false, Stall::kTcpHandshake},
                      DestroyedWhileConnecting{false, true, Stall::kTcpHandshake}),
    [](::testing::TestParamInfo<DestroyedWhileConnecting> const& info) {
        return std::string(info.param.udp ? "Udp" : "Tcp") +
               (info.param.owner ? "PolledByOwner" : "BackgroundThread") +
               (info.param.stall == Stall::kNameLookup ? "NameLookup" : "TcpHandshake");
    });

// A query received on the name server's socket, and who asked.
struct Query {
    unsigned char bytes[512];
    ssize_t length = 0;
    sockaddr_in from{};
};

// Takes one query off the name server's socket (waiting as its receive time-out says); false on
// an error or when none came in time.
bool Receive(int server, Query& query) {
    socklen_t fromLength = sizeof query.from;
    query.length = ::recvfrom(server, query.bytes, sizeof query.bytes, 0,
                              reinterpret_cast<sockaddr*>(&query.from), &fromLength);
    return query.length >= 0;
}

// Answers `query` at once: an A record of 127.0.0.1 for an A question, no record for any other.
void Answer(int server, Query const& query) {
    if (query.length < 12) return;
    size_t end = 12;  // past the question's name, its type and its class
    while (end < static_cast<size_t>(query.length) && query.bytes[end] != 0) {
        end += query.bytes[end] + 1u;
    }
    end += 5;
    if (end > static_cast<size_t>(query.length)) return;
    bool const askedA = query.bytes[end - 4] == 0 && query.bytes[end - 3] == 1;
    std::string reply(reinterpret_cast<char const*>(query.bytes), end);
    reply[2] = static_cast<char>(0x81);  // a response, recursion desired and available
    reply[3] = static_cast<char>(0x80);
    reply[4] = 0, reply[5] = 1;  // one question
    reply[6] = 0, reply[7] = askedA ? 1 : 0;
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (askedA) {
        // The question's name (a pointer to offset 12), A, IN, TTL 0, 4 bytes: 127.0.0.1.
        reply.append("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7f\x00\x00\x01", 16);
    }
    ::sendto(server, reply.data(), reply.size(), 0,
             reinterpret_cast<sockaddr const*>(&query.from), sizeof query.from);
}

// Answers every query on the name server's socket. Runs until the process ends.
void AnswerNames(int server) {
    for (Query query;;) {
        if (Receive(server, query)) Answer(server, query);
    }
}

std::string StalledNameNumber(int name) {
    return "device" + std::to_string(name) + ".lookup-stalls.test";
}

struct ForkReport {
    int sameName = -1;   // the child's connect() to a name the parent gave up on
    int ninthName = -1;  // and to a name of its own
};

// The parent gives up on kNames lookups (connectTimeoutMs 300), so that many are in flight, and
// forks once each has asked the name server, unanswered. The child, whose name server answers at
// once, connects to the first of those names and to another one.
//
// The child starts only once the parent's lookups were answered and their threads ended: a
// thread the child starts may reuse the stack of one of them, with the C library's resolver state
// in it, and so ask over the socket the parent's thread still waits on, which may then take the
// child's answer. What the child must not do is take its parent's lookups for its own: its table
// still holds them, with no thread that would end them.
ForkReport ConnectInAChildForkedWithLookupsInFlight(int nameServer) {
    ForkReport report;
    std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
    int const threads = ThreadCount();
    RouterClientOptions options;
    options.connectTimeoutMs = 300;
    {
        RouterClient parent(TransportOf(false), options);
        for (int name = 0; name < kNames; ++name) parent.connect(StalledNameNumber(name), 4000);
    }
    timeval const bound{10, 0};
    if (::setsockopt(nameServer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
        return report;
    }
    std::vector<Query> asked(kNames);
    for (Query& query : asked) {
        if (!Receive(nameServer, query)) return report;
    }
    int go[2];
    int pipeEnds[2];
    if (::pipe(go) != 0 || ::pipe(pipeEnds) != 0) return report;
    pid_t const child = ::fork();
    if (child == 0) {
        ::alarm(30);  // a child stuck on the parent's lookups ends, failing
        char started = 0;
        if (::read(go[0], &started, 1) != 1) ::_exit(1);
        timeval const none{0, 0};
        ::setsockopt(nameServer, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        std::thread(AnswerNames, nameServer).detach();
        uint16_t port = 0;
        int const device = Testing::LoopbackSocket(SOCK_STREAM, port);
        ::listen(device, 4);
        options.connectTimeoutMs = 3000;
        RouterClient client(TransportOf(false), options);
        ForkReport own;
        own.sameName = client.connect(StalledNameNumber(0), port) ? 1 : 0;
        own.ninthName = client.connect("ninth.lookup-answers.test", port) ? 1 : 0;
        bool const sent = ::write(pipeEnds[1], &own, sizeof own) == sizeof own;
        ::_exit(sent ? 0 : 1);
    }
    for (Query const& query : asked) Answer(nameServer, query);
    for (int wait = 0; ThreadCount() > threads && wait < 1000; ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    ::close(pipeEnds[1]);
    if (child > 0 && ::write(go[1], "g", 1) == 1 &&
        ::read(pipeEnds[0], &report, sizeof report) != sizeof report) {
        report = ForkReport{};
    }
    ::close(pipeEnds[0]);
    ::close(go[0]);
    ::close(go[1]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return report;
}

TEST(ForkedWithLookupsInFlight, TheChildLooksNamesUpItself) {
    ForkReport report;
    Isolated const outcome =
        ReportFromIsolatedChild(ConnectInAChildForkedWithLookupsInFlight, report);
    if (outcome == Isolated::kNotPermitted) {
        GTEST_SKIP() << "no network and mount namespaces of its own for this process";
    }
    ASSERT_EQ(outcome, Isolated::kReported);
    // Before: the parent's lookup of that name, which no thread of the child ends, and its full
    // table of lookups.
    EXPECT_EQ(report.sameName, 1);
    EXPECT_EQ(report.ninthName, 1);
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
