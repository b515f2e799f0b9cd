// Remote member calls on one VM: the tiles a call forges, the choice of tile, synchronous calls
// answered through the genesis while a second thread runs Process, and callees that reuse or
// free the tile that calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "zaos/reptile/ZoReptileGenesis.h"
#include "zaos/reptile/ZoReptileProxy.h"
#include "zaos/reptile/tests/ReptileTestSupport.h"

namespace {

using namespace reptile_test;
using Op = ZoReptile::eOpCode;
using Bytes = std::vector<uint8_t>;
using Origin = ZoReptileProxy::eProxyOrigin;

// A class in the generated shape: Add(a, b) and Sum(stream), with serving-side hooks.
class Calculator : public ZoReptileProxy {
public:
    static constexpr uint32_t kHash = 777;
    explicit Calculator(ZoReptile* vm) : ZoReptileProxy(kHash, vm, nullptr) {}

    template <eProxyOrigin O>
    uint32_t Add(uint32_t a, uint32_t b, tReplicativeTile* pTile) {
        return Member<O>(0, pTile, {a, b}, nullptr, [&] { return a + b; });
    }
    template <eProxyOrigin O>
    uint32_t Sum(ReptileStream& data, tReplicativeTile* pTile) {
        return Member<O>(1, pTile, {}, &data, [&] {
            uint32_t sum = 0;
            for (uint32_t i = 0; i < data.length; ++i) sum += data.data[i];
            return sum;
        });
    }
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                              uint32_t* words) override {
        ++served;
        switch (member) {
            case 0:
                return Add<eOriginServer>(words[0], words[1], tile);
            case 1: {
                ReptileStream stream{};
                if (!TileStream(tile, stream)) return 0;
                return Sum<eOriginServer>(stream, tile);
            }
            default:
                return 0;
        }
    }
    std::atomic<int> served{0};
};

class ReptileProxyTest : public VmTest {
protected:
    void StartProcess(uint32_t mode = ZoReptile::eProcessAll) {
        stop = false;
        runner = std::thread([this, mode] {
            while (!stop) {
                vm.Process(mode);
                std::this_thread::yield();
            }
        });
    }
    // Joins the processing thread; a test calls it before the objects the thread may reach go.
    void StopProcess() {
        stop = true;
        if (runner.joinable()) runner.join();
    }
    void TearDown() override {
        StopProcess();
        VmTest::TearDown();
    }
    uint32_t FreeTiles() {
        return static_cast<uint32_t>(
            __builtin_popcountll(~(vm.GetReadyMask() | vm.GetPendingMask())));
    }

    CaptureHandler capture;
    std::atomic<bool> stop{false};
    std::thread runner;
};

TEST_F(ReptileProxyTest, AsynchronousCallForgesCmiAndRet) {
    Calculator calc(&vm);
    calc.SetDefaultHandler(&capture);
    errno = 1234;
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginAsync>(2, 3, nullptr), 0u);
    EXPECT_EQ(errno, 1234) << "an asynchronous call leaves errno alone";
    ASSERT_EQ(capture.sent.size(), 1u);
    Bytes const expected =
        Image().cmi(Calculator::kHash, 0, 0, {2, 3}).ret().bytes;  // 10 + 4 * argc
    EXPECT_EQ(capture.sent[0].image, expected);
    EXPECT_EQ(FreeTiles(), 64u);
}

// Synchronous, two arguments, no stream: 9 + 17 + 9 + 9 + 17 + 1 = 62 bytes; nobody answers.
TEST_F(ReptileProxyTest, SynchronousCallLayoutAndTimeOut) {
    Calculator calc(&vm);
    calc.SetDefaultHandler(&capture);
    calc.SetCallTimeout(20000);
    uint32_t const firstId = vm.NewCallerId() + 1;
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginSync>(2, 3, nullptr), 0u);
    EXPECT_EQ(errno, ETIMEDOUT);
    calc.Add<ZoReptileProxy::eOriginSync>(4, 5, nullptr);
    ASSERT_EQ(capture.sent.size(), 2u);
    Image expected;
    expected.op9(Op::eOpMovl, R(1), firstId)
        .cmi(Calculator::kHash, 0, 0, {2, 3})
        .op9(Op::eOpMov, M(44 + 9), R(1))
        .op9(Op::eOpMov, M(44 + 13), R(0))
        .cmi(0, 0, ZoReptileGenesis::eSignalReturnValue, {0, 0})
        .ret();
    EXPECT_EQ(expected.size(), 62u);
    EXPECT_EQ(capture.sent[0].image, expected.bytes);
    // The next call uses the next caller id.
    EXPECT_EQ(WordAt(capture.sent[1].image.data(), 5), firstId + 1);
}

