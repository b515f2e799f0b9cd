// The instruction set: every opcode's effect on registers and memory, and what ends a tile.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "zaos/reptile/ZoReptileProxy.h"
#include "zaos/reptile/tests/ReptileTestSupport.h"

namespace {

using namespace reptile_test;
using Op = ZoReptile::eOpCode;

// One instruction followed by ret, run on registers; the registers it must leave.
struct RegisterCase {
    // Printed by SCOPED_TRACE, so a failing expectation names its case.
    char const* name;
    Image program;
    // Registers set before the run, keyed by index; a register not listed keeps what Load left in
    // it.
    std::map<int, uint32_t> before;
    // Only these registers are compared after the run, so a case states just what the instruction
    // must produce or leave alone.
    std::map<int, uint32_t> after;
};

// Builds one 9-byte two-operand instruction followed by ret, so the tile ends right after the
// instruction under test. For the literal forms such as movl or addl, s is the immediate itself
// rather than a register operand.
Image One(uint8_t op, uint32_t d, uint32_t s) {
    return Image().op9(op, d, s).ret();
}

// NaN results stay out of the table and are checked with std::isnan, since the NaN a division
// yields need not have the same bits as its operand.
float const kNaN = std::numeric_limits<float>::quiet_NaN();

// Integer results are 32-bit unsigned with wraparound: 0xFFFFFFFF + 2 = 1, 0x80000001 * 3 =
// 0x180000003 cut to 0x80000003, 0x80000000 / 4 = 0x20000000 and 0xFFFFFFFF mod 7 = 3. abs reads
// its source as signed: 0xFFFFFFFB is -5 and gives 5, while 0x80000000 has no positive counterpart
// and comes back unchanged.
std::vector<RegisterCase> RegisterCases() {
    // Any division or modulo by zero, integer or float, +0.0 or -0.0, leaves the destination as it
    // was. The 8-bit moves replace only the low byte, so 0xAAAAAAAA becomes 0xAAAAAA34. No object
    // is registered under 77 here, so cmi and rmfi reach nothing and r0 keeps 5.
    return {
        {"nop", Image().op(Op::eOpNop).ret(), {{0, 5}}, {{0, 5}}},
        {"cmi to nothing keeps r0", Image().cmi(77, 0, 1, {1, 2}).ret(), {{0, 5}}, {{0, 5}}},
        {"rmfi to nothing",
         Image().u8(Op::eOpRmfi).u32(77).u16(0).u8(0).u8(2).u16(9).ret(),
         {{0, 5}},
         {{0, 5}}},
        {"mov", One(Op::eOpMov, R(1), R(2)), {{2, 42}}, {{1, 42}, {2, 42}}},
        {"movl", One(Op::eOpMovl, R(3), 7), {}, {{3, 7}}},
        {"mov8 takes the low byte",
         Image().op3(Op::eOpMov8, R8(1), R8(2)).ret(),
         {{1, 0xAAAAAAAA}, {2, 0x1234}},
         {{1, 0xAAAAAA34}}},
        {"movl8",
         Image().op3(Op::eOpMovl8, R8(1), 0x5A).ret(),
         {{1, 0x11111111}},
         {{1, 0x1111115A}}},
        {"and", One(Op::eOpAnd, R(1), R(2)), {{1, 0xF0F0}, {2, 0xFF00}}, {{1, 0xF000}}},
        {"xor", One(Op::eOpXor, R(1), R(2)), {{1, 0xF0F0}, {2, 0xFF00}}, {{1, 0x0FF0}}},
        {"or", One(Op::eOpOr, R(1), R(2)), {{1, 0xF0F0}, {2, 0xFF00}}, {{1, 0xFFF0}}},
        {"andl", One(Op::eOpAndl, R(1), 0xFF00), {{1, 0xF0F0}}, {{1, 0xF000}}},
        {"xorl", One(Op::eOpXorl, R(1), 0xFF00), {{1, 0xF0F0}}, {{1, 0x0FF0}}},
        {"orl", One(Op::eOpOrl, R(1), 0xFF00), {{1, 0xF0F0}}, {{1, 0xFFF0}}},
        {"add wraps", One(Op::eOpAdd, R(1), R(2)), {{1, 0xFFFFFFFF}, {2, 2}}, {{1, 1}}},
        {"sub wraps", One(Op::eOpSub, R(1), R(2)), {{1, 0}, {2, 1}}, {{1, 0xFFFFFFFF}}},
        {"mul low bits", One(Op::eOpMul, R(1), R(2)), {{1, 0x10001}, {2, 0x10000}}, {{1, 0x10000}}},
        {"div unsigned", One(Op::eOpDiv, R(1), R(2)), {{1, 0xFFFFFFFE}, {2, 2}}, {{1, 0x7FFFFFFF}}},
        {"div by zero", One(Op::eOpDiv, R(1), R(2)), {{1, 9}, {2, 0}}, {{1, 9}}},
        {"abs", One(Op::eOpAbs, R(1), R(2)), {{2, 0xFFFFFFFB}}, {{1, 5}}},
        {"abs most negative", One(Op::eOpAbs, R(1), R(2)), {{2, 0x80000000}}, {{1, 0x80000000}}},
        {"mod", One(Op::eOpMod, R(1), R(2)), {{1, 17}, {2, 5}}, {{1, 2}}},
        {"mod by zero", One(Op::eOpMod, R(1), R(2)), {{1, 17}, {2, 0}}, {{1, 17}}},
        {"addl", One(Op::eOpAddl, R(1), 0xFFFFFFFF), {{1, 3}}, {{1, 2}}},
        {"subl", One(Op::eOpSubl, R(1), 5), {{1, 3}}, {{1, 0xFFFFFFFE}}},
        {"mull", One(Op::eOpMull, R(1), 3), {{1, 0x80000001}}, {{1, 0x80000003}}},
        {"divl", One(Op::eOpDivl, R(1), 4), {{1, 0x80000000}}, {{1, 0x20000000}}},
        {"divl by zero", One(Op::eOpDivl, R(1), 0), {{1, 9}}, {{1, 9}}},
        {"absl", One(Op::eOpAbsl, R(1), 0xFFFFFFFF), {}, {{1, 1}}},
        {"modl", One(Op::eOpModl, R(1), 7), {{1, 0xFFFFFFFF}}, {{1, 3}}},
        {"modl by zero", One(Op::eOpModl, R(1), 0), {{1, 4}}, {{1, 4}}},
        {"addf", One(Op::eOpAddf, R(1), R(2)), {{1, F(1.5f)}, {2, F(2.25f)}}, {{1, F(3.75f)}}},
        {"subf", One(Op::eOpSubf, R(1), R(2)), {{1, F(1.5f)}, {2, F(2.25f)}}, {{1, F(-0.75f)}}},
        {"mulf", One(Op::eOpMulf, R(1), R(2)), {{1, F(1.5f)}, {2, F(-2.0f)}}, {{1, F(-3.0f)}}},
        {"divf", One(Op::eOpDivf, R(1), R(2)), {{1, F(3.0f)}, {2, F(2.0f)}}, {{1, F(1.5f)}}},
        {"divf by -0.0",
         One(Op::eOpDivf, R(1), R(2)),
         {{1, F(3.0f)}, {2, F(-0.0f)}},
         {{1, F(3.0f)}}},
        {"absf", One(Op::eOpAbsf, R(1), R(2)), {{2, F(-2.5f)}}, {{1, F(2.5f)}}},
        {"sinf",
         One(Op::eOpSinf, R(1), R(2)),
         {{2, F(0.5f)}},
         {{1, F(static_cast<float>(std::sin(0.5)))}}},
        {"cosf",
         One(Op::eOpCosf, R(1), R(2)),
         {{2, F(0.5f)}},
         {{1, F(static_cast<float>(std::cos(0.5)))}}},
        {"modf keeps the sign of d",
         One(Op::eOpModf, R(1), R(2)),
         {{1, F(-7.5f)}, {2, F(2.0f)}},
         {{1, F(-1.5f)}}},
        {"modf by zero",
         One(Op::eOpModf, R(1), R(2)),
         {{1, F(7.5f)}, {2, F(0.0f)}},
         {{1, F(7.5f)}}},
        {"addfl", One(Op::eOpAddfl, R(1), F(0.25f)), {{1, F(1.0f)}}, {{1, F(1.25f)}}},
        {"subfl", One(Op::eOpSubfl, R(1), F(0.25f)), {{1, F(1.0f)}}, {{1, F(0.75f)}}},
        {"mulfl", One(Op::eOpMulfl, R(1), F(4.0f)), {{1, F(1.5f)}}, {{1, F(6.0f)}}},
        {"divfl", One(Op::eOpDivfl, R(1), F(4.0f)), {{1, F(1.0f)}}, {{1, F(0.25f)}}},
        {"divfl by +0.0", One(Op::eOpDivfl, R(1), F(0.0f)), {{1, F(1.0f)}}, {{1, F(1.0f)}}},
        {"absfl", One(Op::eOpAbsfl, R(1), F(-0.0f)), {}, {{1, F(0.0f)}}},
        {"sinfl", One(Op::eOpSinfl, R(1), F(0.0f)), {{1, 7}}, {{1, F(0.0f)}}},
        {"cosfl", One(Op::eOpCosfl, R(1), F(0.0f)), {}, {{1, F(1.0f)}}},
        {"modfl", One(Op::eOpModfl, R(1), F(2.5f)), {{1, F(7.0f)}}, {{1, F(2.0f)}}},
    };
}

// Adds nothing to VmTest; the tests use its vm and its Load, Run, IsFree, IsReady and IsPending
// helpers.
class ReptileInterpreterTest : public VmTest {};

// Each case loads a tile of its own, so registers set by one case cannot leak into the next.
TEST_F(ReptileInterpreterTest, EveryOperationOnRegisters) {
    for (auto const& c : RegisterCases()) {
        SCOPED_TRACE(c.name);
        tReplicativeTile* tile = Load(c.program);
        // ASSERT returns from the whole test, so a null tile also skips every case after it.
        ASSERT_NE(tile, nullptr);
        for (auto const& [reg, value] : c.before) tile->r[reg] = value;
        Run(tile);
        EXPECT_TRUE(IsFree(tile)) << "ended by its ret";
        for (auto const& [reg, value] : c.after) {
            EXPECT_EQ(tile->r[reg], value) << "r" << reg;
        }
    }
}

TEST_F(ReptileInterpreterTest, DivfByNaNWritesNaN) {
    tReplicativeTile* tile = Load(One(Op::eOpDivf, R(1), R(2)));
    tile->r[1] = F(3.0f);
    // Unlike a zero divisor, which leaves d alone, a NaN divisor writes a result, and that result
    // must be NaN.
    tile->r[2] = F(kNaN);
    Run(tile);
    EXPECT_TRUE(std::isnan(AsF(tile->r[1])));
}

// A jump over "movl r5, 1": r5 stays 0 when the jump is taken.
TEST_F(ReptileInterpreterTest, JumpConditionsOnTheFlagWord) {
    // op is the jump under test, flags the value stored straight into flagWord, and taken whether
    // the jump must skip the movl.
    struct Case {
        uint8_t op;
        uint32_t flags;
        bool taken;
    };
    // Bit 0: equal; bits 1 and 2 differ: less.
    Case const cases[] = {
        {Op::eOpJmp, 0, true}, {Op::eOpJl, 0, false},  {Op::eOpJg, 0, true},
        {Op::eOpJe, 0, false}, {Op::eOpJle, 0, false}, {Op::eOpJge, 0, true},
        {Op::eOpJl, 2, true},  {Op::eOpJl, 6, false},  {Op::eOpJg, 1, false},
        {Op::eOpJg, 2, false}, {Op::eOpJe, 1, true},   {Op::eOpJle, 1, true},
        {Op::eOpJle, 4, true}, {Op::eOpJge, 4, false}, {Op::eOpJge, 7, true},
    };
    // Worked flags: 2 sets bit 1 only, so bits 1 and 2 differ, less holds and jl jumps; 6 sets
    // both, so less fails; 0 is neither equal nor less, so jg and jge jump; 7 has bit 0 and equal
    // bits 1 and 2, so jge jumps.
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << ZoReptile::Mnemonic(c.op) << " flags " << c.flags);
        // The jump takes 3 bytes and movl 9, so target 12 is the ret: a taken jump skips the movl.
        tReplicativeTile* tile = Load(Image().jump(c.op, 12).op9(Op::eOpMovl, R(5), 1).ret());
        // Set directly, so no compare instruction is needed ahead of the jump.
        tile->flagWord = c.flags;
        Run(tile);
        EXPECT_TRUE(IsFree(tile));
        EXPECT_EQ(tile->r[5], c.taken ? 0u : 1u);
    }
}

