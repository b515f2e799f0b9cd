// The VM: pool, tile life cycle, round-robin scheduling, Process modes and budget, caller ids
// and the class-instance registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zaos/ZoDelay.h"
#include "zaos/reptile/ZoReptileGenesis.h"
#include "zaos/reptile/ZoReptileProxy.h"
#include "zaos/reptile/tests/ReptileTestSupport.h"

namespace {

using namespace reptile_test;
using Op = ZoReptile::eOpCode;

TEST(ReptileVmInit, TileCounts) {
    struct Case {
        uint32_t count;
        bool ok;
        uint32_t tiles;
    };
    for (Case const c : {Case{0, true, 0}, Case{1, true, 1}, Case{48, false, 0}, Case{64, true, 64},
                         Case{128, true, 64}}) {
        SCOPED_TRACE(c.count);
        ZoReptile vm;
        ZoReptile::tVMConfiguration config;
        config.tileCount = c.count;
        EXPECT_EQ(vm.Init(config), c.ok);
        EXPECT_EQ(vm.GetConfiguration().tileCount, c.ok ? c.tiles : c.count);
        uint32_t created = 0;
        while (vm.CreateTile(nullptr) != nullptr) ++created;
        EXPECT_EQ(created, c.tiles);
        vm.Exit();
    }
}

TEST(ReptileVmInit, GenesisIsClassZeroInstanceZero) {
    ZoReptile vm;
    ASSERT_NE(vm.GetGenesis(), nullptr);
    EXPECT_EQ(vm.FindClassInstance(0, 0), vm.GetGenesis());
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCMemberHash(4), 235743u);
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCMemberArgc(2), 0);
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCMemberArgc(5), -1);
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCMemberArgc(127), -1);
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCMemberArgc(128), 0);
    EXPECT_STREQ(ZoReptileGenesis::ReptileGetRPCMemberSignature(3),
                 "ZoReptileGenesis::ReturnValue(uint32_t callerId, uint32_t value, "
                 "tReplicativeTile* pTile)");
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCMemberSignature(5), nullptr);
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCProxyHash(true), 227217u);
    EXPECT_EQ(ZoReptileGenesis::ReptileGetRPCProxyHash(false), 1354856u);
}

class ReptileVmTest : public VmTest {};

TEST_F(ReptileVmTest, FreedTileIsTheNextOneHandedOut) {
    tReplicativeTile* t0 = vm.CreateTile(nullptr);
    tReplicativeTile* t1 = vm.CreateTile(nullptr);
    tReplicativeTile* t2 = vm.CreateTile(nullptr);
    ASSERT_TRUE(t0 && t1 && t2);
    EXPECT_EQ(t1->index, 1u);
    EXPECT_TRUE(IsPending(t1));
    vm.DestroyTile(t1);
    EXPECT_TRUE(IsFree(t1));
    EXPECT_EQ(vm.CreateTile(nullptr), t1);
    EXPECT_EQ(vm.CreateTile(nullptr)->index, 3u);
}

TEST_F(ReptileVmTest, CreateTileHandsOutACleanTile) {
    tReplicativeTile* tile = vm.CreateTile(nullptr);
    vm.ForgeData(0, tile, "abcd", 4);
    tile->flags = tReplicativeTile::kReceived | tReplicativeTile::kKeepOpen;
    tile->callerWord1 = 3;
    tile->callerWord2 = 0x1234;
    tile->priority = 9;
    tile->timeSlice = 1000;
    tile->flagWord = 7;
    tile->pc = 2;
    for (uint32_t& r : tile->r) r = 0xAB;
    vm.DestroyTile(tile);

    ASSERT_EQ(vm.CreateTile(nullptr), tile);
    EXPECT_EQ(tile->flags, 0u);
    EXPECT_EQ(tile->callerWord1, 0u);
    EXPECT_EQ(tile->callerWord2, 0u);
    EXPECT_EQ(tile->priority, vm.GetDefaultPriority());
    EXPECT_EQ(tile->timeSlice, 100u);
    EXPECT_EQ(tile->flagWord, 0u);
    EXPECT_EQ(tile->pc, 0u);
    EXPECT_EQ(tile->length, 0u);
    EXPECT_EQ(tile->maxLength, config.maxImageSize);
    for (uint32_t r : tile->r) EXPECT_EQ(r, 0u);
}