TEST_F(ReptileProxyTest, StreamTravelsBehindTheCode) {
    Calculator calc(&vm);
    calc.SetDefaultHandler(&capture);
    calc.SetCallTimeout(1000);
    uint8_t text[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ReptileStream stream{text, sizeof text};
    // One argument and a stream, synchronous: the stream starts 76 bytes after the call's start.
    calc.ReptileInternalExec(nullptr, ZoReptileProxy::eOriginSync, 1, 1, &stream.length, &stream);
    ASSERT_EQ(capture.sent.size(), 1u);
    Bytes const& image = capture.sent[0].image;
    ASSERT_EQ(image.size(), 86u);
    EXPECT_EQ(image[9], Op::eOpMovl);
    EXPECT_EQ(WordAt(image.data(), 10), R(10));
    EXPECT_EQ(WordAt(image.data(), 14), 76u);
    EXPECT_EQ(WordAt(image.data(), 23), 10u);
    EXPECT_EQ(Bytes(image.begin() + 76, image.end()), Bytes(text, text + 10));
    EXPECT_EQ(image[75], Op::eOpRet);
}

// Tiles kept open collect calls without being scheduled; a stream in such a tile is jumped over.
TEST_F(ReptileProxyTest, KeepOpenAccumulatesAndReuseOnceIsUsedOnce) {
    Calculator calc(&vm);
    tReplicativeTile* open = vm.CreateTile(&capture);
    open->flags = tReplicativeTile::kKeepOpen;
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginAsync>(1, 2, open), 0u);
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginSync>(3, 4, open), 0u);
    EXPECT_EQ(open->length, 17u + 9 + 17 + 18 + 17) << "cmi, then movl r1 + cmi + patches + reply";
    uint8_t data[3] = {1, 2, 3};
    ReptileStream stream{data, 3};
    calc.Sum<ZoReptileProxy::eOriginAsync>(stream, open);
    // movl r10, movl r11, cmi (9), jmp (3), then the 3 bytes: the jump lands after them.
    uint32_t const callStart = 78;
    EXPECT_EQ(open->length, callStart + 9 + 9 + 9 + 3 + 3);
    EXPECT_EQ(open->image[callStart + 27], Op::eOpJmp);
    EXPECT_EQ(open->image[callStart + 28], callStart + 33);
    EXPECT_TRUE(capture.sent.empty());
    EXPECT_TRUE(IsPending(open));
    vm.ForgeOp_Ret(-1, open);
    open->flags = 0;
    vm.ScheduleTile(open);
    ASSERT_EQ(capture.sent.size(), 1u);

    tReplicativeTile* reuse = vm.CreateTile(nullptr);
    reuse->flags = tReplicativeTile::kReuseOnce;
    calc.SetDefaultHandler(&capture);
    calc.Add<ZoReptileProxy::eOriginAsync>(1, 2, reuse);  // goes into `reuse`, which is sent
    ASSERT_EQ(capture.sent.size(), 2u);
    EXPECT_EQ(capture.sent[1].image, Image().cmi(Calculator::kHash, 0, 0, {1, 2}).ret().bytes);
    EXPECT_EQ(reuse->flags & tReplicativeTile::kReuseOnce, 0u);
    EXPECT_TRUE(IsFree(reuse));
}

