// The VM: pool, tile life cycle, round-robin scheduling, Process modes and budget, caller ids,
// the class-instance registry, and the bounds on tiles from peers (lineages).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zaos/os/ZoDelay.h"
#include "zaos/reptile/ZoReptileGenesis.h"
#include "zaos/reptile/ZoReptileNetworkHandler.h"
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

// Ready tiles take turns in the order they became ready; a tile flagged again while ready keeps
// its place, and a tile picked goes behind the others.
TEST_F(ReptileVmTest, ReadyTilesTakeTurnsInTheOrderTheyBecameReady) {
    std::vector<tReplicativeTile*> tiles;
    for (int i = 0; i < 6; ++i) tiles.push_back(vm.CreateTile(nullptr));
    vm.FlagTileExecution(tiles[5]);
    vm.FlagTileExecution(tiles[2]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[5]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[2]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[5]);
    vm.FlagTileExecution(tiles[2]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[2]);
    // The last tile of the pool, flagged last, comes after the two already ready.
    tReplicativeTile* last = vm.GetTile(63);
    vm.FlagTileExecution(last);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[5]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), tiles[2]);
    EXPECT_EQ(vm.ScheduleTile(nullptr), last);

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

    // One call may end its budget between the tile's two instructions: run it to its end.
    for (int i = 0; i < kRunCalls && IsReady(tile); ++i) vm.Process(ZoReptile::eProcessTiles);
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
    EXPECT_EQ(log.order[0], b->index) << "flagged first";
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
    // The VM counts its budget on a whole-microsecond clock: it may end up to 1 us early.
    EXPECT_GE(took, std::chrono::microseconds(config.processingBudgetUs - 1));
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

// Tiles run in the order they were flagged, whatever their places in the pool (freed tiles
// leave holes that later tiles fill), also when every Process call's budget ends after one tile.
TEST_F(ReptileVmTest, TilesRunInTheOrderTheyWereFlagged) {
    for (uint64_t const budgetUs : {uint64_t{500}, uint64_t{0}}) {
        SCOPED_TRACE(budgetUs);
        vm.Exit();
        config.processingBudgetUs = budgetUs;
        ASSERT_TRUE(vm.Init(config));
        Log log(&vm);
        Image const once = Image().cmi(900, 0, 0, {}).ret();
        std::vector<tReplicativeTile*> held;
        for (int i = 0; i < 8; ++i) held.push_back(vm.CreateTile(nullptr));
        for (int const i : {6, 1, 4}) vm.DestroyTile(held[i]);
        std::vector<uint32_t> flagged;
        for (int round = 0; round < 2; ++round) {
            // 1, 4, 6 first (the holes), then 8, 9: flagged in the order 9, 4, 1, 8, 6.
            std::vector<tReplicativeTile*> made;
            for (int i = 0; i < 5; ++i) made.push_back(Load(once));
            for (int const i : {4, 1, 0, 3, 2}) {
                vm.FlagTileExecution(made[i]);
                flagged.push_back(made[i]->index);
            }
            if (round == 0) vm.Process(ZoReptile::eProcessTiles);
        }
        for (int i = 0; i < kRunCalls && vm.GetReadyMask() != 0; ++i)
            vm.Process(ZoReptile::eProcessTiles);
        EXPECT_EQ(log.order, flagged);
        for (tReplicativeTile* tile : held) vm.DestroyTile(tile);
    }
}

