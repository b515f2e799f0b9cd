// reptile_client: calls the members of a reptile_server's self-test object and prints each result.
//
//   reptile_client [--tcp | --udp] [--port PORT] [--host ADDR] [STEP...]
//
// Steps, run in order (synchronous calls; each prints "<call> = <result> errno <n> (<ms> ms)",
// followed by " failed: <reason>" when the call failed, errno not 0):
//   ping TICK               fnc1 (words 1..11)          fnc2 BITS U8 U16 (float given as bits)
//   stream LENGTH OFFSET    console VALUE               refresh (then prints fields 2 and 5)
//   create NAME             create-raw NAME (no terminating 0)   create-empty
//   write TEXT              close
//   wait                    prints "waiting" and reads one line from standard input
// Without steps it runs "ping 0 fnc1 fnc2 0x3FC00000 7 300 stream 1000 0 refresh".
// Numbers are whole, in decimal, 0x hexadecimal or 0 octal, without a sign, and within their
// parameter: 32 bits, U8 8 bits, U16 16 bits, a stream LENGTH that fits a tile's image (128 KiB)
// behind the call's code: at most 130996. A call must also fit one frame of the network handler
// (2048 bytes): a longer one (a stream above 1967 bytes, a write of a text above 1971) fails at
// once with errno 90 (EMSGSIZE), and the server never sees it. A call that cannot be sent (the
// TCP connection lost) fails at once with errno 107 (ENOTCONN); one the server does not answer
// fails after 1 s with errno 110 (ETIMEDOUT).
// --help prints the usage at once (exit status 0). An unknown option or step, a step missing its
// arguments, or a bad number is refused with a message naming it and the usage on standard error
// before any connection is tried (2). A TCP client connects about two seconds after it starts; it
// exits 1 when no connection comes within 10 s, else 0.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "examples/reptile_selftest/ReptileNode.h"
#include "zaos/ZoString.h"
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

// Runs one synchronous call and prints its result, errno and duration.
void Report(std::string const& call, std::function<uint32_t()> const& run, bool hex = false) {
    auto const start = std::chrono::steady_clock::now();
    errno = 0;
    uint32_t const result = run();
    int const error = errno;
    long const ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    std::printf(hex ? "%s = 0x%08X errno %d (%ld ms)%s%s\n" : "%s = %u errno %d (%ld ms)%s%s\n",
                call.c_str(), result, error, ms, error != 0 ? " failed: " : "",
                error != 0 ? std::strerror(error) : "");
}

ReptileStream StreamOf(std::vector<uint8_t>& bytes) {
    return ReptileStream{bytes.data(), static_cast<uint32_t>(bytes.size())};
}

// A step's own arguments, as many as it takes: each as written and, for a number, its value.
struct Arguments {
    std::vector<std::string> text;
    std::vector<uint32_t> number;
};

// The steps, each a synchronous call on the server's self-test object.
class Steps {
public:
    Steps(ZoReptileTest& test, ReptileNode& node) : m_Test(test), m_Node(node) {}

    void Ping(Arguments const& a) {
        uint32_t const tick = a.number[0];
        Report("Ping(" + std::to_string(tick) + ")",
               [&] { return m_Test.Ping<kSync>(tick, nullptr); });
    }
    void Fnc1(Arguments const&) {
        Report("TestFnc1",
               [&] { return m_Test.TestFnc1<kSync>(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, nullptr); });
    }
    void Fnc2(Arguments const& a) {
        uint32_t const bits = a.number[0];
        float value;
        std::memcpy(&value, &bits, sizeof value);
        auto const p1 = static_cast<uint8_t>(a.number[1]);  // checked to fit when planned
        auto const p2 = static_cast<uint16_t>(a.number[2]);
        Report(
            "TestFnc2", [&] { return m_Test.TestFnc2<kSync>(value, p1, p2, nullptr); }, true);
    }
    void Stream(Arguments const& a) {
        std::vector<uint8_t> bytes(a.number[0]);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 31 + 7);
        uint32_t const offset = a.number[1];
        ReptileStream stream = StreamOf(bytes);
        Report("TestStream(" + std::to_string(bytes.size()) + ")",
               [&] { return m_Test.TestStream<kSync>(stream, offset, nullptr); });
    }
    void Console(Arguments const& a) {
        uint32_t const value = a.number[0];
        Report("ConsoleWrite", [&] { return m_Test.ConsoleWrite<kSync>(value, nullptr); });
    }
    void Create(Arguments const& a) { CreateFile(a.text[0], true); }
    void CreateRaw(Arguments const& a) { CreateFile(a.text[0], false); }
    void CreateEmpty(Arguments const&) { CreateFile("", false); }
    void Write(Arguments const& a) {
        std::vector<uint8_t> bytes(a.text[0].begin(), a.text[0].end());
        ReptileStream stream = StreamOf(bytes);
        Report("WriteRemoteFile", [&] { return m_Test.WriteRemoteFile<kSync>(stream, nullptr); });
    }
    void Close(Arguments const&) {
        Report("CloseRemoteFile", [&] { return m_Test.CloseRemoteFile<kSync>(nullptr); });
    }
    // The server's modified fields arrive as a tile of their own, which may run just after the
    // reply: wait a little for them. The VM's thread writes them: they are read between its steps.
    void Refresh(Arguments const&) {
        auto& fields = m_Test.Fields();
        Report("RefreshFields", [&] { return m_Test.RefreshFields<kSync>(nullptr); });
        uint64_t field2 = 0, field5 = 0;
        for (int waited = 0; waited < 1000; waited += 10) {
            {
                auto const hold = m_Node.HoldLoop();
                field2 = fields.Field(2).value;
                field5 = fields.Field(5).value;
            }
            if (field5 != 0) break;
            ZoDelay::SleepMs(10);
        }
        std::printf("fields 2=0x%08llX 5=0x%016llX\n", static_cast<unsigned long long>(field2),
                    static_cast<unsigned long long>(field5));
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
    ReptileNode& m_Node;
};