// A stream that cannot be placed behind the call's code (past the tile's maximum image, or past
// what a kept-open tile's 16-bit jump can reach) fails the call: nothing is forged, scheduled or
// left in a tile, the errno tells it from a time-out, and a peer never runs the call without its
// data. One byte less fits and travels whole.
TEST_F(ReptileProxyTest, StreamThatDoesNotFitFailsTheCall) {
    Calculator calc(&vm);
    calc.SetDefaultHandler(&capture);
    uint32_t const room = ZoReptileProxy::StreamRoom(config.maxImageSize, 0, Origin::eOriginAsync);
    EXPECT_EQ(room, config.maxImageSize - (9 + 9 + 9 + 1)) << "movl r10, movl r11, cmi, ret";
    Bytes data(room + 1, 0x5A);
    data.back() = 0xA5;
    ReptileStream fits{data.data(), room};
    ReptileStream over{data.data(), room + 1};
    ReptileStream huge{data.data(), 0xFFFFFFF0u};
    ReptileStream missing{nullptr, 4};
    for (ReptileStream* stream : {&over, &huge, &missing}) {
        errno = 0;
        EXPECT_EQ(calc.Sum<Origin::eOriginAsync>(*stream, nullptr), 0u);
        EXPECT_EQ(errno, stream == &missing ? EINVAL : EMSGSIZE);
    }
    EXPECT_TRUE(capture.sent.empty());
    EXPECT_EQ(FreeTiles(), 64u);
    calc.Sum<Origin::eOriginAsync>(fits, nullptr);
    ASSERT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(capture.sent[0].image.size(), config.maxImageSize);
    EXPECT_EQ(Bytes(capture.sent[0].image.end() - room, capture.sent[0].image.end()),
              Bytes(data.begin(), data.end() - 1));

    // Tiles lent by the caller are left as they were: kept open near the jump's reach, reused once.
    tReplicativeTile* open = vm.CreateTile(nullptr);
    open->flags = tReplicativeTile::kKeepOpen;
    Bytes const filler(0xFFF0, 0);
    vm.ForgeData(0, open, filler.data(), static_cast<uint32_t>(filler.size()));
    ReptileStream small{data.data(), 32};
    errno = 0;
    EXPECT_EQ(calc.Sum<Origin::eOriginSync>(small, open), 0u);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(open->length, 0xFFF0u);
    EXPECT_EQ(open->flags, tReplicativeTile::kKeepOpen);
    vm.DestroyTile(open);
    tReplicativeTile* reuse = vm.CreateTile(nullptr);
    reuse->flags = tReplicativeTile::kReuseOnce;
    EXPECT_EQ(calc.Sum<Origin::eOriginAsync>(over, reuse), 0u);
    EXPECT_EQ(reuse->length, 0u);
    EXPECT_EQ(reuse->flags, tReplicativeTile::kReuseOnce);
    EXPECT_EQ(reuse->handler, nullptr);
    vm.DestroyTile(reuse);
    EXPECT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(FreeTiles(), 64u);
}

// A handler that sends tiles of at most `limit` bytes, as a network handler's frame does.
class BoundedCapture : public CaptureHandler {
public:
    explicit BoundedCapture(uint32_t limit) : m_Limit(limit) {}
    uint32_t MaxTileImage(tReplicativeTile const* tile) const override {
        return (tile->flags & tReplicativeTile::kReceived) != 0 ? UINT32_MAX : m_Limit;
    }

private:
    uint32_t m_Limit;
};

// A call that would make a tile longer than its handler can send fails like a stream that does
// not fit the tile: at once, EMSGSIZE, nothing forged or scheduled, a lent tile left as it was.
// With or without a stream; a tile that runs here (received) is bounded by its own size only.
TEST_F(ReptileProxyTest, CallLongerThanItsHandlerSendsFailsTheCall) {
    BoundedCapture frame(2043);
    Calculator calc(&vm);
    calc.SetDefaultHandler(&frame);
    uint32_t const room = ZoReptileProxy::StreamRoom(2043, 0, Origin::eOriginSync);
    Bytes data(room + 1, 3);
    ReptileStream fits{data.data(), room};
    ReptileStream over{data.data(), room + 1};
    calc.SetCallTimeout(1000);
    errno = 0;
    EXPECT_EQ(calc.Sum<Origin::eOriginSync>(over, nullptr), 0u);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_TRUE(frame.sent.empty());
    EXPECT_EQ(FreeTiles(), 64u);
    calc.Sum<Origin::eOriginSync>(fits, nullptr);
    EXPECT_EQ(errno, ETIMEDOUT) << "sent, and not answered";
    ASSERT_EQ(frame.sent.size(), 1u);
    EXPECT_EQ(frame.sent[0].image.size(), 2043u);

    // A lent tile that already holds code: an Add (17 bytes of call and ret) one byte too many.
    Bytes const filler(2043 - 18 + 1, 0);
    tReplicativeTile* reuse = vm.CreateTile(&frame);
    reuse->flags = tReplicativeTile::kReuseOnce;
    vm.ForgeData(0, reuse, filler.data(), static_cast<uint32_t>(filler.size()));
    errno = 0;
    EXPECT_EQ(calc.Add<Origin::eOriginAsync>(1, 2, reuse), 0u);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(reuse->length, filler.size());
    EXPECT_EQ(reuse->flags, tReplicativeTile::kReuseOnce);
    reuse->length = static_cast<uint32_t>(filler.size() - 1);
    calc.Add<Origin::eOriginAsync>(1, 2, reuse);
    ASSERT_EQ(frame.sent.size(), 2u);
    EXPECT_EQ(frame.sent[1].image.size(), 2043u);

    tReplicativeTile* received = vm.CreateTile(&frame);
    received->flags = tReplicativeTile::kReceived | tReplicativeTile::kReuseOnce;
    errno = 0;
    calc.Sum<Origin::eOriginAsync>(over, received);
    EXPECT_EQ(errno, 0) << "runs here";
    EXPECT_TRUE(IsReady(received));
    vm.DestroyTile(received);
    EXPECT_EQ(FreeTiles(), 64u);
}