// Freeing twice must not free whoever took the tile in between.
TEST_F(ReptileVmTest, DestroyingAFreeTileDoesNothing) {
    tReplicativeTile* tile = vm.CreateTile(nullptr);
    vm.DestroyTile(tile);
    vm.DestroyTile(tile);
    tReplicativeTile* again = vm.CreateTile(nullptr);
    ASSERT_EQ(again, tile);
    EXPECT_TRUE(IsPending(again));
    EXPECT_EQ(vm.CreateTile(nullptr)->index, 1u);
    vm.DestroyTile(nullptr);  // ignored
}

TEST_F(ReptileVmTest, RoundRobinPickStartsAtTheCursor) {
    std::vector<tReplicativeTile*> tiles;
    for (int i = 0; i < 6; ++i) tiles.push_back(vm.CreateTile(nullptr));
    vm.FlagTileExecution(tiles[5]);
    vm.FlagTileExecution(tiles[2]);
    vm.SetCursor(3);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[5]);
    EXPECT_EQ(vm.GetCursor(), 6u);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[2]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[5]);
    vm.FlagTileExecution(tiles[2]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[2]);
    // The last tile of the pool wraps the cursor to 0.
    tReplicativeTile* last = vm.GetTile(63);
    vm.FlagTileExecution(last);
    EXPECT_EQ(vm.ScheduleTile(nullptr), last);
    EXPECT_EQ(vm.GetCursor(), 0u);

    vm.FlagTilePending(tiles[5]);
    EXPECT_TRUE(IsPending(tiles[5]));
    EXPECT_FALSE(IsReady(tiles[5]));
}

// A handler that counts its calls and runs what it is given.
class CountingHandler : public ZiReptileHandler {
public:
    void SetVM(ZoReptile* vm) override { boundVm = vm; }
    void Process(long tick) override {
        ++processCalls;
        lastTick = tick;
    }
    bool ScheduleTile(ZoReptile* vm, tReplicativeTile* tile) override {
        ++scheduled;
        vm->FlagTileExecution(tile);
        return true;
    }
    ZoReptile* boundVm = nullptr;
    int processCalls = 0;
    int scheduled = 0;
    long lastTick = 0;
};

TEST_F(ReptileVmTest, ProcessModes) {
    CountingHandler handler;
    vm.AddReptileHandler(&handler);
    EXPECT_EQ(handler.boundVm, &vm);
    tReplicativeTile* tile = Load(Image().op9(Op::eOpMovl, R(1), 1).ret());
    vm.FlagTileExecution(tile);

    vm.Process(ZoReptile::eProcessNothing);
    vm.Process(ZoReptile::eProcessHandlers);
    EXPECT_EQ(handler.processCalls, 1);
    EXPECT_GT(handler.lastTick, 0);
    EXPECT_TRUE(IsReady(tile)) << "mode 3 runs no tile";

    vm.Process(ZoReptile::eProcessTiles);
    EXPECT_EQ(handler.processCalls, 1) << "mode 2 calls no handler";
    EXPECT_TRUE(IsFree(tile));
    EXPECT_EQ(tile->r[1], 1u);

    vm.Process(ZoReptile::eProcessAll);
    EXPECT_EQ(handler.processCalls, 2);

    // A tile with a handler is scheduled through it.
    tReplicativeTile* routed = vm.CreateTile(&handler);
    EXPECT_EQ(vm.ScheduleTile(routed), nullptr);
    EXPECT_EQ(handler.scheduled, 1);
    EXPECT_TRUE(IsReady(routed));

    vm.RemoveReptileHandler(&handler);
    vm.Process(ZoReptile::eProcessHandlers);
    EXPECT_EQ(handler.processCalls, 2);
}

// Each pass of "loop: cmi log / yield / jmp loop" records which tile ran.
class Log : public ZoReptileProxy {
public:
    explicit Log(ZoReptile* vm) : ZoReptileProxy(900, vm, nullptr) {}
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t,
                                              uint32_t*) override {
        order.push_back(tile->index);
        return 0;
    }
    std::vector<uint32_t> order;
};

Image YieldLoop() {
    return Image().cmi(900, 0, 0, {}).op(Op::eOpYield).jump(Op::eOpJmp, 0);
}

