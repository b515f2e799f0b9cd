// Assembly text to exact bytes, label timing, refused forms, and the forging operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zaos/reptile/tests/ReptileTestSupport.h"

namespace {

using namespace reptile_test;
using Bytes = std::vector<uint8_t>;

// "04 01 00" -> bytes; "z9" stands for nine zero bytes.
Bytes Hex(std::string const& text) {
    Bytes bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == 'z') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != ' ') ++end;
            bytes.insert(bytes.end(), std::stoul(text.substr(i + 1, end - i - 1)), 0);
            i = end;
        } else {
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return bytes;
}

std::string Dump(uint8_t const* bytes, uint32_t length) {
    std::string text;
    char part[4];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(part, sizeof part, "%02X ", bytes[i]);
        text += part;
    }
    return text;
}

struct Case {
    char const* text;
    char const* bytes;
};

class ReptileAssemblerTest : public VmTest {
protected:
    // Each text assembles to exactly its bytes.
    template <size_t N>
    void ExpectAssembled(Case const (&cases)[N]) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.text);
            Bytes const bytes = Assemble(c.text);
            EXPECT_EQ(bytes, Hex(c.bytes))
                << Dump(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
    }
    Bytes Assemble(char const* source) {
        tReplicativeTile* tile = vm.CreateTile(nullptr);
        zaos::string text(source);
        vm.ILAssemble(text, tile);
        Bytes const bytes(tile->image, tile->image + tile->length);
        vm.DestroyTile(tile);
        return bytes;
    }
};


TEST_F(ReptileAssemblerTest, TextToBytes) {
    Case const cases[] = {
        {"movl r1, 5\nret", "04 01 00 00 80 05 00 00 00 31"},
        {"loop: addl r0, 1\njmp loop", "13 00 00 00 80 01 00 00 00 29 00 00"},
        {"mov [r2], r3", "03 02 00 00 C0 03 00 00 80"},
        {"movl r1, label+4\nlabel: ret", "04 01 00 00 80 0D 00 00 00 31"},
        {"movl r1, label-4\nlabel: ret", "04 01 00 00 80 05 00 00 00 31"},
        {"cmi 7, 1, 2, 3, 10, 20, 30",
         "01 07 00 00 00 01 00 02 03 0A 00 00 00 14 00 00 00 1E 00 00 00"},
        {"rmfi 9, 0, 1, 8, 0x01020304, 5", "02 09 00 00 00 00 00 01 08 04 03 02 01 05 00 00 00"},
        {"nop\r\nret", "31"},
        {"  nop\n\tyield\nret", "00 2F 31"},
        {"L: nop\nmovl r1, L", "00 04 01 00 00 80 00 00 00 00"},
        {"movl r1, 0x10\nmovl r2, 010\nmovl r3, 12abc",
         "04 01 00 00 80 10 00 00 00 04 02 00 00 80 08 00 00 00 04 03 00 00 80 0C 00 00 00"},
        {"movl r1, -1", "04 01 00 00 80 FF FF FF FF"},
        {"mov r, r31", "03 00 00 00 80 1F 00 00 80"},
        {"mov 20, [30]", "03 14 00 00 00 1E 00 00 40"},
        {"movl [5], 1", "04 05 00 00 40 01 00 00 00"},
        {"mov8 [r2], 5\nmovl8 63, 255", "05 C2 05 06 3F FF"},
        {"addfl r4, 0x3FC00000", "21 04 00 00 80 00 00 C0 3F"},
        {"restart 0x1234\njge 0xFFFF", "30 34 12 2E FF FF"},
        {"cmi 0, 0, 4, 2, 0, 0", "01 00 00 00 00 00 00 04 02 00 00 00 00 00 00 00 00"},
        {"x:\nx: movl r1, x", "04 01 00 00 80 00 00 00 00"},
    };
    ExpectAssembled(cases);
}

// A pending label takes its position when the next mnemonic is read, before the instruction in
// progress is evaluated: a jump one instruction down resolves at once, one further down is set
// aside and resolved at the end with the label's last definition.
TEST_F(ReptileAssemblerTest, LabelTiming) {
    Case const cases[] = {
        {"jmp L\nL: nop\nL: ret", "29 03 00 00 31"},
        {"jmp L\nnop\nL: nop\nL: ret", "29 05 00 00 00 31"},
        {"jmp end\nmovl r1, 1\nend: ret", "29 0C 00 04 01 00 00 80 01 00 00 00 31"},
        {"jmp a\njmp b\nnop\na: nop\nb: ret", "29 07 00 29 08 00 00 00 31"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Assemble(c.text), Hex(c.bytes));
    }
}

