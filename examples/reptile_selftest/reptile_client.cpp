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
// --help prints the usage at once (exit status 0). An unknown option or step, or a step missing
// its arguments, is refused with the usage before any connection is tried (2). A TCP client
// connects about two seconds after it starts; it exits 1 when no connection comes within 10 s,
// else 0.
#include <cerrno>
#include <chrono>
#include <cstddef>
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

uint32_t Number(std::string const& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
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

using Arguments = std::vector<std::string>;  // a step's own arguments, as many as it takes

// The steps, each a synchronous call on the server's self-test object.
class Steps {
public:
    explicit Steps(ZoReptileTest& test) : m_Test(test) {}

    void Ping(Arguments const& a) {
        uint32_t const tick = Number(a[0]);
        Report("Ping(" + std::to_string(tick) + ")",
               [&] { return m_Test.Ping<kSync>(tick, nullptr); });
    }
    void Fnc1(Arguments const&) {
        Report("TestFnc1",
               [&] { return m_Test.TestFnc1<kSync>(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, nullptr); });
    }
    void Fnc2(Arguments const& a) {
        uint32_t const bits = Number(a[0]);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        auto const p1 = static_cast<uint8_t>(Number(a[1]));
        auto const p2 = static_cast<uint16_t>(Number(a[2]));
        Report(
            "TestFnc2", [&] { return m_Test.TestFnc2<kSync>(value, p1, p2, nullptr); }, true);
    }
    void Stream(Arguments const& a) {
        std::vector<uint8_t> bytes(Number(a[0]));
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 31 + 7);
        uint32_t const offset = Number(a[1]);
        ReptileStream stream = StreamOf(bytes);
        Report("TestStream(" + std::to_string(bytes.size()) + ")",
               [&] { return m_Test.TestStream<kSync>(stream, offset, nullptr); });
    }
    void Console(Arguments const& a) {
        uint32_t const value = Number(a[0]);
        Report("ConsoleWrite", [&] { return m_Test.ConsoleWrite<kSync>(value, nullptr); });
    }
    void Create(Arguments const& a) { CreateFile(a[0], true); }
    void CreateRaw(Arguments const& a) { CreateFile(a[0], false); }
    void CreateEmpty(Arguments const&) { CreateFile("", false); }
    void Write(Arguments const& a) {
        std::vector<uint8_t> bytes(a[0].begin(), a[0].end());
        ReptileStream stream = StreamOf(bytes);
        Report("WriteRemoteFile", [&] { return m_Test.WriteRemoteFile<kSync>(stream, nullptr); });
    }
    void Close(Arguments const&) {
        Report("CloseRemoteFile", [&] { return m_Test.CloseRemoteFile<kSync>(nullptr); });
    }
    // The server's modified fields arrive as a tile of their own, which may run just after the
    // reply: wait a little for them.
    void Refresh(Arguments const&) {
        auto& fields = m_Test.Fields();
        Report("RefreshFields", [&] { return m_Test.RefreshFields<kSync>(nullptr); });
        for (int waited = 0; waited < 1000 && fields.Field(5).value == 0; waited += 10) {
            ZoDelay::SleepMs(10);
        }
        std::printf("fields 2=0x%08llX 5=0x%016llX\n",
                    static_cast<unsigned long long>(fields.Field(2).value),
                    static_cast<unsigned long long>(fields.Field(5).value));
    }
    void Wait(Arguments const&) {
        std::printf("waiting\n");
        std::string line;
        std::getline(std::cin, line);
    }

private:
    // The name is sent with its terminating 0 when terminated, else as its bare bytes.
    void CreateFile(std::string const& name, bool terminated) {
        std::vector<uint8_t> bytes(name.begin(), name.end());
        if (terminated) bytes.push_back(0);
        ReptileStream stream = StreamOf(bytes);
        Report("CreateRemoteFile(" + name + ")",
               [&] { return m_Test.CreateRemoteFile<kSync>(stream, nullptr); });
    }

    ZoReptileTest& m_Test;
};

// Every step: its name, the number of arguments that follow it, and what runs it. The command
// line is checked against this table before anything connects, and run from it afterwards.
struct tStep {
    char const* name;
    size_t arguments;
    void (Steps::*run)(Arguments const&);
};
constexpr tStep kSteps[] = {
    {"ping", 1, &Steps::Ping},
    {"fnc1", 0, &Steps::Fnc1},
    {"fnc2", 3, &Steps::Fnc2},
    {"stream", 2, &Steps::Stream},
    {"console", 1, &Steps::Console},
    {"refresh", 0, &Steps::Refresh},
    {"create", 1, &Steps::Create},
    {"create-raw", 1, &Steps::CreateRaw},
    {"create-empty", 0, &Steps::CreateEmpty},
    {"write", 1, &Steps::Write},
    {"close", 0, &Steps::Close},
    {"wait", 0, &Steps::Wait},
};

struct tPlannedStep {
    tStep const* step;
    Arguments arguments;
};

// Reads the steps off the command line; false with a message and the usage on standard error
// for an unknown option or step, or a step missing arguments.
bool PlanSteps(std::vector<std::string> const& args, std::vector<tPlannedStep>& plan) {
    for (size_t i = 0; i < args.size();) {
        tStep const* step = nullptr;
        for (tStep const& known : kSteps) {
            if (args[i] == known.name) step = &known;
        }
        if (step == nullptr) {
            bool const option = args[i].rfind('-', 0) == 0;
            std::fprintf(stderr, "reptile_client: unknown %s %s\n%s", option ? "option" : "step",
                         args[i].c_str(), kUsage);
            return false;
        }
        if (args.size() - i - 1 < step->arguments) {
            std::fprintf(stderr, "reptile_client: %s takes %zu argument%s\n%s", step->name,
                         step->arguments, step->arguments == 1 ? "" : "s", kUsage);
            return false;
        }
        auto const first = args.begin() + static_cast<std::ptrdiff_t>(i + 1);
        plan.push_back(
            {step, Arguments(first, first + static_cast<std::ptrdiff_t>(step->arguments))});
        i += step->arguments + 1;
    }
    return true;
}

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
    std::vector<tPlannedStep> plan;
    if (!PlanSteps(args, plan)) return 2;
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
    for (tPlannedStep const& planned : plan) (steps.*planned.step->run)(planned.arguments);
    node.Stop();
    return 0;
}