// The same on the whole path of a synchronous call served here: the longest stream that fits is
// summed whole; one byte more fails at once, with nothing run.
TEST_F(ReptileProxyTest, SynchronousStreamOneByteTooLongRunsNothing) {
    Calculator calc(&vm);
    StartProcess();
    uint32_t const room = ZoReptileProxy::StreamRoom(config.maxImageSize, 0, Origin::eOriginSync);
    EXPECT_EQ(room, config.maxImageSize - (9 + 9 + 9 + 9 + 9 + 9 + 17 + 1));
    Bytes data(room + 1, 1);
    ReptileStream fits{data.data(), room};
    errno = 1234;
    EXPECT_EQ(calc.Sum<Origin::eOriginSync>(fits, nullptr), room);
    EXPECT_EQ(errno, 0);
    ReptileStream over{data.data(), room + 1};
    EXPECT_EQ(calc.Sum<Origin::eOriginSync>(over, nullptr), 0u);
    EXPECT_EQ(errno, EMSGSIZE);
    StopProcess();
    EXPECT_EQ(calc.served, 1);
}

// A call made while a received tile runs goes back where that tile came from.
TEST_F(ReptileProxyTest, ContextTileLendsItsCallerWordsAndHandler) {
    Calculator calc(&vm);
    tReplicativeTile* received = vm.CreateTile(&capture);
    received->flags = tReplicativeTile::kReceived;
    received->callerWord1 = 0x0A000001;
    received->callerWord2 = 0x00031234;
    calc.Add<ZoReptileProxy::eOriginAsync>(1, 2, received);
    ASSERT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(capture.sent[0].callerWord1, 0x0A000001u);
    EXPECT_EQ(capture.sent[0].callerWord2, 0x00031234u);
    EXPECT_TRUE(IsPending(received)) << "the context itself is not used";
}

// With the pool full a call fails at once and says so: a 0 result never passes for a success.
TEST_F(ReptileProxyTest, NoFreeTileForgesNothingAndFailsWithEagain) {
    Calculator calc(&vm);
    calc.SetDefaultHandler(&capture);
    while (vm.CreateTile(nullptr) != nullptr) {
    }
    errno = 1234;
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginSync>(1, 2, nullptr), 0u);
    EXPECT_EQ(errno, EAGAIN);
    errno = 1234;
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginAsync>(1, 2, nullptr), 0u);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(capture.sent.empty());
}

TEST_F(ReptileProxyTest, OriginsOtherThanCallsForgeNothing) {
    Calculator calc(&vm);
    calc.SetDefaultHandler(&capture);
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginMemberIndex>(5, 6, nullptr), 0u);
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginServer>(5, 6, nullptr), 11u);
    EXPECT_EQ(
        calc.ReptileInternalExec(nullptr, ZoReptileProxy::eOriginServer, 0, 0, nullptr, nullptr),
        0u);
    EXPECT_TRUE(capture.sent.empty());
    EXPECT_EQ(vm.GetGenesis()->ReturnValue<ZoReptileProxy::eOriginMemberIndex>(0, 0, nullptr), 3u);
}

