// reptile_client: calls the members of a reptile_server's self-test object and prints each result.
//
//   reptile_client [--tcp | --udp] [--port PORT] [--host ADDR] [STEP...]
//
// Steps, run in order (synchronous calls; each prints "<call> = <result> errno <n> (<ms> ms)"):
//   ping TICK               fnc1 (words 1..11)          fnc2 BITS U8 U16 (float given as bits)
//   stream LENGTH OFFSET    console VALUE               refresh (then prints fields 2 and 5)
//   create NAME             create-raw NAME (no terminating 0)   create-empty
//   write TEXT              close
//   wait                    prints "waiting" and reads one line from standard input
// Without steps it runs "ping 0 fnc1 fnc2 0x3FC00000 7 300 stream 1000 0 refresh".
// --help prints the usage at once (exit status 0). An unknown option or step is refused with the
// usage before any connection is tried (2). A TCP client connects about two seconds after it
// starts; it exits 1 when no connection comes within 10 s, else 0.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "examples/reptile_selftest/ReptileNode.h"
#include "zaos/os/ZoDelay.h"
#include "zaos/reptile/ZoReptileTest.h"

namespace {

using Origin = ZoReptileProxy::eProxyOrigin;
constexpr Origin kSync = ZoReptileProxy::eOriginSync;
constexpr int kConnectWaitMs = 10000;

char const kUsage[] =
    "usage: reptile_client [--tcp | --udp] [--port PORT] [--host ADDR] [STEP...]\n"
    "steps: ping TICK | fnc1 | fnc2 BITS U8 U16 | stream LENGTH OFFSET | console VALUE |\n"
    "       refresh | create NAME | create-raw NAME | create-empty | write TEXT | close | wait\n";

// Every step with the number of arguments that follow it.
struct tStep {
    char const* name;
    size_t arguments;
};
constexpr tStep kSteps[] = {
    {"ping", 1},         {"fnc1", 0},    {"fnc2", 3},   {"stream", 2},
    {"console", 1},      {"refresh", 0}, {"create", 1}, {"create-raw", 1},
    {"create-empty", 0}, {"write", 1},   {"close", 0},  {"wait", 0},
};

// The step's argument count, or -1 for an unknown step.
int ArgumentsOf(std::string const& step) {
    for (tStep const& known : kSteps) {
        if (step == known.name) return static_cast<int>(known.arguments);
    }
    return -1;
}

// Checks every step name before anything runs; false with a message and the usage on standard
// error for the first unknown one.
bool CheckSteps(std::vector<std::string> const& args) {
    for (size_t i = 0; i < args.size(); i += static_cast<size_t>(ArgumentsOf(args[i])) + 1) {
        if (ArgumentsOf(args[i]) < 0) {
            bool const option = args[i].rfind('-', 0) == 0;
            std::fprintf(stderr, "reptile_client: unknown %s %s\n%s", option ? "option" : "step",
                         args[i].c_str(), kUsage);
            return false;
        }
    }
    return true;
}

uint32_t Number(char const* text) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

// Runs one synchronous call and prints its result, errno and duration.
void Report(std::string const& call, std::function<uint32_t()> const& run, bool hex = false) {
    auto const start = std::chrono::steady_clock::now();
    errno = 0;
    uint32_t const result = run();
    int const error = errno;
    long const ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    std::printf(hex ? "%s = 0x%08X errno %d (%ld ms)\n" : "%s = %u errno %d (%ld ms)\n",
                call.c_str(), result, error, ms);
}

ReptileStream StreamOf(std::vector<uint8_t>& bytes) {
    return ReptileStream{bytes.data(), static_cast<uint32_t>(bytes.size())};
}

class Steps {
public:
    explicit Steps(ZoReptileTest& test) : m_Test(test) {}

