// The Reptile VM's interpreter beside embedded Lua 5.4 on a tight counting loop.
//
// Ours: the tile "loop: addl r0, 1 / jmp loop" (two instructions per pass) runs for one
// Process budget per benchmark iteration; the passes are counted in r0.
// Reference: Lua's cheapest loop, "for i = 1, n do r0 = r0 + 1 end" (also two instructions per
// pass: ADDI and FORLOOP). After the run a table prints nanoseconds per pass and the ratio
// (ours / Lua, below 1 means ours is faster). Without liblua5.4-dev only ours runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "zaos/reptile/ZoReptile.h"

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto const ours = reporter.rates.find("addl-jmp loop/ours");
    auto const lua = reporter.rates.find("addl-jmp loop/lua");
    if (ours == reporter.rates.end() || ours->second <= 0) return 0;
    double const oursNs = 1e9 / ours->second;
    std::printf("\n%-16s %12s %12s %8s\n", "case", "ours ns", "lua ns", "ratio");
    if (lua == reporter.rates.end() || lua->second <= 0) {
        std::printf("%-16s %12.2f %12s %8s\n", "loop pass", oursNs, "n/a", "n/a");
    } else {
        double const luaNs = 1e9 / lua->second;
        std::printf("%-16s %12.2f %12.2f %8.2f\n", "loop pass", oursNs, luaNs, oursNs / luaNs);
    }
    return 0;
}