// With every instance id of its class taken, a proxy is unregistered and forges nothing.
TEST_F(ReptileProxyTest, FullClassGivesAnUnregisteredProxy) {
    std::vector<std::unique_ptr<ZoReptileProxy>> all;
    for (uint32_t i = 0; i <= ZoReptile::kMaxInstance; ++i)
        all.emplace_back(new ZoReptileProxy(Calculator::kHash, &vm, nullptr));
    EXPECT_EQ(all.back()->GetInstanceId(), 0xFFFFu);
    Calculator late(&vm);
    EXPECT_FALSE(late.IsRegistered());
    late.SetDefaultHandler(&capture);
    late.Add<ZoReptileProxy::eOriginAsync>(1, 2, nullptr);
    EXPECT_TRUE(capture.sent.empty());
    all[5].reset();
    Calculator next(&vm);
    EXPECT_EQ(next.GetInstanceId(), 5u) << "the freed id is found again";
}

// The whole path on one VM: the call tile runs here, reaches the object itself, and the reply
// travels through the genesis to the waiting caller.
TEST_F(ReptileProxyTest, SynchronousCallsAnsweredLocally) {
    Calculator calc(&vm);
    StartProcess();
    errno = 1234;
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginSync>(40, 2, nullptr), 42u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginSync>(0xFFFFFFFF, 1, nullptr), 0u);
    EXPECT_EQ(errno, 0) << "a result of 0 is told from a failure by errno";
    uint8_t data[5] = {1, 2, 3, 4, 250};
    ReptileStream stream{data, 5};
    EXPECT_EQ(calc.Sum<ZoReptileProxy::eOriginSync>(stream, nullptr), 260u);
    EXPECT_EQ(calc.served, 3);
    StopProcess();  // a call that timed out may still reach calc
}

// Calls in a row far past the caller-id table's bound keep their results, whether Process
// rotates the caller-id generations or not.
TEST_F(ReptileProxyTest, ManySynchronousCallsInARowAllReturn) {
    Calculator calc(&vm);
    calc.SetCallTimeout(5000000);  // one call held up on a loaded machine is no lost result
    for (uint32_t const mode : {ZoReptile::eProcessAll, ZoReptile::eProcessTiles}) {
        SCOPED_TRACE(mode);
        StartProcess(mode);
        uint32_t done = 0;
        for (; done < 10000; ++done) {
            errno = 1234;
            // Stops at the first failure: each would wait out its time-out.
            if (calc.Add<ZoReptileProxy::eOriginSync>(done, 1, nullptr) != done + 1 || errno != 0)
                break;
        }
        EXPECT_EQ(done, 10000u);
        StopProcess();
    }
}

// A time-out too long to represent as a wait waits as long as it takes.
TEST_F(ReptileProxyTest, UnboundedTimeOutWaitsForTheResult) {
    Calculator calc(&vm);
    for (uint64_t const timeoutUs : {UINT64_MAX, uint64_t{1} << 63, (uint64_t{1} << 63) - 1}) {
        SCOPED_TRACE(timeoutUs);
        calc.SetCallTimeout(timeoutUs);
        std::thread late([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            StartProcess();
        });
        auto const start = std::chrono::steady_clock::now();
        errno = 1234;
        EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginSync>(20, 22, nullptr), 42u);
        EXPECT_EQ(errno, 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
        late.join();
        StopProcess();
    }
}

// Echo(value) answers with its argument; a call marked slow holds Process until released.
class Echo : public ZoReptileProxy {
public:
    explicit Echo(ZoReptile* vm) : ZoReptileProxy(778, vm, nullptr) {}
    template <eProxyOrigin O>
    uint32_t Call(uint32_t value) {
        return Member<O>(0, nullptr, {value}, nullptr, [&] { return value; });
    }
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile*, uint32_t,
                                              uint32_t* words) override {
        if (slow.exchange(false)) {
            auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return words[0];
    }
    std::atomic<bool> slow{false};
    std::atomic<bool> release{false};
};