// One argument of a step: its name in the usage and, for a number, the largest value its
// parameter takes (kText: a text, taken as it is).
struct tArgument {
    char const* name;
    uint64_t max;
};
constexpr uint64_t kText = 0;
constexpr uint64_t kBits8 = UINT8_MAX;
constexpr uint64_t kBits16 = UINT16_MAX;
constexpr uint64_t kBits32 = UINT32_MAX;
// The longest stream: what the code of a TestStream call (one word, synchronous) leaves of a
// tile's image. A longer one can never travel, and the call would fail.
uint64_t const kStreamLength = ZoReptileProxy::StreamRoom(
    ZoReptile::tVMConfiguration{}.maxImageSize, 1, ZoReptileProxy::eOriginSync);

// Every step: its name, the arguments that follow it, and what runs it. The command line is
// checked against this table before anything connects, and run from it afterwards.
struct tStep {
    char const* name;
    std::vector<tArgument> arguments;
    void (Steps::*run)(Arguments const&);
};
tStep const kSteps[] = {
    {"ping", {{"TICK", kBits32}}, &Steps::Ping},
    {"fnc1", {}, &Steps::Fnc1},
    {"fnc2", {{"BITS", kBits32}, {"U8", kBits8}, {"U16", kBits16}}, &Steps::Fnc2},
    {"stream", {{"LENGTH", kStreamLength}, {"OFFSET", kBits32}}, &Steps::Stream},
    {"console", {{"VALUE", kBits32}}, &Steps::Console},
    {"refresh", {}, &Steps::Refresh},
    {"create", {{"NAME", kText}}, &Steps::Create},
    {"create-raw", {{"NAME", kText}}, &Steps::CreateRaw},
    {"create-empty", {}, &Steps::CreateEmpty},
    {"write", {{"TEXT", kText}}, &Steps::Write},
    {"close", {}, &Steps::Close},
    {"wait", {}, &Steps::Wait},
};

struct tPlannedStep {
    tStep const* step;
    Arguments arguments;
};

// Reads one argument of a step into `arguments`; false with a message naming the step and the
// argument for a number that is not whole or out of its parameter's range.
bool ReadArgument(tStep const& step, tArgument const& argument, std::string const& text,
                  Arguments& arguments) {
    arguments.text.push_back(text);
    uint64_t value = 0;
    if (argument.max != kText && !zaos::ParseUnsigned(text.c_str(), argument.max, value, 0)) {
        std::fprintf(stderr, "reptile_client: %s %s: %s is not a whole number from 0 to %llu\n",
                     step.name, argument.name, text.c_str(),
                     static_cast<unsigned long long>(argument.max));
        return false;
    }
    arguments.number.push_back(static_cast<uint32_t>(value));
    return true;
}

// Reads the steps off the command line; false with a message and the usage on standard error
// for an unknown option or step, a step missing arguments, or a bad number.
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
        size_t const count = step->arguments.size();
        if (args.size() - i - 1 < count) {
            std::fprintf(stderr, "reptile_client: %s takes %zu argument%s\n%s", step->name, count,
                         count == 1 ? "" : "s", kUsage);
            return false;
        }
        Arguments arguments;
        for (size_t k = 0; k < count; ++k) {
            if (!ReadArgument(*step, step->arguments[k], args[i + 1 + k], arguments)) {
                std::fprintf(stderr, "%s", kUsage);
                return false;
            }
        }
        plan.push_back({step, arguments});
        i += count + 1;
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

    Steps steps(test, node);
    for (tPlannedStep const& planned : plan) (steps.*planned.step->run)(planned.arguments);
    node.Stop();
    return 0;
}