// Every label names the instruction that follows it, however many stand before it, on lines of
// their own or indented: each source assembles to the same image as the program written with one
// label in the first column of its instruction.
TEST_F(ReptileAssemblerTest, EveryLabelIsKept) {
    struct Same {
        char const* text;
        char const* plain;
    };
    Same const cases[] = {
        {"start:\nloop:\naddl r0, 1\njmp start\njmp loop",
         "start: addl r0, 1\njmp start\njmp start"},
        {"a:\nb: nop\njmp a\njmp b", "a: nop\njmp a\njmp a"},
        {"a: b: nop\njmp a\njmp b", "a: nop\njmp a\njmp a"},
        {"jmp x\nnop\nx:\ny:\nret\njmp y", "jmp x\nnop\nx: ret\njmp x"},
        {"nop\n  loop:\n  addl r0, 1\n  jmp loop", "nop\nloop: addl r0, 1\njmp loop"},
        {"nop\n\tloop: addl r0, 1\n\tjmp loop", "nop\nloop: addl r0, 1\njmp loop"},
        {"movl r1, 5\n  end:\nret\njmp end", "movl r1, 5\nend: ret\njmp end"},
        {"jmp end\nnop\n end:  \n\n  last: ret\njmp last",
         "jmp end\nnop\nend: ret\njmp end"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes const bytes = Assemble(c.text);
        EXPECT_EQ(bytes, Assemble(c.plain)) << Dump(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
}

// A number is checked whole against its field, at every width: one that does not fit drops its
// instruction as any other out-of-range operand does, never wrapping into a value that fits.
TEST_F(ReptileAssemblerTest, NumbersMustFitTheirField) {
    Case const dropped[] = {
        {"jmp 4294967296\nret", "z3 31"},
        {"jge 0x100000005\nret", "z3 31"},
        {"jmp 0xFFFFFFFF+5\nret", "z3 31"},
        {"mov 4294967300, r1\nret", "z9 31"},
        {"mov r1, [0x100000004]\nret", "z9 31"},
        {"movl r1, 0x100000000\nret", "z9 31"},
        {"movl r1, 99999999999999999999999\nret", "z9 31"},
        {"movl r1, 0xFFFFFFFF+1\nret", "z9 31"},
        {"movl r1, -4294967295\nret", "z9 31"},
        {"mov8 0x100000001, r1\nret", "z3 31"},
        {"movl8 1, 256\nret", "z3 31"},
        {"movl8 1, 0x100000001\nret", "z3 31"},
        {"movl8 1, -129\nret", "z3 31"},
        {"cmi 7, 4294967296, 1, 0\nret", "z9 31"},
        {"cmi 0x100000007, 0, 1, 0\nret", "z9 31"},
        {"cmi 7, 0, 0x100000001, 0\nret", "z9 31"},
        {"cmi 7, 0, 1, 1, 0x100000000\nret", "z13 31"},
        {"rmfi 9, 0, 1, 4, 0x100000000\nret", "z13 31"},
    };
    ExpectAssembled(dropped);
    // The widest numbers that fit, and negative literals in two's complement.
    Case const kept[] = {
        {"movl r1, 4294967295", "04 01 00 00 80 FF FF FF FF"},
        {"movl r1, -2147483648", "04 01 00 00 80 00 00 00 80"},
        {"movl8 1, 255\nmovl8 2, -128\nmovl8 3, -1", "06 01 FF 06 02 80 06 03 FF"},
        {"mov 0x3FFFFFFF, r1", "03 FF FF FF 3F 01 00 00 80"},
        {"cmi 0xFFFFFFFF, 0xFFFF, 255, 0", "01 FF FF FF FF FF FF FF 00"},
    };
    ExpectAssembled(kept);
}

// Each refused instruction is dropped; the bytes reserved for it are 0 and the ret behind it
// keeps its position.
TEST_F(ReptileAssemblerTest, RefusedForms) {
    Case const cases[] = {
        {"movl r32, 1\nret", "z9 31"},
        {"cmi 1,1,1,13,1,2,3,4,5,6,7,8,9,10,11,12,13\nret", "z61 31"},
        {"cmi 1,1,1,13,5\nret", "z13 31"},
        {"cmi 1,1,1,2,5\nret", "z13 31"},
        {"cmi 1,0x10000,1,0\nret", "z9 31"},
        {"cmi 1,0,256,0\nret", "z9 31"},
        {"cmi 1,1,1\nret", "z9 31"},
        {"rmfi 1,0,1,3,5\nret", "z13 31"},
        {"movl r1, 1+2+3\nret", "z9 31"},
        {"movl r1, 5 6\nret", "z9 31"},
        {"mov8 64, r1\nret", "z3 31"},
        {"mov8 r1, [r40]\nret", "z3 31"},
        {"jmp 0x10000\nret", "z3 31"},
        {"jmp nowhere\nret", "z3 31"},
        {"movl r1, ?x\nret", "z9 31"},
        {"mov [r2+4], r1\nret", "z9 31"},
        {"mov 0x40000000, r1\nret", "z9 31"},
        {"movl r1\nret", "z5 31"},
        {"jmp\nret", "z1 31"},
        {"movl r1, 5\nfoo r2\nret", "04 01 00 00 80 05 00 00 00 31"},
    };
    ExpectAssembled(cases);
}

// A register or a bracket where the field takes a plain number (a target, a literal, a cmi or
// rmfi field) does not fit that field: the instruction is dropped, as for a number out of range.
TEST_F(ReptileAssemblerTest, LocationsWhereNumbersBelongAreRefused) {
    Case const cases[] = {
        {"jmp r40\nret", "z3 31"},
        {"jmp r5\nret", "z3 31"},
        {"jge r0\nret", "z3 31"},
        {"restart r99\nret", "z3 31"},
        {"jmp [5]\nret", "z3 31"},
        {"movl r1, r40\nret", "z9 31"},
        {"movl r1, r5\nret", "z9 31"},
        {"addl r1, [5]\nret", "z9 31"},
        {"movl [5], [r1]\nret", "z9 31"},
        {"movl8 1, r2\nret", "z3 31"},
        {"movl8 1, [2]\nret", "z3 31"},
        {"cmi 1, 0, 1, 1, r40\nret", "z13 31"},
        {"cmi r1, 0, 1, 0\nret", "z9 31"},
        {"cmi 1, [0], 1, 0\nret", "z9 31"},
        {"rmfi 9, 0, 1, 4, r3\nret", "z13 31"},
        // A label named like a register is not reached through the register's name.
        {"r99: nop\njmp r99\nret", "00 z3 31"},
    };
    ExpectAssembled(cases);
}

// A label may be named like a mnemonic: in operand position the name stands for the label.
// A mnemonic after an instruction's last operand still begins the next instruction.
TEST_F(ReptileAssemblerTest, LabelsNamedLikeMnemonics) {
    Case const cases[] = {
        {"jmp ret\nret: ret", "29 03 00 31"},
        {"ret: ret\njmp ret", "31 29 00 00"},
        {"nop: nop\njmp nop", "00 29 00 00"},
        {"movl: movl r1, movl", "04 01 00 00 80 00 00 00 00"},
        {"nop nop\nret", "00 00 31"},
        {"jmp 4 ret\nret", "29 04 00 31 31"},
        {"movl r1, 5 ret", "04 01 00 00 80 05 00 00 00 31"},
    };
    ExpectAssembled(cases);
}

// One sign at most before each term, and no negative class hash.
TEST_F(ReptileAssemblerTest, SignsAndClassHashes) {
    Case const cases[] = {
        {"movl r1, 3-+5\nret", "z9 31"},
        {"movl r1, 3+-5\nret", "z9 31"},
        {"movl r1, --5\nret", "z9 31"},
        {"cmi -1, 0, 1, 0\nret", "z9 31"},
        {"cmi -7, 0, 1, 0\nret", "z9 31"},
        {"movl r1, 3-5", "04 01 00 00 80 FE FF FF FF"},
        {"movl r1, -5+3", "04 01 00 00 80 FE FF FF FF"},
        {"cmi 7, 0, 1, 1, -1", "01 07 00 00 00 00 00 01 01 FF FF FF FF"},
    };
    ExpectAssembled(cases);
}

// The text gets "\nnop\n" appended; assembling writes from position 0 and never shortens, and
// a dropped instruction inside an older, longer image leaves zeros, not the old bytes.
TEST_F(ReptileAssemblerTest, AssemblesOverAnOlderImage) {
    tReplicativeTile* tile = vm.CreateTile(nullptr);
    Bytes const old(16, 0xEE);
    vm.ForgeData(0, tile, old.data(), 16);
    zaos::string text("jmp nowhere\nret");
    vm.ILAssemble(text, tile);
    EXPECT_TRUE(text == "jmp nowhere\nret\nnop\n");
    EXPECT_EQ(tile->length, 16u);
    EXPECT_EQ(Bytes(tile->image, tile->image + 5), Hex("00 00 00 31 EE"));
}

TEST_F(ReptileAssemblerTest, ParsedItemRecordsOperands) {
    zaos::string text("mov [r2], label+4");
    ZoReptile::tOpBlockDesc item{};
    item.kind = ZoReptile::tOpBlockDesc::kKindInstruction;
    item.opcode = ZoReptile::eOpMov;
    item.operandCount = 2;
    item.operands[0].flags = ZoReptile::tOpBlockDesc::kOpenBracket |
                             ZoReptile::tOpBlockDesc::kCloseBracket |
                             ZoReptile::tOpBlockDesc::kHasTerm;
    item.operands[0].termCount = 1;
    item.operands[0].terms[0] = {8, 0, 5, 7, 0, 0};
    item.operands[1].flags = ZoReptile::tOpBlockDesc::kHasTerm | ZoReptile::tOpBlockDesc::kPlus;
    item.operands[1].termCount = 2;
    item.operands[1].terms[0] = {8, 0, 10, 15, 0, 0};
    item.operands[1].terms[1] = {8, 0, 16, 17, 0, 1};
    ZoReptile::tLabelMap labels;
    EXPECT_FALSE(vm.ILOpParseBlocks(text, &item, labels));
    labels["label"] = 20;
    ASSERT_TRUE(vm.ILOpParseBlocks(text, &item, labels));
    EXPECT_EQ(item.operands[0].value, 2u);
    EXPECT_NE(item.operands[0].flags & ZoReptile::tOpBlockDesc::kRegister, 0u);
    EXPECT_EQ(item.operands[0].terms[0].flags, ZoReptile::tOpBlockDesc::kTermRegister);
    EXPECT_EQ(item.operands[1].terms[0].flags, ZoReptile::tOpBlockDesc::kTermLabel);
    EXPECT_EQ(item.operands[1].terms[1].flags, ZoReptile::tOpBlockDesc::kTermNumber);
    EXPECT_EQ(item.operands[1].value, 24u);
    EXPECT_EQ(ZoReptile::InstructionSize(ZoReptile::eOpCmi, 7), 21u);
    EXPECT_EQ(ZoReptile::InstructionSize(ZoReptile::eOpJge, 1), 3u);
}

class ReptileForgeTest : public VmTest {};

TEST_F(ReptileForgeTest, AppendsAtTheLengthAndGrowsExactly) {
    tReplicativeTile* tile = vm.CreateTile(nullptr);
    vm.ForgeOp_Jmp(-1, tile, 0x0102);
    vm.ForgeOp_Yield(-1, tile);
    tReplicativeTile::tOpMov mov{R(1), M(40)};
    vm.ForgeOp_Mov(-1, tile, &mov);
    tReplicativeTile::tOpMov literal{R(2), 0xA0B0C0D0};
    vm.ForgeOp_MovL(-1, tile, &literal);
    vm.ForgeOp_Restart(-1, tile, 3);
    vm.ForgeOp_Nop(-1, tile);
    tReplicativeTile::tOpCallInstanceMemberClassHash call{0x11223344, 0x5566, 7, 2};
    uint32_t const words[2] = {1, 2};
    vm.ForgeOp_Call_Member(-1, tile, &call, words);
    tReplicativeTile::tOpRefreshInstanceMemberFieldClassHash refresh{9, 1, 5, 3};
    vm.ForgeOp_Refresh_MemberField(-1, tile, &refresh, "xyz");
    vm.ForgeOp_Ret(-1, tile);
    Bytes const expected =
        Hex("29 02 01 2F 03 01 00 00 80 28 00 00 00 04 02 00 00 80 D0 C0 B0 A0 30 03 00 00 "
            "01 44 33 22 11 66 55 07 02 01 00 00 00 02 00 00 00 "
            "02 09 00 00 00 01 00 05 03 78 79 7A 31");
    EXPECT_EQ(Bytes(tile->image, tile->image + tile->length), expected);
    EXPECT_EQ(tile->capacity, tile->length) << "grown to exactly the length";
}

TEST_F(ReptileForgeTest, PositionsAndLimits) {
    tReplicativeTile* tile = vm.CreateTile(nullptr);
    Bytes const stale(32, 0xEE);
    vm.ForgeData(0, tile, stale.data(), 32);
    vm.DestroyTile(tile);
    ASSERT_EQ(vm.CreateTile(nullptr), tile);
    ASSERT_EQ(tile->length, 0u);

    vm.ForgeOp_Ret(10, tile);  // gap bytes are 0, not what the image held before
    EXPECT_EQ(tile->length, 11u);
    EXPECT_EQ(Bytes(tile->image, tile->image + 11), Hex("z10 31"));
    vm.ForgeOp_Nop(2, tile);  // inside the image: the length stays
    EXPECT_EQ(tile->length, 11u);
    EXPECT_EQ(tile->image[2], 0x00);

    vm.ForgeOp_Ret(-2, tile);  // refused
    EXPECT_EQ(tile->length, 11u);

    tile->maxLength = 13;
    vm.ForgeOp_Jmp(-1, tile, 1);  // 11 + 3 > 13: nothing
    EXPECT_EQ(tile->length, 11u);
    vm.ForgeOp_Yield(-1, tile);  // a smaller one still fits
    EXPECT_EQ(tile->length, 12u);
    vm.ForgeOp_Ret(0x7FFFFFFF, tile);  // far beyond: nothing, no overflow
    EXPECT_EQ(tile->length, 12u);
}

}  // namespace