// The caller-id counter staged just before its wrap: a call times out, and its result comes
// late (before the next call with the same id, or while a later call waits). Whatever the
// processing mode, the later call returns its own result, never the late one.
TEST_F(ReptileProxyTest, LateResultNeverAnswersALaterCall) {
    struct Case {
        char const* what;
        uint32_t mode;
        bool lateDuringNextCall;
    };
    for (Case const c : {Case{"tiles, before", ZoReptile::eProcessTiles, false},
                         Case{"tiles, during", ZoReptile::eProcessTiles, true},
                         Case{"all, before", ZoReptile::eProcessAll, false},
                         Case{"all, during", ZoReptile::eProcessAll, true}}) {
        SCOPED_TRACE(c.what);
        Echo echo(&vm);
        StartProcess(c.mode);
        vm.PresetCallerIdCounter(0xFFFFFFFEu);  // the next id is the last before the wrap
        echo.slow = true;
        echo.release = false;
        echo.SetCallTimeout(20000);
        EXPECT_EQ(echo.Call<ZoReptileProxy::eOriginSync>(111), 0u);
        EXPECT_EQ(errno, ETIMEDOUT);
        auto const waitUntil = [](auto const& done) {
            auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        };
        std::thread releaser;
        if (c.lateDuringNextCall) {
            releaser = std::thread([&] {
                // The next call's tile waits behind the held one.
                waitUntil([&] { return __builtin_popcountll(vm.GetReadyMask()) >= 2; });
                echo.release = true;
            });
        } else {
            echo.release = true;
            waitUntil([&] { return FreeTiles() == 64; });
        }
        vm.PresetCallerIdCounter(0xFFFFFFFEu);  // 2^32 calls later: the same id again
        echo.SetCallTimeout(5000000);
        errno = 1234;
        EXPECT_EQ(echo.Call<ZoReptileProxy::eOriginSync>(222), 222u);
        EXPECT_EQ(errno, 0);
        if (releaser.joinable()) releaser.join();
        StopProcess();
    }
}

TEST_F(ReptileProxyTest, SynchronousTimeOutIsAboutASecond) {
    Calculator calc(&vm);
    calc.SetDefaultHandler(&capture);  // drops every call
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(calc.Add<ZoReptileProxy::eOriginSync>(1, 2, nullptr), 0u);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ReptileProxyTest, GenesisReturnValueSignalsTheCallerId) {
    Run(Load(Image().cmi(0, 0, ZoReptileGenesis::eReturnValue, {7, 42}).ret()));
    uint32_t value = 0;
    EXPECT_TRUE(vm.WaitCallerId(7, 0, value));
    EXPECT_EQ(value, 42u);
}

TEST_F(ReptileProxyTest, DestroyedProxyIsNoLongerCalled) {
    auto calc = std::make_unique<Calculator>(&vm);
    Image const program = Image().cmi(Calculator::kHash, 0, 0, {1, 2}).ret();
    tReplicativeTile* tile = Load(program);
    tile->r[0] = 99;
    Run(tile);
    EXPECT_EQ(tile->r[0], 3u);
    calc.reset();
    tile = Load(program);
    tile->r[0] = 99;
    Run(tile);
    EXPECT_EQ(tile->r[0], 99u);
}

// SignalReturnValue run by a tile marked reuse-once takes that very tile for its reply: with a
// handler that sends and frees it, the running tile is freed inside the call. Marked keep-open,
// the reply is appended to (and grows) the running tile.
TEST_F(ReptileProxyTest, GenesisMayReuseOrGrowTheRunningTile) {
    Image program;
    program.cmi(0, 0, ZoReptileGenesis::eSignalReturnValue, {7, 42})
        .op9(Op::eOpMovl, R(9), 1)
        .ret();

    tReplicativeTile* reused = Load(program);
    reused->flags = tReplicativeTile::kReuseOnce;
    reused->handler = &capture;
    Run(reused);
    ASSERT_EQ(capture.sent.size(), 1u);
    Bytes expected = program.bytes;
    Image reply = Image().cmi(0, 0, ZoReptileGenesis::eReturnValue, {7, 42}).ret();
    expected.insert(expected.end(), reply.bytes.begin(), reply.bytes.end());
    EXPECT_EQ(capture.sent[0].image, expected);
    EXPECT_TRUE(IsFree(reused));
    EXPECT_EQ(FreeTiles(), 64u) << "freed once";
    uint32_t created = 0;
    while (vm.CreateTile(nullptr) != nullptr) ++created;
    EXPECT_EQ(created, 64u);
    for (uint32_t i = 0; i < 64; ++i) vm.DestroyTile(vm.GetTile(i));

    tReplicativeTile* open = Load(program);
    open->flags = tReplicativeTile::kKeepOpen;
    Run(open);
    EXPECT_TRUE(IsFree(open));
    EXPECT_EQ(open->r[9], 1u) << "ran on to its own ret in the grown image";
    EXPECT_EQ(capture.sent.size(), 1u);
}

}  // namespace