// Another thread destroys a tile while Process runs it (an endless loop has no other end), then
// creates and forges the next tile: Process never touches the tile it no longer owns, the
// destroyed one stops at the end of its turn, and the pool holds every tile again at the end.
TEST_F(ReptileVmTest, TileDestroyedFromAnotherThreadWhileItRuns) {
    struct Started : ZoReptileProxy {
        explicit Started(ZoReptile* vm) : ZoReptileProxy(903, vm, nullptr) {}
        uint32_t ReptileProcessCallMemberInstance(tReplicativeTile*, uint32_t, uint32_t*) override {
            started = true;
            return 0;
        }
        std::atomic<bool> started{false};
    } marker(&vm);
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop) vm.Process(ZoReptile::eProcessTiles);
    });
    Image const spin = Image().cmi(903, 0, 0, {}).op9(Op::eOpAddl, R(1), 1).jump(Op::eOpJmp, 9);
    Image const next = Image().op9(Op::eOpMovl, R(2), 7).ret();
    int freedWhileHeld = 0, ranUnscheduled = 0, neverRan = 0;
    for (int round = 0; round < 3000; ++round) {
        marker.started = false;
        tReplicativeTile* spinning = Load(spin);
        ASSERT_NE(spinning, nullptr);
        vm.ScheduleTile(spinning);
        auto const runs = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!marker.started && std::chrono::steady_clock::now() < runs)
            std::this_thread::yield();
        if (!marker.started) {
            ++neverRan;  // the tile was lost: Process freed or ran it as another
            break;
        }
        vm.DestroyTile(spinning);
        tReplicativeTile* fresh = nullptr;
        while ((fresh = vm.CreateTile(nullptr)) == nullptr) std::this_thread::yield();
        vm.ForgeData(0, fresh, next.bytes.data(), next.size());
        std::this_thread::yield();
        freedWhileHeld += IsPending(fresh) ? 0 : 1;
        ranUnscheduled += fresh->r[2] != 0 ? 1 : 0;
        vm.DestroyTile(fresh);
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FreeCount() != 64 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    runner.join();
    EXPECT_EQ(neverRan, 0);
    EXPECT_EQ(freedWhileHeld, 0);
    EXPECT_EQ(ranUnscheduled, 0);
    EXPECT_EQ(FreeCount(), 64);
}

// A tile's member call frees the tile while another thread destroys it too, both at once: the
// tile is freed once and leaves no mark behind, so the next tile handed out at its place runs
// to its end instead of being freed at its first yield. The two meet in a window of a few
// instructions: rounds repeat (for at most a few seconds) until one tile is lost.
TEST_F(ReptileVmTest, TileFreedByItsCallAndAnotherThreadAtOnce) {
    struct SelfDestroy : ZoReptileProxy {
        explicit SelfDestroy(ZoReptile* vm) : ZoReptileProxy(904, vm, nullptr) {}
        uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t,
                                                  uint32_t*) override {
            int const r = round.load();
            entered = r;
            while (go.load() != r) std::this_thread::yield();
            GetVM()->DestroyTile(tile);
            return 0;
        }
        std::atomic<int> round{0}, entered{-1}, go{-1};
    } callee(&vm);
    std::atomic<bool> stop{false};
    std::atomic<tReplicativeTile*> target{nullptr};
    std::atomic<int> destroyed{-1};
    std::thread runner([&] {
        while (!stop) vm.Process(ZoReptile::eProcessTiles);
    });
    std::thread destroyer([&] {
        for (int last = -1; !stop;) {
            int const r = callee.entered.load();
            if (r == last) {
                std::this_thread::yield();
                continue;
            }
            last = r;
            callee.go = r;  // both destroy now
            vm.DestroyTile(target.load());
            destroyed = r;
        }
    });
    auto const waitFor = [&](auto const& done) {
        while (!done()) std::this_thread::yield();
    };
    auto const allFree = [&] { return FreeCount() == 64; };
    Image const calls = Image().cmi(904, 0, 0, {}).ret();
    Image const yields = Image().op(Op::eOpYield).op(Op::eOpYield).op9(Op::eOpMovl, R(2), 7).ret();
    int lost = 0;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int r = 0; lost == 0 && std::chrono::steady_clock::now() < end; ++r) {
        callee.round = r;
        tReplicativeTile* tile = Load(calls);
        ASSERT_NE(tile, nullptr);
        target = tile;
        vm.FlagTileExecution(tile);
        waitFor([&] { return destroyed.load() == r && allFree(); });
        tReplicativeTile* next = Load(yields);  // the lowest free tile: mostly `tile` again
        ASSERT_NE(next, nullptr);
        vm.FlagTileExecution(next);
        waitFor(allFree);
        lost += next->r[2] == 7 ? 0 : 1;
    }
    stop = true;
    runner.join();
    destroyer.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(FreeCount(), 64);
}

