// The Reptile VM's interpreter beside embedded Lua 5.4 on a tight counting loop, and the network
// handler's receive pass with and without silent peers.
//
// Ours: the tile "loop: addl r0, 1 / jmp loop" (two instructions per pass) runs for one
// Process budget per benchmark iteration; the passes are counted in r0.
// Reference: Lua's cheapest loop, "for i = 1, n do r0 = r0 + 1 end" (also two instructions per
// pass: ADDI and FORLOOP). After the run a table prints nanoseconds per pass and the ratio
// (ours / Lua, below 1 means ours is faster). Without liblua5.4-dev only ours runs.
// Receive pass: a TCP server handler on loopback with no client, and with 8 clients that send
// nothing (connecting them takes about 4 s: the handler accepts one client per 500 ms). The table
// prints both and their ratio; a pass that waits on each connection in turn would cost 8 waits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zaos/reptile/ZoReptile.h"
#include "zaos/reptile/ZoReptileNetworkHandler.h"

#ifdef ZAOS_HAVE_LUA
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {

constexpr uint64_t kBudgetUs = 20000;

void ReptileLoop(benchmark::State& state) {
    ZoReptile vm;
    ZoReptile::tVMConfiguration config;
    config.processingBudgetUs = kBudgetUs;
    vm.Init(config);
    tReplicativeTile* tile = vm.CreateTile(nullptr);
    zaos::string text("loop: addl r0, 1\njmp loop");
    vm.ILAssemble(text, tile);
    tile->timeSlice = kBudgetUs;
    vm.FlagTileExecution(tile);
    int64_t passes = 0;
    for (auto _ : state) {
        uint32_t const before = tile->r[0];
        vm.Process(ZoReptile::eProcessTiles);
        passes += static_cast<uint32_t>(tile->r[0] - before);
    }
    state.SetItemsProcessed(passes);
    vm.Exit();
}

#ifdef ZAOS_HAVE_LUA
constexpr lua_Integer kLuaPasses = 1000000;

void LuaLoop(benchmark::State& state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_dostring(L,
                  "function count(n) local r0 = 0 for i = 1, n do r0 = r0 + 1 end return r0 end");
    int64_t passes = 0;
    for (auto _ : state) {
        lua_getglobal(L, "count");
        lua_pushinteger(L, kLuaPasses);
        lua_call(L, 1, 1);
        passes += lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(passes);
    lua_close(L);
}
#endif

// A TCP server handler on loopback holding `peers` connected clients that never send.
class SilentPeers {
public:
    explicit SilentPeers(uint32_t peers) {
        ZoReptileNetworkHandler::tConfiguration config;
        config.isServer = true;
        config.localAddress = 0x7F000001;
        config.localPort = 0;
        config.slotCount = peers + 1;
        if (!handler.Init(config)) return;
        ZoSocket::tNetAddr server{};
        server.ipv4 = config.localAddress;
        server.port = handler.LocalPort();
        for (uint32_t slot = 1; slot <= peers; ++slot) {
            clients.push_back(std::make_unique<ZoSocket>());
            if (!clients.back()->Create(ZoSocket::TCP, true, false, 0, 0, 4) ||
                !clients.back()->Connect(server))
                return;
            auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!handler.IsConnected(slot) && std::chrono::steady_clock::now() < end) {
                handler.ManageTCPConnections(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!handler.IsConnected(slot)) return;
        }
        ready = true;
    }

    ZoReptileNetworkHandler handler;
    std::vector<std::unique_ptr<ZoSocket>> clients;
    bool ready = false;
};

void ReceivePass(benchmark::State& state) {
    static std::map<int64_t, std::unique_ptr<SilentPeers>> rigs;  // built once per peer count
    std::unique_ptr<SilentPeers>& rig = rigs[state.range(0)];
    if (rig == nullptr) rig = std::make_unique<SilentPeers>(static_cast<uint32_t>(state.range(0)));
    if (!rig->ready) {
        state.SkipWithError("the silent peers could not connect");
        return;
    }
    for (auto _ : state) rig->handler.ManageRX(0);
    state.SetItemsProcessed(state.iterations());
}

// Keeps the passes per second of every run.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& run : runs) {
            auto const found = run.counters.find("items_per_second");
            if (found != run.counters.end()) rates[run.benchmark_name()] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("addl-jmp loop/ours", ReptileLoop)->Unit(benchmark::kMillisecond);
#ifdef ZAOS_HAVE_LUA
    benchmark::RegisterBenchmark("addl-jmp loop/lua", LuaLoop)->Unit(benchmark::kMillisecond);
#endif
    // Wall time: a pass that waits costs the VM's budget while using no CPU.
    benchmark::RegisterBenchmark("receive pass/0 silent peers", ReceivePass)->Arg(0)->UseRealTime();
    benchmark::RegisterBenchmark("receive pass/8 silent peers", ReceivePass)->Arg(8)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto const nsOf = [&](char const* name) {
        auto const found = reporter.rates.find(name);
        return found == reporter.rates.end() || found->second <= 0 ? 0.0 : 1e9 / found->second;
    };
    double const oursNs = nsOf("addl-jmp loop/ours");
    double const luaNs = nsOf("addl-jmp loop/lua");
    if (oursNs > 0) {
        std::printf("\n%-16s %12s %12s %8s\n", "case", "ours ns", "lua ns", "ratio");
        if (luaNs <= 0) {
            std::printf("%-16s %12.2f %12s %8s\n", "loop pass", oursNs, "n/a", "n/a");
        } else {
            std::printf("%-16s %12.2f %12.2f %8.2f\n", "loop pass", oursNs, luaNs, oursNs / luaNs);
        }
    }
    // Benchmark names carry the argument and the time used.
    double const aloneNs = nsOf("receive pass/0 silent peers/0/real_time");
    double const crowdedNs = nsOf("receive pass/8 silent peers/8/real_time");
    if (aloneNs > 0 && crowdedNs > 0) {
        std::printf("\n%-16s %12s %12s %8s\n", "case", "0 peers ns", "8 peers ns", "ratio");
        std::printf("%-16s %12.1f %12.1f %8.2f\n", "receive pass", aloneNs, crowdedNs,
                    crowdedNs / aloneNs);
    }
    return 0;
}