// Memory operands and the extents that end a tile. Each program ends "movl r9, 1 / ret", so
// r9 tells whether the instruction under test let the tile go on.
TEST_F(ReptileInterpreterTest, MemoryOperandsAndBounds) {
    // Program: mov d, r2 (9) / movl r9, 1 (9) / ret (1) / two data words: length 27.
    constexpr uint32_t kLength = 27;
    // The code takes 9 + 9 + 1 = 19 bytes, so the two data words sit at 19 and 23.
    constexpr uint32_t kData = 19;
    struct Case {
        char const* name;
        uint32_t destination;
        uint32_t r1;
        int written;  // position of the written word, -1: the tile ends without writing
    };
    // With length 27, a word at 23 ends exactly at 27 and is written, while one at 24 would run a
    // byte past and ends the tile. 0xFFFFFFFC plus 4 wraps to 0 in 32 bits, yet the write is still
    // refused. The memory indirect case reads 23 from the word at 19 and writes there.
    Case const cases[] = {
        {"direct at length - 4", M(kLength - 4), 0, kLength - 4},
        {"direct at length - 3", M(kLength - 3), 0, -1},
        {"register indirect", RI(1), kData, kData},
        {"register indirect at length - 3", RI(1), kLength - 3, -1},
        {"register indirect 0xFFFFFFFC", RI(1), 0xFFFFFFFCu, -1},
        {"memory indirect", MI(kData), 0, kData + 4},  // the word at kData points at kData + 4
        {"memory indirect, pointer word outside", MI(kLength - 3), 0, -1},
        {"memory indirect, position 0x3FFFFFFF", MI(0x3FFFFFFF), 0, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Image program;
        // The mov under test, then movl r9, 1, which runs only if the tile went on.
        program.op9(Op::eOpMov, c.destination, R(2)).op9(Op::eOpMovl, R(9), 1).ret();
        // The word at 19 holds 23 and the word at 23 holds 0; the memory indirect cases take their
        // target from the first.
        program.u32(kData + 4).u32(0);
        // Keeps kData and kLength in step with the encoding: if instruction sizes change, the
        // positions in the cases no longer match the image.
        ASSERT_EQ(program.size(), kLength);
        tReplicativeTile* tile = Load(program);
        tile->r[1] = c.r1;
        tile->r[2] = 0xDEADBEEF;
        Run(tile);
        EXPECT_TRUE(IsFree(tile));
        // r9 is 1 only when the mov let the tile reach the movl.
        EXPECT_EQ(tile->r[9], c.written >= 0 ? 1u : 0u);
        if (c.written >= 0) {
            EXPECT_EQ(Word(tile, static_cast<uint32_t>(c.written)), 0xDEADBEEFu);
        } else {
            // On a refused write both data words must still hold what the program put there.
            EXPECT_EQ(Word(tile, kData), kData + 4);
            EXPECT_EQ(Word(tile, kData + 4), 0u);
        }
    }
}

TEST_F(ReptileInterpreterTest, ByteOperands) {
    // Bytes 0..63 of the image are addressable directly; the program pads itself to 64 bytes.
    Image program;
    // Three 3-byte instructions and a ret take 10 bytes; the padding and the two pointer bytes
    // bring the image to 64.
    program
        .op3(Op::eOpMov8, 63, R8(1))         // image[63] = low byte of r1
        .op3(Op::eOpMov8, R8(2), RI8(3))     // r2 low byte = image[r3 & 0xFF]
        .op3(Op::eOpMovl8, 0x40 | 62, 0x77)  // image[image[62]] = 0x77
        .ret();
    while (program.size() < 62) program.u8(0);
    program.u8(60).u8(0);  // image[62] points at 60
    tReplicativeTile* tile = Load(program);
    tile->r[1] = 0x1234;
    tile->r[3] = 0x100 + 63;  // only the low byte is the pointer
    Run(tile);
    EXPECT_TRUE(IsFree(tile));
    // 0x1234 is stored as its low byte 0x34.
    EXPECT_EQ(tile->image[63], 0x34);
    // The second mov reads image[63], which the first just wrote: the instructions run in order
    // and see each other's stores.
    EXPECT_EQ(tile->r[2] & 0xFF, 0x34u);
    // The third wrote through the pointer byte 60 held at image[62].
    EXPECT_EQ(tile->image[60], 0x77);

    // A pointer byte past the length ends the tile.
    tReplicativeTile* outside =
        Load(Image().op3(Op::eOpMovl8, RI8(1), 5).op9(Op::eOpMovl, R(9), 1).ret());
    outside->r[1] = 13;  // length 13
    // Pointer 13 is one past the last byte of the 3 + 9 + 1 byte image, so the movl8 ends the tile
    // before the movl.
    Run(outside);
    EXPECT_TRUE(IsFree(outside));
    EXPECT_EQ(outside->r[9], 0u);
}

TEST_F(ReptileInterpreterTest, WhatEndsATile) {
    struct Case {
        char const* name;
        Image program;
    };
    // Each program places movl r9, 1 where it runs only if the tile goes on; the truncated movl
    // lacks 2 of its 9 bytes, and the 3-byte jumps aim at 3, the image length itself.
    Case const cases[] = {
        {"ret", Image().ret().op9(Op::eOpMovl, R(9), 1)},
        {"opcode 50", Image().op(50).op9(Op::eOpMovl, R(9), 1)},
        {"opcode 255", Image().op(255).op9(Op::eOpMovl, R(9), 1)},
        {"truncated movl", Image().op(Op::eOpMovl).u32(R(9)).u16(1)},
        {"jump to the length", Image().jump(Op::eOpJmp, 3)},
        {"truncated jump", Image().op(Op::eOpJmp).u8(0)},
        {"cmi count past the image", Image().cmi(77, 0, 0, {1}, 2)},
        {"end without ret", Image().op9(Op::eOpMovl, R(8), 1)},
        {"yield as the last byte", Image().op(Op::eOpYield)},
        {"restart to the length", Image().jump(Op::eOpRestart, 3)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        tReplicativeTile* tile = Load(c.program);
        Run(tile);
        EXPECT_TRUE(IsFree(tile));
        EXPECT_EQ(tile->r[9], 0u);
        // A freed tile also has its length reset to 0.
        EXPECT_EQ(tile->length, 0u);
    }
}

TEST_F(ReptileInterpreterTest, YieldKeepsTheTileReadyAndRestartParksIt) {
    // Alone, a yielding tile runs again at once and finishes within one call.
    tReplicativeTile* yielding = Load(Image().op(Op::eOpYield).op9(Op::eOpMovl, R(1), 1).ret());
    Run(yielding);
    EXPECT_TRUE(IsFree(yielding));
    // The tile gave way at the yield, yet within the same Run it came back and ran the movl after
    // it.
    EXPECT_EQ(yielding->r[1], 1u);

    // addl r1, 1 / restart 0: parked after each pass, with its program counter at 0.
    tReplicativeTile* parked = Load(Image().op9(Op::eOpAddl, R(1), 1).jump(Op::eOpRestart, 0));
    Run(parked);
    EXPECT_TRUE(IsPending(parked));
    EXPECT_FALSE(IsReady(parked));
    // Restart to 0 leaves pc at its target, so the next run starts again at the addl.
    EXPECT_EQ(parked->pc, 0u);
    EXPECT_EQ(parked->r[1], 1u);
    // A second Run takes it through one more pass: r1 becomes 2 and it parks again.
    Run(parked);
    EXPECT_TRUE(IsPending(parked));
    EXPECT_EQ(parked->r[1], 2u);
    // A parked tile never frees itself, so the test frees it.
    vm.DestroyTile(parked);
}

TEST_F(ReptileInterpreterTest, EndlessJumpRunsUntilTheBudgetAndStaysReady) {
    tReplicativeTile* tile = Load(Image().jump(Op::eOpJmp, 0));
    Run(tile);
    // Still ready once Run returned: the endless loop did not end the tile.
    EXPECT_TRUE(IsReady(tile));
    vm.DestroyTile(tile);
}

// A callee that records what it received, and may grow or free the tile that called it.
class Recorder : public ZoReptileProxy {
public:
    // What the callee does to the calling tile inside the call, chosen per run through act.
    enum class eAct { Nothing, Grow, Free, FreeAndCreate, Park };
    // A tile's cmi reaches this object by hash and instance 0.
    Recorder(ZoReptile* vm, uint32_t hash) : ZoReptileProxy(hash, vm, nullptr) {}
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                              uint32_t* arguments) override {
        calls++;
        lastMember = member;
        // Copies eleven words however many the cmi carried, so the words past its count must be
        // readable zero padding.
        for (int i = 0; i < 11; ++i) words[i] = arguments[i];  // a member that takes 11 words
        ZoReptile* vm = GetVM();
        switch (act) {
            // Forges 4096 bytes into the calling tile while its cmi is still executing; the test
            // expects the tile to go on to its movl and ret.
            case eAct::Grow: {
                std::vector<uint8_t> junk(4096, 0xEE);
                vm->ForgeData(-1, tile, junk.data(), static_cast<uint32_t>(junk.size()));
                break;
            }
            case eAct::Free:
                vm->DestroyTile(tile);
                break;
            // Frees the caller and creates a tile at once; the test expects CreateTile to hand
            // back the same pool entry.
            case eAct::FreeAndCreate:
                vm->DestroyTile(tile);
                created = vm->CreateTile(nullptr);
                break;
            // Parks the caller during its own call; r0 is still written, then the tile's turn
            // ends.
            case eAct::Park:
                vm->FlagTilePending(tile);
                break;
            default:
                break;
        }
        // The interpreter stores this in the caller's r0, where the tests look for it.
        return 0x600D;
    }
    void ReptileProcessRefreshMemberFieldInstance(tReplicativeTile*, uint32_t field, uint32_t size,
                                                  void* data) override {
        lastField = field;
        // Copied so the test can compare the bytes after the call returns.
        bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    int calls = 0;
    uint32_t lastMember = 0;
    uint32_t words[11] = {};
    uint32_t lastField = 0;
    std::vector<uint8_t> bytes;
    tReplicativeTile* created = nullptr;
    eAct act = eAct::Nothing;
};

TEST_F(ReptileInterpreterTest, CmiAndRmfiReachTheRegisteredObject) {
    Recorder callee(&vm, 55);
    // The cmi and rmfi below name instance 0, so the first Recorder of hash 55 must get id 0.
    ASSERT_EQ(callee.GetInstanceId(), 0u);
    Image program;
    // A cmi to hash 55, instance 0, member 3 with three words, then an rmfi to hash 55, instance
    // 0, field 9, size 3, followed by its three data bytes.
    program.cmi(55, 0, 3, {10, 20, 30})
        .u8(Op::eOpRmfi)
        .u32(55)
        .u16(0)
        .u8(9)
        .u8(3)
        .u8(1)
        .u8(2)
        .u8(3);
    program.op9(Op::eOpMovl, R(9), 1).ret();
    tReplicativeTile* tile = Load(program);
    Run(tile);
    EXPECT_TRUE(IsFree(tile));
    EXPECT_EQ(tile->r[0], 0x600Du);
    // The tile went on past both calls to the movl.
    EXPECT_EQ(tile->r[9], 1u);
    EXPECT_EQ(callee.lastMember, 3u);
    EXPECT_EQ(callee.words[0], 10u);
    EXPECT_EQ(callee.words[2], 30u);
    EXPECT_EQ(callee.words[3], 0u);  // zero padding past the count
    EXPECT_EQ(callee.lastField, 9u);
    EXPECT_EQ(callee.bytes, (std::vector<uint8_t>{1, 2, 3}));
}

// A cmi of no words at the very end of the image to a member that reads eleven.
TEST_F(ReptileInterpreterTest, ZeroWordCallAtTheImageEndReadsPadding) {
    Recorder callee(&vm, 55);
    // The cmi is the last instruction, with neither words nor ret after it, so the image ending
    // ends the tile.
    tReplicativeTile* tile = Load(Image().cmi(55, 0, 1, {}));
    tile->r[9] = 0;
    Run(tile);
    EXPECT_EQ(callee.calls, 1);
    // None of the eleven words came from the image; all read as zero.
    for (uint32_t w : callee.words) EXPECT_EQ(w, 0u);
    EXPECT_TRUE(IsFree(tile));
}

TEST_F(ReptileInterpreterTest, CalleeMayGrowParkOrFreeTheRunningTile) {
    Recorder callee(&vm, 55);
    Image program;
    program.cmi(55, 0, 1, {7}).op9(Op::eOpMovl, R(9), 1).ret();

    callee.act = Recorder::eAct::Grow;
    tReplicativeTile* grown = Load(program);
    Run(grown);
    EXPECT_TRUE(IsFree(grown));
    EXPECT_EQ(grown->r[9], 1u) << "runs on in the grown image";

    callee.act = Recorder::eAct::Park;
    tReplicativeTile* parked = Load(program);
    Run(parked);
    EXPECT_TRUE(IsPending(parked));
    // The callee returned before the park took effect, so r0 was still written.
    EXPECT_EQ(parked->r[0], 0x600Du);
    EXPECT_EQ(parked->r[9], 0u) << "a parked tile ends its turn";
    vm.DestroyTile(parked);

    callee.act = Recorder::eAct::Free;
    tReplicativeTile* freed = Load(program);
    // The complement of ready and pending: the tiles that were free before the run.
    uint64_t const freeBefore = ~(vm.GetReadyMask() | vm.GetPendingMask());
    Run(freed);
    EXPECT_TRUE(IsFree(freed));
    EXPECT_EQ(freed->r[0], 0u) << "a freed tile is not written";
    // Exactly one more tile, the freed one, is free afterwards.
    EXPECT_EQ(~(vm.GetReadyMask() | vm.GetPendingMask()), freeBefore | Bit(freed));

    // Freed and taken again at once by the callee: the new tile is left alone.
    callee.act = Recorder::eAct::FreeAndCreate;
    tReplicativeTile* reused = Load(program);
    Run(reused);
    ASSERT_EQ(callee.created, reused) << "the same pool entry";
    // The interpreter must neither free nor write a tile that now belongs to another owner, even
    // though it is the same pointer.
    EXPECT_TRUE(IsPending(reused)) << "the new owner's tile is still pending, not freed";
    EXPECT_EQ(reused->r[0], 0u);
    vm.DestroyTile(reused);
}

}  // namespace