TEST_F(ReptileVmTest, CallerIdsLiveForTwoRotations) {
    vm.Exit();
    config.callerIdPeriodMs = 0;  // every Process(3) rotates
    ASSERT_TRUE(vm.Init(config));
    uint32_t value = 0;
    EXPECT_FALSE(vm.WaitCallerId(7, 0, value));
    // Taking a result removes it, so each check below takes an id of its own.
    for (uint32_t const id : {7u, 8u, 9u}) vm.SignalCallerId(id, 42);
    EXPECT_TRUE(vm.WaitCallerId(7, 0, value));
    EXPECT_EQ(value, 42u);
    vm.Process(ZoReptile::eProcessHandlers);
    EXPECT_EQ(vm.GetGeneration(), 1u);
    value = 0;
    EXPECT_TRUE(vm.WaitCallerId(8, 0, value)) << "one rotation later";
    EXPECT_EQ(value, 42u);
    vm.Process(ZoReptile::eProcessHandlers);
    EXPECT_FALSE(vm.WaitCallerId(9, 0, value)) << "gone after the second";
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

// However fast generations rotate, a result whose id is awaited stays until its caller takes
// it; results nobody awaits still age out.
TEST_F(ReptileVmTest, AwaitedResultsOutliveRotations) {
    for (uint64_t const periodMs : {0u, 1u, 5u}) {
        SCOPED_TRACE(periodMs);
        vm.Exit();
        config.callerIdPeriodMs = periodMs;
        ASSERT_TRUE(vm.Init(config));
        uint32_t const awaited = vm.NewCallerId();
        uint32_t const stray = vm.NewCallerId();
        vm.ExpectCallerId(awaited);
        vm.SignalCallerId(awaited, 31337);
        vm.SignalCallerId(stray, 5);
        for (int i = 0; i < 20; ++i) {
            vm.Process(ZoReptile::eProcessAll);
            ZoDelay::SleepMs(2);
        }
        uint32_t value = 0;
        EXPECT_TRUE(vm.WaitCallerId(awaited, 0, value));
        EXPECT_EQ(value, 31337u);
        EXPECT_FALSE(vm.WaitCallerId(awaited, 0, value)) << "taken once";
        EXPECT_FALSE(vm.WaitCallerId(stray, 0, value)) << "nobody awaited it: aged out";
        // A waiter that gave up leaves nothing behind.
        uint32_t const abandoned = vm.NewCallerId();
        vm.ExpectCallerId(abandoned);
        EXPECT_FALSE(vm.WaitCallerId(abandoned, 0, value));
        vm.SignalCallerId(abandoned, 6);
        for (int i = 0; i < 20; ++i) {
            vm.Process(ZoReptile::eProcessAll);
            ZoDelay::SleepMs(2);
        }
        EXPECT_FALSE(vm.WaitCallerId(abandoned, 0, value));
    }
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

// A result leaves the table when its caller takes it, so the bound only holds results that
// nobody took; a result somebody waits for is kept even when the table is full of those.
TEST_F(ReptileVmTest, TakenResultsLeaveTheTable) {
    uint32_t value = 0;
    vm.SignalCallerId(7, 42);
    EXPECT_TRUE(vm.WaitCallerId(7, 0, value));
    EXPECT_EQ(value, 42u);
    EXPECT_FALSE(vm.WaitCallerId(7, 0, value)) << "taken once";

    // Ids never taken fill the table (no rotation here) ...
    for (uint32_t id = 1000; id < 1000 + ZoReptile::kMaxCallerIdsPerGeneration; ++id)
        vm.SignalCallerId(id, id);
    vm.SignalCallerId(50000, 1);
    EXPECT_FALSE(vm.WaitCallerId(50000, 0, value)) << "nobody waited: refused at the bound";
    // ... and a waiter's result still arrives.
    std::atomic<bool> found{false};
    std::atomic<uint32_t> awaited{0};
    std::thread waiter([&] {
        uint32_t v = 0;
        found = vm.WaitCallerId(60000, 10000000, v);
        awaited = v;
    });
    ZoDelay::SleepMs(20);  // the waiter is waiting (had it not begun yet, it would still find it)
    for (int i = 0; i < 3; ++i) vm.SignalCallerId(60000, 77);
    waiter.join();
    EXPECT_TRUE(found);
    EXPECT_EQ(awaited.load(), 77u);
    // A call's caller marks its id before the call goes: a result faster than its wait is kept.
    vm.ExpectCallerId(70000);
    vm.SignalCallerId(70000, 8);
    EXPECT_TRUE(vm.WaitCallerId(70000, 0, value));
    EXPECT_EQ(value, 8u);
    vm.SignalCallerId(70000, 9);
    EXPECT_FALSE(vm.WaitCallerId(70000, 0, value)) << "no longer awaited once the wait ended";
    // Taking makes room for results nobody waits for.
    EXPECT_TRUE(vm.WaitCallerId(1000, 0, value));
    vm.SignalCallerId(50001, 5);
    EXPECT_TRUE(vm.WaitCallerId(50001, 0, value));
    EXPECT_EQ(value, 5u);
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

// ---- tiles from peers ---------------------------------------------------------------------------

// Member 0 creates a tile on the calling thread and keeps it; member 1 does the same on another
// thread; member 2 creates a local tile running `program` and schedules it.
class Maker : public ZoReptileProxy {
public:
    static constexpr uint32_t kClass = 902;
    explicit Maker(ZoReptile* vm) : ZoReptileProxy(kClass, vm, nullptr) {}
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile*, uint32_t member,
                                              uint32_t*) override {
        tReplicativeTile* tile = nullptr;
        if (member == 1) {
            std::thread([&] { tile = GetVM()->CreateTile(nullptr); }).join();
        } else {
            tile = GetVM()->CreateTile(nullptr);
        }
        if (tile == nullptr) return 0;
        if (member == 2) {
            GetVM()->ForgeData(0, tile, program.bytes.data(), program.size());
            GetVM()->ScheduleTile(tile);
        } else {
            made.push_back(tile);
        }
        return 1;
    }
    Image program;
    std::vector<tReplicativeTile*> made;
};

// A sent reply of the genesis object, then back to the start: the reflection flood.
Image SignalLoop() {
    return Image()
        .cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue, {7, 9})
        .jump(Op::eOpJmp, 0);
}

class ReptileReceivedTest : public VmTest {
protected:
    // A received tile of the peer holding the image, scheduled.
    tReplicativeTile* Receive(uint64_t peer, Image const& image, uint32_t maxLive = 0) {
        tReplicativeTile* tile = vm.CreateReceivedTile(&capture, peer, maxLive);
        if (tile == nullptr) return nullptr;
        tile->callerWord1 = static_cast<uint32_t>(peer >> 32);
        tile->callerWord2 = static_cast<uint32_t>(peer);
        vm.ForgeData(0, tile, image.bytes.data(), image.size());
        vm.ScheduleTile(tile);
        return tile;
    }
    void ProcessCalls(int calls) {
        for (int i = 0; i < calls; ++i) vm.Process(ZoReptile::eProcessTiles);
    }
    // Runs tiles until none is ready (a loaded machine may spend a budget on one call).
    void Settle() {
        for (int i = 0; i < kRunCalls && vm.GetReadyMask() != 0; ++i)
            vm.Process(ZoReptile::eProcessTiles);
    }

    static constexpr uint64_t kPeerA = ZoReptile::PeerKey(1, 7);
    static constexpr uint64_t kPeerB = ZoReptile::PeerKey(2, 8);
    CaptureHandler capture;
};

TEST_F(ReptileReceivedTest, EachPeerCountsItsLiveTiles) {
    Image const parked = Image().jump(Op::eOpRestart, 0);
    std::vector<tReplicativeTile*> a;
    for (int i = 0; i < 3; ++i) a.push_back(Receive(kPeerA, parked));
    tReplicativeTile* b = Receive(kPeerB, parked);
    ASSERT_TRUE(a[0] && a[1] && a[2] && b);
    Settle();
    EXPECT_EQ(a[0]->flags, tReplicativeTile::kReceived);
    EXPECT_EQ(a[0]->handler, &capture);
    EXPECT_EQ(a[0]->peer, kPeerA);
    EXPECT_TRUE(IsPending(a[0])) << "parked by restart";
    EXPECT_EQ(vm.PeerTileCount(kPeerA), 3u);
    EXPECT_EQ(vm.PeerTileCount(kPeerB), 1u);
    EXPECT_EQ(vm.PeerTileCount(ZoReptile::PeerKey(1, 8)), 0u);

    // A local tile counts for no peer.
    tReplicativeTile* local = vm.CreateTile(nullptr);
    EXPECT_EQ(local->peer, 0u);
    EXPECT_EQ(vm.PeerTileCount(0), 0u);

    EXPECT_EQ(vm.CreateReceivedTile(&capture, kPeerA, 3), nullptr) << "A holds its bound";
    EXPECT_NE(Receive(kPeerB, Image().ret(), 3), nullptr) << "B does not";
    Settle();
    EXPECT_EQ(vm.PeerTileCount(kPeerB), 1u) << "a tile that ended is no longer counted";
    vm.DestroyTile(a[1]);
    EXPECT_EQ(vm.PeerTileCount(kPeerA), 2u);
    EXPECT_NE(Receive(kPeerA, parked, 3), nullptr);

    // A's connection closed: its tiles go, B's and the local one stay.
    EXPECT_EQ(vm.DestroyPeerTiles(kPeerA), 3u);
    EXPECT_EQ(vm.PeerTileCount(kPeerA), 0u);
    EXPECT_TRUE(IsFree(a[0]));
    EXPECT_TRUE(IsPending(b));
    EXPECT_TRUE(IsPending(local));
    EXPECT_EQ(vm.DestroyPeerTiles(kPeerA), 0u);
    EXPECT_EQ(FreeCount(), 62);
}

// Tiles that a member call of a received tile makes on the running thread carry the peer and
// count for it, also after the received tile ended; one made on another thread does not.
TEST_F(ReptileReceivedTest, TilesMadeByAReceivedTileJoinItsPeer) {
    Maker maker(&vm);
    Image const program = Image().cmi(Maker::kClass, 0, 0, {}).cmi(Maker::kClass, 0, 1, {}).ret();
    tReplicativeTile* received = Receive(kPeerA, program);
    Settle();
    EXPECT_TRUE(IsFree(received));
    ASSERT_EQ(maker.made.size(), 2u);
    tReplicativeTile* sameThread = maker.made[0];
    tReplicativeTile* otherThread = maker.made[1];
    EXPECT_EQ(sameThread->peer, kPeerA);
    EXPECT_EQ(otherThread->peer, 0u);
    EXPECT_EQ(vm.PeerTileCount(kPeerA), 1u);

    // The same calls from a local tile make local tiles.
    Run(Load(program));
    ASSERT_EQ(maker.made.size(), 4u);
    EXPECT_EQ(maker.made[2]->peer, 0u);

    EXPECT_EQ(vm.DestroyPeerTiles(kPeerA), 1u);
    EXPECT_TRUE(IsFree(sameThread));
    EXPECT_TRUE(IsPending(otherThread));
}

// One received tile that sends replies in a loop, directly or through a local tile it made,
// sends tilesPerReceivedTile frames at most; the next received tile has its own allowance.
TEST_F(ReptileReceivedTest, AReceivedTileSendsABoundedNumberOfFrames) {
    vm.Exit();
    config.tilesPerReceivedTile = 5;
    ASSERT_TRUE(vm.Init(config));
    Maker maker(&vm);
    maker.program = SignalLoop();
    vm.GetGenesis()->SetDefaultHandler(&capture);  // where the local tile's replies go
    struct Case {
        char const* name;
        Image program;
        size_t frames;  // the local tile spends one creation
    };
    Case const cases[] = {{"loops itself", SignalLoop(), 5},
                          {"through a local tile", Image().cmi(Maker::kClass, 0, 2, {}).ret(), 4}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            capture.sent.clear();
            Receive(kPeerA, c.program);
            // Until the lineage has made all it may (a loaded machine may spend a budget on one
            // call), then on: nothing more comes.
            for (int i = 0; i < kRunCalls && capture.sent.size() < c.frames; ++i) ProcessCalls(1);
            ProcessCalls(20);
            EXPECT_EQ(capture.sent.size(), c.frames);
            EXPECT_EQ(vm.DestroyPeerTiles(kPeerA), 1u) << "the loop still runs, sending nothing";
        }
    }
    // A well-behaved call still gets its reply, to where it came from.
    capture.sent.clear();
    Receive(kPeerB,
            Image()
                .cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue, {1, 2})
                .ret());
    Settle();
    ASSERT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(capture.sent[0].callerWord1, 2u);
    EXPECT_EQ(capture.sent[0].callerWord2, 8u);
    EXPECT_EQ(FreeCount(), 64);
}