    // Runs the step at args[i] (a known one; see CheckSteps); a missing argument reads as 0.
    void Run(std::vector<std::string> const& args, size_t i) {
        std::string const& step = args[i];
        auto arg = [&](size_t k) { return i + k < args.size() ? args[i + k].c_str() : "0"; };
        if (step == "ping") {
            uint32_t const tick = Number(arg(1));
            Report("Ping(" + std::to_string(tick) + ")",
                   [&] { return m_Test.Ping<kSync>(tick, nullptr); });
            return;
        }
        if (step == "fnc1") {
            Report("TestFnc1", [&] {
                return m_Test.TestFnc1<kSync>(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, nullptr);
            });
            return;
        }
        if (step == "fnc2") {
            uint32_t const bits = Number(arg(1));
            float value;
            std::memcpy(&value, &bits, sizeof value);
            auto const p1 = static_cast<uint8_t>(Number(arg(2)));
            auto const p2 = static_cast<uint16_t>(Number(arg(3)));
            Report(
                "TestFnc2", [&] { return m_Test.TestFnc2<kSync>(value, p1, p2, nullptr); }, true);
            return;
        }
        if (step == "stream") {
            std::vector<uint8_t> bytes(Number(arg(1)));
            for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 31 + 7);
            uint32_t const offset = Number(arg(2));
            ReptileStream stream = StreamOf(bytes);
            Report("TestStream(" + std::to_string(bytes.size()) + ")",
                   [&] { return m_Test.TestStream<kSync>(stream, offset, nullptr); });
            return;
        }
        if (step == "console") {
            uint32_t const value = Number(arg(1));
            Report("ConsoleWrite", [&] { return m_Test.ConsoleWrite<kSync>(value, nullptr); });
            return;
        }
        if (step == "create" || step == "create-raw" || step == "create-empty") {
            bool const empty = step == "create-empty";
            std::string const name = empty ? "" : arg(1);
            std::vector<uint8_t> bytes(name.begin(), name.end());
            if (step == "create") bytes.push_back(0);
            ReptileStream stream = StreamOf(bytes);
            Report("CreateRemoteFile(" + name + ")",
                   [&] { return m_Test.CreateRemoteFile<kSync>(stream, nullptr); });
            return;
        }
        if (step == "write") {
            std::string const text = arg(1);
            std::vector<uint8_t> bytes(text.begin(), text.end());
            ReptileStream stream = StreamOf(bytes);
            Report("WriteRemoteFile",
                   [&] { return m_Test.WriteRemoteFile<kSync>(stream, nullptr); });
            return;
        }
        if (step == "close") {
            Report("CloseRemoteFile", [&] { return m_Test.CloseRemoteFile<kSync>(nullptr); });
            return;
        }
        if (step == "refresh") {
            Refresh();
            return;
        }
        if (step == "wait") {
            std::printf("waiting\n");
            std::string line;
            std::getline(std::cin, line);
        }
    }

private:
    // The server's modified fields arrive as a tile of their own, which may run just after the
    // reply: wait a little for them.
    void Refresh() {
        auto& fields = m_Test.Fields();
        Report("RefreshFields", [&] { return m_Test.RefreshFields<kSync>(nullptr); });
        for (int waited = 0; waited < 1000 && fields.Field(5).value == 0; waited += 10) {
            ZoDelay::SleepMs(10);
        }
        std::printf("fields 2=0x%08llX 5=0x%016llX\n",
                    static_cast<unsigned long long>(fields.Field(2).value),
                    static_cast<unsigned long long>(fields.Field(5).value));
    }

    ZoReptileTest& m_Test;
};

}  // namespace

int main(int argc, char** argv) {
    ReptileNodeOptions options;
    int next = 1;
    bool const parsed = ParseReptileNodeOptions(argc, argv, &next, options);
    if (options.help) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (!parsed) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::vector<std::string> args(argv + next, argv + argc);
    if (args.empty()) {
        args = {"ping", "0",      "fnc1", "fnc2", "0x3FC00000", "7",
                "300",  "stream", "1000", "0",    "refresh"};
    }
    if (!CheckSteps(args)) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    ReptileNode node;
    if (!node.Start(options)) return 1;
    ZoReptileTest test(&node.Vm());
    test.SetDefaultHandler(&node.Handler());
    test.Fields().SetDefaultHandler(&node.Handler());
    node.RunInBackground();
    if (!node.WaitConnected(kConnectWaitMs)) {
        node.Stop();
        std::fprintf(stderr, "reptile_client: no connection to %s:%u\n", options.address.c_str(),
                     options.port);
        return 1;
    }
    std::printf("reptile_client connected to %s:%u (%s)\n", options.address.c_str(), options.port,
                options.protocol == ZoSocket::TCP ? "tcp" : "udp");

    Steps steps(test);
    for (size_t i = 0; i < args.size(); i += static_cast<size_t>(ArgumentsOf(args[i])) + 1) {
        steps.Run(args, i);
    }
    node.Stop();
    return 0;
}
