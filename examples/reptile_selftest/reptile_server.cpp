// reptile_server: serves the Reptile self-test class until SIGINT/SIGTERM.
//
//   reptile_server [--tcp | --udp] [--port PORT] [--bind ADDR]
//
// --help prints that usage (exit status 0); another argument is refused with it (2).
// Binds 127.0.0.1:8241 by default (port 0: any free port) and prints "reptile_server listening on
// ADDR:PORT (tcp|udp)". Remote files are created in the working folder. Its hooks print what
// arrived, one line each ("TestFnc1 ...", "TestFnc2 ...", "TestStream ...", "ConsoleWrite ...",
// "RefreshFields"); its fields 2 and 5 start modified, so the first RefreshFields call sends them
// to the caller.
// Security: a peer can make this program run any registered member, create and append files in
// its working folder and keep tiles busy; there is no authentication. Keep it on loopback or a
// trusted network. The defaults bound what one connection (UDP: one address) can take (idle
// connections give way, tiles per peer and their life, frames per received tile, files and bytes
// written; see the README); several connections, which one host can open, can still take every
// slot and every tile.
#include <csignal>
#include <cstdio>

#include "examples/reptile_selftest/ReptileNode.h"
#include "zaos/reptile/ZoReptileTest.h"

namespace {

char const kUsage[] = "usage: reptile_server [--tcp | --udp] [--port PORT] [--bind ADDR]\n";

volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int) {
    stopSignal = 1;
}

// FNV-1a over the bytes: a short digest to print for a stream.
uint32_t Digest(uint8_t const* data, uint32_t length) {
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

class ServedSelfTest : public ZoReptileTest {
public:
    using ZoReptileTest::ZoReptileTest;

    void CB_RefreshFields(tReplicativeTile*) override { std::printf("RefreshFields\n"); }
    void CB_TestFnc1(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                     uint32_t p6, uint32_t p7, uint32_t p8, uint32_t p9, uint32_t p10,
                     tReplicativeTile*) override {
        std::printf("TestFnc1 %u %u %u %u %u %u %u %u %u %u %u\n", p0, p1, p2, p3, p4, p5, p6, p7,
                    p8, p9, p10);
    }
    // Returns the float's bits, so that the caller sees exactly what arrived.
    uint32_t CB_TestFnc2(float p0, uint8_t p1, uint16_t p2, tReplicativeTile*) override {
        uint32_t const bits = FloatWord(p0);
        std::printf("TestFnc2 0x%08X %u %u\n", bits, unsigned{p1}, unsigned{p2});
        return bits;
    }
    void CB_TestStream(ReptileStream stream, uint32_t offset) override {
        std::printf("TestStream %u %u 0x%08X\n", offset, stream.length,
                    Digest(stream.data, stream.length));
    }
    void CB_ConsoleWrite(uint32_t value) override { std::printf("ConsoleWrite %u\n", value); }
};

}  // namespace

int main(int argc, char** argv) {
    ReptileNodeOptions options;
    options.isServer = true;
    int next = 1;
    bool const parsed = ParseReptileNodeOptions(argc, argv, &next, options);
    if (options.help || !parsed || next != argc) {
        std::fprintf(options.help ? stdout : stderr, "%s", kUsage);
        return options.help ? 0 : 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ReptileNode node;
    if (!node.Start(options)) return 1;
    ServedSelfTest served(&node.Vm());
    served.Fields().SetField(2, 0x22222222u);
    served.Fields().SetField(5, 0x5555555544444444ull);
    std::printf("reptile_server listening on %s:%u (%s)\n", options.address.c_str(),
                unsigned{node.LocalPort()}, options.protocol == ZoSocket::TCP ? "tcp" : "udp");
    while (stopSignal == 0) node.Step();
    std::printf("reptile_server stopped\n");
    return 0;
}