// A full pool of looping and parked received tiles, and of tiles they made, is free again when
// their life ends; a local loop is not touched, and the pool serves again.
TEST_F(ReptileReceivedTest, ReceivedTilesAreFreedWhenTheirLifeEnds) {
    vm.Exit();
    config.receivedTileLifeMs = 200;
    ASSERT_TRUE(vm.Init(config));
    auto const start = std::chrono::steady_clock::now();
    Maker maker(&vm);
    maker.program = Image().jump(Op::eOpRestart, 0);
    for (uint64_t i = 0; i < 8; ++i)
        Receive(kPeerA + i, Image().cmi(Maker::kClass, 0, 2, {}).ret());
    Settle();
    EXPECT_EQ(vm.PeerTileCount(kPeerA), 1u) << "the parked tile it made";

    tReplicativeTile* local = Load(Image().jump(Op::eOpJmp, 0));
    vm.FlagTileExecution(local);
    Image const programs[] = {
        Image().jump(Op::eOpJmp, 0),
        Image().jump(Op::eOpRestart, 0),
        Image().op(Op::eOpYield).jump(Op::eOpJmp, 0),
    };
    for (uint64_t i = 8; FreeCount() > 0; ++i)
        ASSERT_NE(Receive(kPeerA + i, programs[i % 3]), nullptr);
    EXPECT_EQ(vm.CreateReceivedTile(&capture, kPeerB, 0), nullptr) << "the pool is full";

    auto const deadline = start + std::chrono::seconds(10);
    while (FreeCount() < 63 && std::chrono::steady_clock::now() < deadline) ProcessCalls(1);
    EXPECT_EQ(FreeCount(), 63);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(199));
    EXPECT_TRUE(IsReady(local));

    Log log(&vm);
    tReplicativeTile* call = Receive(kPeerB, Image().cmi(900, 0, 0, {}).ret());
    ASSERT_NE(call, nullptr);
    // The local tile's turn may take a whole budget first: run until the call ran or ended.
    for (int i = 0; i < kRunCalls && log.order.empty() && !IsFree(call); ++i) ProcessCalls(1);
    EXPECT_EQ(log.order, std::vector<uint32_t>{call->index});
    vm.DestroyTile(local);
}

// The network handler takes every frame as a received tile keyed by its caller words.
TEST_F(ReptileReceivedTest, TheNetworkHandlerKeysReceivedTilesByTheirCallerWords) {
    ZoReptileNetworkHandler handler;
    vm.AddReptileHandler(&handler);
    Image const loop = Image().jump(Op::eOpJmp, 0);
    std::vector<uint8_t> frame{0xCD, 0, static_cast<uint8_t>(loop.size() + 5), 1, 10};
    frame.insert(frame.end(), loop.bytes.begin(), loop.bytes.end());
    handler.ProcessReceivedTile(3, 44, frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(vm.PeerTileCount(ZoReptile::PeerKey(3, 44)), 1u);
    EXPECT_EQ(vm.DestroyPeerTiles(ZoReptile::PeerKey(3, 44)), 1u);
    vm.RemoveReptileHandler(&handler);
}

}  // namespace