// Within one Process call the two tiles take turns. (Only the first call shows it cleanly: a
// call whose budget ends between a tile's cmi and its yield leaves that tile to yield at once
// in the next call.)
TEST_F(ReptileVmTest, YieldAlternatesWithAnotherReadyTile) {
    vm.Exit();
    config.processingBudgetUs = 200000;  // many turns, however loaded the machine
    ASSERT_TRUE(vm.Init(config));
    Log log(&vm);
    tReplicativeTile* a = Load(YieldLoop());
    tReplicativeTile* b = Load(YieldLoop());
    a->timeSlice = b->timeSlice = 1000000;  // only yield ends a turn
    vm.FlagTileExecution(b);
    vm.FlagTileExecution(a);
    vm.Process(ZoReptile::eProcessTiles);
    ASSERT_GE(log.order.size(), 4u);
    EXPECT_EQ(log.order[0], a->index);
    for (size_t i = 1; i < log.order.size(); ++i) EXPECT_NE(log.order[i], log.order[i - 1]);
    vm.DestroyTile(a);
    vm.DestroyTile(b);
}

TEST_F(ReptileVmTest, AloneAYieldingTileRunsUntilTheBudgetEnds) {
    Log log(&vm);
    tReplicativeTile* a = Load(YieldLoop());
    vm.FlagTileExecution(a);
    auto const start = std::chrono::steady_clock::now();
    vm.Process(ZoReptile::eProcessTiles);
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(log.order.size(), 1u);
    EXPECT_TRUE(IsReady(a));
    EXPECT_GE(took, std::chrono::microseconds(config.processingBudgetUs));
    EXPECT_LT(took, std::chrono::seconds(1));
}

// Two endless tiles with short slices share one long call.
TEST_F(ReptileVmTest, TimeSlicesShareTheBudget) {
    vm.Exit();
    config.processingBudgetUs = 20000;
    ASSERT_TRUE(vm.Init(config));
    Image const loop = Image().op9(Op::eOpAddl, R(1), 1).jump(Op::eOpJmp, 0);
    tReplicativeTile* a = Load(loop);
    tReplicativeTile* b = Load(loop);
    a->timeSlice = b->timeSlice = 50;
    vm.FlagTileExecution(b);
    vm.FlagTileExecution(a);
    // A preempted test process may spend a whole budget in one slice: allow a few calls.
    for (int i = 0; i < 100 && (a->r[1] == 0 || b->r[1] == 0); ++i)
        vm.Process(ZoReptile::eProcessTiles);
    EXPECT_GT(a->r[1], 0u);
    EXPECT_GT(b->r[1], 0u);
}

TEST_F(ReptileVmTest, CallerIdsLiveForTwoRotations) {
    vm.Exit();
    config.callerIdPeriodMs = 0;  // every Process(3) rotates
    ASSERT_TRUE(vm.Init(config));
    uint32_t value = 0;
    EXPECT_FALSE(vm.WaitCallerId(7, 0, value));
    vm.SignalCallerId(7, 42);
    EXPECT_TRUE(vm.WaitCallerId(7, 0, value));
    EXPECT_EQ(value, 42u);
    vm.Process(ZoReptile::eProcessHandlers);
    EXPECT_EQ(vm.GetGeneration(), 1u);
    value = 0;
    EXPECT_TRUE(vm.WaitCallerId(7, 0, value)) << "one rotation later";
    EXPECT_EQ(value, 42u);
    vm.Process(ZoReptile::eProcessHandlers);
    EXPECT_FALSE(vm.WaitCallerId(7, 0, value)) << "gone after the second";
    for (int i = 0; i < 4; ++i) vm.Process(ZoReptile::eProcessHandlers);
    EXPECT_EQ(vm.GetGeneration(), 2u);
    EXPECT_EQ(vm.NewCallerId(), 1u);
    EXPECT_EQ(vm.NewCallerId(), 2u);
}

// A waiter that began several generations before the value arrived still finds it.
TEST_F(ReptileVmTest, WaitingAcrossRotations) {
    vm.Exit();
    config.callerIdPeriodMs = 0;
    ASSERT_TRUE(vm.Init(config));
    std::atomic<bool> found{false};
    uint32_t value = 0;
    std::thread waiter([&] { found = vm.WaitCallerId(9, 5000000, value); });
    for (int i = 0; i < 7; ++i) {
        vm.Process(ZoReptile::eProcessHandlers);
        ZoDelay::SleepMs(2);
    }
    vm.SignalCallerId(9, 99);
    waiter.join();
    EXPECT_TRUE(found);
    EXPECT_EQ(value, 99u);
}

TEST_F(ReptileVmTest, CallerIdTableIsBounded) {
    for (uint32_t id = 1; id <= ZoReptile::kMaxCallerIdsPerGeneration + 10; ++id)
        vm.SignalCallerId(id, id);
    uint32_t value = 0;
    EXPECT_TRUE(vm.WaitCallerId(1, 0, value));
    EXPECT_TRUE(vm.WaitCallerId(ZoReptile::kMaxCallerIdsPerGeneration, 0, value));
    EXPECT_FALSE(vm.WaitCallerId(ZoReptile::kMaxCallerIdsPerGeneration + 1, 0, value));
    vm.SignalCallerId(1, 1000);  // a held id may still be overwritten
    EXPECT_TRUE(vm.WaitCallerId(1, 0, value));
    EXPECT_EQ(value, 1000u);
}

TEST_F(ReptileVmTest, Registry) {
    ZoReptileProxy a(5, &vm, nullptr);
    ZoReptileProxy b(5, &vm, nullptr);
    ZoReptileProxy c(5, &vm, nullptr);
    ZoReptileProxy other(6, &vm, nullptr);
    EXPECT_EQ(a.GetInstanceId(), 0u);
    EXPECT_EQ(c.GetInstanceId(), 2u);
    EXPECT_EQ(other.GetInstanceId(), 0u);
    vm.DeleteClassInstanceId(5, 1);
    {
        ZoReptileProxy d(5, &vm, nullptr);
        EXPECT_EQ(d.GetInstanceId(), 1u) << "lowest free id";
        EXPECT_EQ(vm.FindClassInstance(5, 1), &d);
    }
    EXPECT_EQ(vm.FindClassInstance(5, 1), nullptr) << "a destroyed proxy leaves the registry";

    EXPECT_EQ(c.SetInstanceId(0), -1) << "taken";
    EXPECT_EQ(c.GetInstanceId(), 2u);
    EXPECT_EQ(c.SetInstanceId(2), 2);
    EXPECT_EQ(c.SetInstanceId(40), 40);
    EXPECT_EQ(vm.FindClassInstance(5, 40), &c);
    EXPECT_EQ(vm.FindClassInstance(5, 2), nullptr);
    EXPECT_EQ(c.SetInstanceId(0x10000), -1) << "instances are 16 bits on the wire";
    EXPECT_EQ(vm.UpdateClassInstanceId(&b, 7), ZoReptile::kNoInstance) << "b was deleted";
}

// Several threads create, forge and schedule tiles while Process runs: every tile runs once.
TEST_F(ReptileVmTest, TilesFromManyThreads) {
    struct Counter : ZoReptileProxy {
        explicit Counter(ZoReptile* vm) : ZoReptileProxy(901, vm, nullptr) {}
        uint32_t ReptileProcessCallMemberInstance(tReplicativeTile*, uint32_t,
                                                  uint32_t* words) override {
            sum += words[0];
            ++calls;
            return 0;
        }
        uint64_t sum = 0;
        int calls = 0;
    } counter(&vm);
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop) vm.Process(ZoReptile::eProcessAll);
    });
    constexpr int kThreads = 4, kTilesEach = 300;
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t) {
        makers.emplace_back([&, t] {
            for (int i = 0; i < kTilesEach; ++i) {
                tReplicativeTile* tile = nullptr;
                while ((tile = vm.CreateTile(nullptr)) == nullptr) std::this_thread::yield();
                Image program;
                program.op(Op::eOpYield).cmi(901, 0, 0, {static_cast<uint32_t>(t + 1)}).ret();
                vm.ForgeData(0, tile, program.bytes.data(), program.size());
                vm.ScheduleTile(tile);
            }
        });
    }
    for (auto& m : makers) m.join();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (vm.GetReadyMask() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    runner.join();
    EXPECT_EQ(counter.calls, kThreads * kTilesEach);
    EXPECT_EQ(counter.sum, uint64_t{kTilesEach} * (1 + 2 + 3 + 4));
}

}  // namespace
