// Forging single instructions into tiles, and the one-pass assembler.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zaos/reptile/ZoReptile.h"

namespace {

using tOpBlockDesc = ZoReptile::tOpBlockDesc;

// Indexed by opcode: BuildAssemblerTables maps each name to its index and Mnemonic returns the
// entry at an index, so the order must follow ZoReptile's opcode numbering; entry 0, "nop", names
// the opcode a zeroed byte holds.
char const* const kMnemonics[ZoReptile::eOpCount] = {
    "nop",   "cmi",  "rmfi", "mov",   "movl",  "mov8",  "movl8", "and",   "xor",     "or",
    "andl",  "xorl", "orl",  "add",   "sub",   "mul",   "div",   "abs",   "mod",     "addl",
    "subl",  "mull", "divl", "absl",  "modl",  "addf",  "subf",  "mulf",  "divf",    "absf",
    "sinf",  "cosf", "modf", "addfl", "subfl", "mulfl", "divfl", "absfl", "sinfl",   "cosfl",
    "modfl", "jmp",  "jl",   "jg",    "je",    "jle",   "jge",   "yield", "restart", "ret"};

// Separator codes.
constexpr uint8_t kComma = 1, kOpenBracket = 2, kCloseBracket = 3, kPlus = 4, kMinus = 5,
                  kColon = 6, kBlank = 9;

// Most argument or data words one cmi or rmfi may carry; it sizes the bytes buffer of ILForgeOp (8
// header bytes plus 4 per word, 56 in all), and ILForgeOp refuses more.
constexpr uint32_t kMaxCallArguments = 12;
// The opcode byte plus the 8 header bytes ILForgeOp lays out (32-bit hash, 16-bit instance, member
// byte, count byte); arguments start right after.
constexpr uint32_t kHeaderBytes = 9;

// Encoding families: each one picks both the operand checks in ILForgeOp and the size rule used by
// OpCodeDesc and EncodedSize.
enum class eForm { Bare, Call, Refresh, Word, Literal, Byte, ByteLiteral, Jump };

// Listed opcodes are matched first and the rest by range, relying on the opcode order of
// kMnemonics: addl..modl and addfl..modfl are literal forms, jmp through restart are jump forms,
// and every other opcode, an out-of-range one included, is a word form. Yield lies inside the jump
// range but its own case has already returned Bare.
eForm FormOf(uint32_t op) {
    switch (op) {
        case ZoReptile::eOpNop:
        case ZoReptile::eOpYield:
        case ZoReptile::eOpRet:
            return eForm::Bare;
        case ZoReptile::eOpCmi:
            return eForm::Call;
        case ZoReptile::eOpRmfi:
            return eForm::Refresh;
        case ZoReptile::eOpMov8:
            return eForm::Byte;
        case ZoReptile::eOpMovl8:
            return eForm::ByteLiteral;
        case ZoReptile::eOpMovl:
        case ZoReptile::eOpAndl:
        case ZoReptile::eOpXorl:
        case ZoReptile::eOpOrl:
            return eForm::Literal;
        default:
            if (op >= ZoReptile::eOpAddl && op <= ZoReptile::eOpModl) return eForm::Literal;
            if (op >= ZoReptile::eOpAddfl && op <= ZoReptile::eOpModfl) return eForm::Literal;
            if (op >= ZoReptile::eOpJmp && op <= ZoReptile::eOpRestart && op != ZoReptile::eOpYield)
                return eForm::Jump;
            return eForm::Word;
    }
}

// InstructionSize reads these as fixed operands, fixed bytes and bytes per further operand: a jump
// with one operand takes 1 + 2 = 3 bytes and a byte form with two takes 1 + 2 = 3, matching
// EncodedSize.
ZoReptile::tOpCodeDesc const kBare{0, 1, 0}, kCallDesc{4, 9, 4}, kByteDesc{0, 1, 1},
    kJumpDesc{0, 1, 2}, kWordDesc{0, 1, 4};

// Whether a value fits an unsigned field of that many bits.
bool FitsUnsigned(int64_t value, uint32_t bits) {
    // The shift is done in 64 bits, so widths up to 32 do not overflow; 8 bits accepts 0..255 and
    // rejects -1, which EncodedSize uses as its missing-count value.
    return value >= 0 && value < (int64_t{1} << bits);
}

// Whether the operand is a plain number or sum: a register or a bracket names a location,
// which a target, a literal or a cmi/rmfi field cannot hold.
bool IsPlain(tOpBlockDesc::tOperand const& operand) {
    // Only the register and bracket flags count; '+' and '-' flags leave an operand plain, so
    // "lbl+4" stays a number.
    uint32_t const location =
        tOpBlockDesc::kRegister | tOpBlockDesc::kOpenBracket | tOpBlockDesc::kCloseBracket;
    return (operand.flags & location) == 0;
}

// Whether the operand is a plain number that fits an unsigned field of that many bits.
bool FitsField(tOpBlockDesc::tOperand const& operand, uint32_t bits) {
    return IsPlain(operand) && FitsUnsigned(operand.value, bits);
}

// Whether a literal operand fits a field of that many bits, unsigned or in two's complement;
// the field's bits of the value.
bool FitsLiteral(tOpBlockDesc::tOperand const& operand, uint32_t bits, uint32_t& field) {
    if (!IsPlain(operand)) return false;
    int64_t const value = operand.value;
    // Accepts -2^(bits-1) up to 2^bits - 1, so a field takes both signed and unsigned spellings:
    // for 8 bits, -128..255.
    if (value < -(int64_t{1} << (bits - 1)) || value >= (int64_t{1} << bits)) return false;
    // Masking keeps the low bits, so "-1" gives 0xFF in 8 bits, the same bits as "255", and
    // 0xFFFFFFFF in 32 bits.
    field = static_cast<uint32_t>(static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1));
    return true;
}

// A location that fits: a register number or a direct position up to max.
bool FitsLocation(tOpBlockDesc::tOperand const& operand, uint32_t maxPosition) {
    // Registers are bounded by the register-number mask, other locations by maxPosition; a
    // negative value fails either way, so an offset sum below zero cannot be a location.
    bool const isRegister = (operand.flags & tOpBlockDesc::kRegister) != 0;
    return operand.value >= 0 &&
           operand.value <= (isRegister ? ZoReptile::kRegisterNumberMask : maxPosition);
}

// 32-bit operand word of an evaluated operand; false when it cannot be encoded.
bool OperandWord(tOpBlockDesc::tOperand const& operand, uint32_t& word) {
    // The value fills the low bits and flag bits are ORed above it; only the '[' flag marks
    // indirection, so "[r3]" yields 3 with both the register and indirect bits set.
    if (!FitsLocation(operand, ZoReptile::kOperandPositionMask)) return false;
    bool const isRegister = (operand.flags & tOpBlockDesc::kRegister) != 0;
    word = static_cast<uint32_t>(operand.value);
    if (isRegister) word |= ZoReptile::kOperandRegister;
    if ((operand.flags & tOpBlockDesc::kOpenBracket) != 0) word |= ZoReptile::kOperandIndirect;
    return true;
}

// 8-bit operand byte; false when it cannot be encoded.
bool OperandByte(tOpBlockDesc::tOperand const& operand, uint8_t& byte) {
    // Same layout as OperandWord squeezed into one byte, with the smaller byte position bound.
    if (!FitsLocation(operand, ZoReptile::kBytePositionMask)) return false;
    bool const isRegister = (operand.flags & tOpBlockDesc::kRegister) != 0;
    byte = static_cast<uint8_t>(operand.value);
    if (isRegister) byte |= ZoReptile::kByteRegister;
    if ((operand.flags & tOpBlockDesc::kOpenBracket) != 0) byte |= ZoReptile::kByteIndirect;
    return true;
}

// memcpy stores the word in host byte order at any alignment; the tile bytes follow that order.
void PutWord(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// The register number of a token "r" + decimal digits ("r" alone is r0); -1 for other tokens.
// Numbers that do not fit give a value above 31.
int64_t RegisterNumber(char const* token, size_t length) {
    // Only a lowercase 'r' qualifies, and any non-digit after it returns -1, so words such as
    // "ret" or "run" fall through to labels.
    if (length == 0 || token[0] != 'r') return -1;
    int64_t number = 0;
    for (size_t i = 1; i < length; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(token[i]))) return -1;
        // Accumulation stops once the number passes the mask, so long digit strings cannot
        // overflow: with a mask of 31, "r123456" goes 1, 12, 123 and stops at 123.
        if (number <= ZoReptile::kRegisterNumberMask) number = number * 10 + (token[i] - '0');
    }
    return number;
}

}  // namespace

// ---- tables -------------------------------------------------------------------------------------

void ZoReptile::BuildAssemblerTables() {
    // Each name maps to its index in kMnemonics, so lookup is exact and case-sensitive; on a
    // repeated name emplace keeps the first.
    for (uint32_t op = 0; op < eOpCount; ++op) m_Mnemonics.emplace(kMnemonics[op], op);
    // Every byte not set below stays 0, which marks it as a token character.
    std::memset(m_Separators, 0, sizeof m_Separators);
    m_Separators[static_cast<uint8_t>(',')] = kComma;
    m_Separators[static_cast<uint8_t>('[')] = kOpenBracket;
    m_Separators[static_cast<uint8_t>(']')] = kCloseBracket;
    m_Separators[static_cast<uint8_t>('+')] = kPlus;
    m_Separators[static_cast<uint8_t>('-')] = kMinus;
    m_Separators[static_cast<uint8_t>(':')] = kColon;
    m_Separators[static_cast<uint8_t>(' ')] = kBlank;
    m_Separators[static_cast<uint8_t>('\t')] = kBlank;
}

// Returns references to namespace constants, valid for the program's lifetime; cmi and rmfi share
// one descriptor, as do the two byte forms.
ZoReptile::tOpCodeDesc const& ZoReptile::OpCodeDesc(uint32_t opcode) {
    switch (FormOf(opcode)) {
        case eForm::Bare:
            return kBare;
        case eForm::Call:
        case eForm::Refresh:
            return kCallDesc;
        case eForm::Byte:
        case eForm::ByteLiteral:
            return kByteDesc;
        case eForm::Jump:
            return kJumpDesc;
        default:
            return kWordDesc;
    }
}

// With fewer operands than the fixed ones (a cmi of three operands) the fixed bytes alone.
uint32_t ZoReptile::InstructionSize(uint32_t opcode, uint32_t operandCount) {
    tOpCodeDesc const& desc = OpCodeDesc(opcode);
    if (operandCount < desc.fixedOperands) return desc.fixedBytes;
    // Example: a cmi with six operands takes (6 - 4) * 4 + 9 = 17 bytes; a word form with two
    // takes 2 * 4 + 1 = 9.
    return (operandCount - desc.fixedOperands) * desc.bytesPerOperand + desc.fixedBytes;
}

char const* ZoReptile::Mnemonic(uint32_t opcode) {
    // nullptr for an opcode at or past eOpCount.
    return opcode < eOpCount ? kMnemonics[opcode] : nullptr;
}

int ZoReptile::MnemonicOpCode(char const* text, size_t length) const {
    // Copies the slice into a string for the lookup; -1 means the text is not a mnemonic, which
    // Token in the assembler relies on.
    auto const found = m_Mnemonics.find(std::string(text, length));
    return found != m_Mnemonics.end() ? found->second : -1;
}

// ---- forging ------------------------------------------------------------------------------------

// Room for `size` bytes at pos (-1: the length), or null. The image grows to exactly the new
// length; bytes between the old length and pos become 0 (never stale bytes of an earlier use).
uint8_t* ZoReptile::Reserve(int64_t pos, tReplicativeTile* tile, uint32_t size) {
    // -1 appends at the current length; any other negative position is refused.
    if (tile == nullptr || pos < -1) return nullptr;
    uint64_t const start = pos == -1 ? tile->length : static_cast<uint64_t>(pos);
    // Summed in 64 bits, so start + size cannot wrap before the maxLength check.
    uint64_t const end = start + size;
    if (end > tile->maxLength) return nullptr;
    // The length never shrinks: writing inside the image keeps it, writing past it extends it.
    uint32_t const length = static_cast<uint32_t>(end > tile->length ? end : tile->length);
    // Without ReserveImage beforehand, each append reallocates to the exact new length; when
    // realloc fails the old image and length are left as they were.
    if (tile->image == nullptr || tile->capacity < length) {
        auto* image = static_cast<uint8_t*>(std::realloc(tile->image, length));
        if (image == nullptr) return nullptr;
        tile->image = image;
        tile->capacity = length;
    }
    // Example: length 10, pos 14, size 3 gives end 17; bytes 10..13 are zeroed and the length
    // becomes 17.
    if (start > tile->length) std::memset(tile->image + tile->length, 0, start - tile->length);
    tile->length = length;
    return tile->image + start;
}

// Only raises the capacity, never past maxLength; length and contents stay, so later appends
// through Reserve need no reallocation.
bool ZoReptile::ReserveImage(tReplicativeTile* tile, uint32_t capacity) {
    if (tile == nullptr || capacity > tile->maxLength) return false;
    if (tile->image != nullptr && tile->capacity >= capacity) return true;
    auto* image = static_cast<uint8_t*>(std::realloc(tile->image, capacity));
    if (image == nullptr) return false;
    tile->image = image;
    tile->capacity = capacity;
    return true;
}

bool ZoReptile::ForgeRaw(int64_t pos, tReplicativeTile* tile, uint8_t opcode,
                         uint8_t const* operands, uint32_t operandBytes) {
    // Opcode byte first, operand bytes right after; false only when Reserve refuses the room.
    uint8_t* at = Reserve(pos, tile, 1 + operandBytes);
    if (at == nullptr) return false;
    at[0] = opcode;
    if (operandBytes > 0) std::memcpy(at + 1, operands, operandBytes);
    return true;
}

bool ZoReptile::ForgeData(int64_t pos, tReplicativeTile* tile, void const* data, uint32_t size) {
    uint8_t* at = Reserve(pos, tile, size);
    if (at == nullptr) return false;
    if (size > 0) std::memcpy(at, data, size);
    return true;
}

// The ForgeOp_ helpers discard ForgeRaw's result, so a refused write leaves the tile as it was
// without telling the caller.
void ZoReptile::ForgeOp_Nop(int pos, tReplicativeTile* tile) {
    ForgeRaw(pos, tile, eOpNop, nullptr, 0);
}

void ZoReptile::ForgeOp_Jmp(int pos, tReplicativeTile* tile, uint16_t target) {
    // The 16-bit target goes into the two bytes after the opcode, in host byte order.
    ForgeRaw(pos, tile, eOpJmp, reinterpret_cast<uint8_t const*>(&target), sizeof target);
}

void ZoReptile::ForgeOp_Yield(int pos, tReplicativeTile* tile) {
    ForgeRaw(pos, tile, eOpYield, nullptr, 0);
}

void ZoReptile::ForgeOp_Restart(int pos, tReplicativeTile* tile, uint16_t target) {
    ForgeRaw(pos, tile, eOpRestart, reinterpret_cast<uint8_t const*>(&target), sizeof target);
}

void ZoReptile::ForgeOp_Mov(int pos, tReplicativeTile* tile, tReplicativeTile::tOpMov* operands) {
    // Copies sizeof(tOpMov) bytes of the structure exactly as it lies in memory.
    ForgeRaw(pos, tile, eOpMov, reinterpret_cast<uint8_t const*>(operands), sizeof *operands);
}

void ZoReptile::ForgeOp_MovL(int pos, tReplicativeTile* tile, tReplicativeTile::tOpMov* operands) {
    ForgeRaw(pos, tile, eOpMovl, reinterpret_cast<uint8_t const*>(operands), sizeof *operands);
}

void ZoReptile::ForgeOp_Ret(int pos, tReplicativeTile* tile) {
    ForgeRaw(pos, tile, eOpRet, nullptr, 0);
}

void ZoReptile::ForgeOp_Call_Member(int pos, tReplicativeTile* tile,
                                    tReplicativeTile::tOpCallInstanceMemberClassHash* header,
                                    uint32_t const* arguments) {
    // The size comes from the header's own argument count, 9 + 4 per argument, and arguments must
    // hold that many words.
    uint32_t const argumentBytes = 4u * header->argumentCount;
    uint8_t* at = Reserve(pos, tile, kHeaderBytes + argumentBytes);
    if (at == nullptr) return;
    at[0] = eOpCmi;
    std::memcpy(at + 1, header, sizeof *header);
    if (argumentBytes > 0) std::memcpy(at + kHeaderBytes, arguments, argumentBytes);
}

void ZoReptile::ForgeOp_Refresh_MemberField(
    int pos, tReplicativeTile* tile,
    tReplicativeTile::tOpRefreshInstanceMemberFieldClassHash* header, void const* data) {
    // rmfi carries header->size raw data bytes after the 9 header bytes.
    uint8_t* at = Reserve(pos, tile, kHeaderBytes + header->size);
    if (at == nullptr) return;
    at[0] = eOpRmfi;
    std::memcpy(at + 1, header, sizeof *header);
    if (header->size > 0) std::memcpy(at + kHeaderBytes, data, header->size);
}

// ---- the assembler ------------------------------------------------------------------------------

bool ZoReptile::ILOpParseBlocks(zaos::string& text, tOpBlockDesc* item, tLabelMap& labels) {
    // An item that tokenizing already flagged is refused before any term is read.
    if (item->invalid != 0) return false;
    // Operands past kMaxOperands were only counted, never stored, so only the stored ones are
    // resolved.
    uint32_t const count = item->operandCount < tOpBlockDesc::kMaxOperands
                               ? item->operandCount
                               : tOpBlockDesc::kMaxOperands;
    for (uint32_t k = 0; k < count; ++k) {
        tOpBlockDesc::tOperand& operand = item->operands[k];
        // An operand with no term, such as the empty one after a trailing comma, keeps its zeroed
        // value.
        if ((operand.flags & tOpBlockDesc::kHasTerm) == 0) continue;
        bool hasRegister = false;
        for (uint32_t t = 0; t < operand.termCount; ++t) {
            tOpBlockDesc::tTerm& term = operand.terms[t];
            char const* token = text.buffer + term.start;
            size_t const length = term.end - term.start;
            // Each term is tried as a register, then as a number if it starts with a digit, then
            // as a label.
            int64_t const reg = RegisterNumber(token, length);
            if (reg >= 0) {
                term.flags = tOpBlockDesc::kTermRegister;
                term.value = static_cast<uint32_t>(reg > 0xFFFFFFFF ? 0xFFFFFFFF : reg);
                hasRegister = true;
            } else if (std::isdigit(static_cast<unsigned char>(token[0]))) {
                std::string const number(token, length);
                errno = 0;
                // Base 0 accepts decimal, 0x hex and leading-0 octal: "0x10" and "020" both give
                // 16.
                unsigned long long const parsed = std::strtoull(number.c_str(), nullptr, 0);
                // No field is wider than 32 bits: a wider number fits none.
                if (errno == ERANGE || parsed > 0xFFFFFFFFull) return false;
                term.flags = tOpBlockDesc::kTermNumber;
                term.value = static_cast<int64_t>(parsed);
            } else {
                // In the first pass only labels defined above are known, so a forward reference
                // returns false and Complete sets the item aside; Run retries it with the full
                // map.
                auto const label = labels.find(std::string(token, length));
                if (label == labels.end()) return false;
                term.flags = tOpBlockDesc::kTermLabel;
                term.value = label->second;
            }
        }
        // A register names a location of its own: it takes no offset.
        if (hasRegister && operand.termCount > 1) return false;
        tOpBlockDesc::tTerm const& first = operand.terms[0];
        // The sign recorded before the first term applies to it, so "-5" gives -5; with lbl at 20,
        // "[lbl+4]" gives 24 and "lbl-4" gives 16.
        int64_t value = first.sign < 0 ? -first.value : first.value;
        if (operand.termCount == 2) {
            tOpBlockDesc::tTerm const& second = operand.terms[1];
            if (second.sign == 0) return false;  // two terms need a '+' or '-' between them
            value = second.sign > 0 ? value + second.value : value - second.value;
        }
        operand.value = value;
        // The register flag is set on the operand only after resolution, and terms keep their text
        // spans, so the same item can be resolved again in Run's second pass.
        if (hasRegister) operand.flags |= tOpBlockDesc::kRegister;
    }
    return true;
}

namespace {

// Bytes the instruction's own operands say it takes (cmi: its count, rmfi: its size).
uint64_t EncodedSize(tOpBlockDesc const& item) {
    // The fourth operand is the cmi argument count or rmfi data size; with fewer than four
    // operands it is -1, which fails FitsUnsigned and gives size 0, a size InstructionSize never
    // returns.
    int64_t const count = item.operandCount >= 4 ? item.operands[3].value : -1;
    switch (FormOf(item.opcode)) {
        case eForm::Bare:
            return 1;
        case eForm::Call:
            // Example: "cmi h, i, m, 2, a, b" gives 9 + 4 * 2 = 17, equal to InstructionSize(cmi,
            // 6); a count of 3 with the same two words gives 21 and the item is refused.
            return FitsUnsigned(count, 8) ? kHeaderBytes + 4 * static_cast<uint64_t>(count) : 0;
        case eForm::Refresh:
            // rmfi counts bytes while InstructionSize counts 4 per data operand, so its size must
            // be four times its data operands: size 8 with two words gives 17 on both sides.
            return FitsUnsigned(count, 8) ? kHeaderBytes + static_cast<uint64_t>(count) : 0;
        case eForm::Byte:
        case eForm::ByteLiteral:
        case eForm::Jump:
            // Three bytes: a byte form needs exactly two operands, a jump exactly one.
            return 3;
        default:
            // Nine bytes: a word or literal form needs exactly two operands.
            return 9;
    }
}

}  // namespace

// The instruction must take exactly the bytes that its operand count reserved for it, so that
// no instruction overlaps the next one.
bool ZoReptile::ILForgeOp(tOpBlockDesc* item, tReplicativeTile* tile) {
    if (item->invalid != 0 || item->opcode >= eOpCount) return false;
    uint32_t const n = item->operandCount;
    // This equality is the operand-count check: n must be the count the form's encoded size
    // demands, and for cmi/rmfi it also guarantees n >= 4 below.
    if (InstructionSize(item->opcode, n) != EncodedSize(*item)) return false;
    auto const& ops = item->operands;
    int64_t const pos = item->position;
    uint8_t const op = static_cast<uint8_t>(item->opcode);
    // Zeroed, so bytes no operand writes stay 0.
    uint8_t bytes[4 + 4 + 4 * kMaxCallArguments] = {};

    switch (FormOf(op)) {
        case eForm::Bare:
            return ForgeRaw(pos, tile, op, nullptr, 0);
        case eForm::Jump: {
            // A target must be a plain number or label in 0..65535.
            if (!FitsField(ops[0], 16)) return false;
            uint16_t const target = static_cast<uint16_t>(ops[0].value);
            return ForgeRaw(pos, tile, op, reinterpret_cast<uint8_t const*>(&target), 2);
        }
        case eForm::Byte:
        case eForm::ByteLiteral:
            // The destination is a byte location; the source is a second location for mov8 or an
            // 8-bit literal for movl8.
            if (!OperandByte(ops[0], bytes[0])) return false;
            if (FormOf(op) == eForm::ByteLiteral) {
                uint32_t literal = 0;
                if (!FitsLiteral(ops[1], 8, literal)) return false;
                bytes[1] = static_cast<uint8_t>(literal);
            } else if (!OperandByte(ops[1], bytes[1])) {
                return false;
            }
            return ForgeRaw(pos, tile, op, bytes, 2);
        case eForm::Word:
        case eForm::Literal: {
            uint32_t destination = 0;
            uint32_t source = 0;
            if (!OperandWord(ops[0], destination)) return false;
            // Word forms take two locations; literal forms take a location and a 32-bit literal,
            // where -1 and 0xFFFFFFFF encode alike.
            bool const sourceFits = FormOf(op) == eForm::Word ? OperandWord(ops[1], source)
                                                              : FitsLiteral(ops[1], 32, source);
            if (!sourceFits) return false;
            PutWord(bytes, destination);
            PutWord(bytes + 4, source);
            return ForgeRaw(pos, tile, op, bytes, 8);
        }
        case eForm::Call:
        case eForm::Refresh: {
            // n >= 4 holds here, since fewer operands fail the size check above.
            uint32_t const data = n - 4;  // argument or data operands
            // Hash must fit 32 bits, instance 16, member 8; EncodedSize allows counts up to 255,
            // so the kMaxCallArguments check is what keeps the data words inside bytes.
            if (!FitsField(ops[0], 32) || !FitsField(ops[1], 16) || !FitsField(ops[2], 8) ||
                !IsPlain(ops[3]) || data > kMaxCallArguments)
                return false;
            PutWord(bytes, static_cast<uint32_t>(ops[0].value));
            uint16_t const instance = static_cast<uint16_t>(ops[1].value);
            std::memcpy(bytes + 4, &instance, 2);
            bytes[6] = static_cast<uint8_t>(ops[2].value);
            bytes[7] = static_cast<uint8_t>(ops[3].value);  // EncodedSize checked it
            // Every data word, rmfi's included, is written as a 32-bit literal.
            for (uint32_t i = 0; i < data; ++i) {
                uint32_t word = 0;
                if (!FitsLiteral(ops[4 + i], 32, word)) return false;
                PutWord(bytes + 8 + 4 * i, word);
            }
            return ForgeRaw(pos, tile, op, bytes, 8 + 4 * data);
        }
    }
    return false;
}

namespace {

// The state of one ILAssemble pass over the text.
class Assembly {
public:
    // Keeps references to the VM and text, which must outlive the pass; with a null tile every
    // forge fails and Drop does nothing.
    Assembly(ZoReptile& vm, zaos::string& text, tReplicativeTile* tile)
        : m_Vm(vm), m_Text(text), m_Tile(tile) {}

    void Run() {
        char const* const s = m_Text.buffer;
        int32_t lineStart = 0;
        for (;;) {
            void const* newline = std::memchr(s + lineStart, '\n', m_Text.length - lineStart);
            if (newline == nullptr) break;  // the text after the last newline is not read
            int32_t const lineEnd = static_cast<int32_t>(static_cast<char const*>(newline) - s);
            Line(lineStart, lineEnd);
            lineStart = lineEnd + 1;
        }
        // Instructions that named a later label, in the order they were kept.
        for (auto& item : m_SetAside) {
            // Set-aside items reserved no bytes, but later instructions were written at their
            // counted positions and Reserve zero-filled the gap, so there is room to forge them
            // into now; the trailing nop always lies after them.
            if (!m_Vm.ILOpParseBlocks(m_Text, &item, m_Labels) || !m_Vm.ILForgeOp(&item, m_Tile))
                Drop(item);
        }
    }

private:
    // Splits the line into single-character separators and maximal runs of other bytes; a token
    // counts as first-column only when it begins exactly at the line start, and as a label only
    // when ':' follows it directly.
    void Line(int32_t start, int32_t end) {
        char const* const s = m_Text.buffer;
        // A skip set on an earlier line ends here.
        m_SkipLine = false;
        m_LineStart = start;
        for (int32_t i = start; i < end;) {
            uint8_t const code = m_Vm.SeparatorCode(s[i]);
            if (code != 0) {
                Separator(code);
                ++i;
                continue;
            }
            int32_t j = i;
            while (j < end && m_Vm.SeparatorCode(s[j]) == 0) ++j;
            Token(i, j, i == start, j < end && s[j] == ':');
            i = j;
        }
    }

    void Token(int32_t start, int32_t end, bool firstColumn, bool colonFollows) {
        if (m_SkipLine) return;
        int const op = m_Vm.MnemonicOpCode(m_Text.buffer + start, static_cast<size_t>(end - start));
        // The tests run in order: label, new instruction, stray first-column word, operand term;
        // any other word outside an instruction is ignored.
        if (colonFollows) {
            // A label wherever it stands; every label waiting names the next instruction.
            m_PendingLabels.emplace_back(m_Text.buffer + start, static_cast<size_t>(end - start));
        } else if (op >= 0 && !AwaitsOperand()) {
            Complete();
            Begin(static_cast<uint32_t>(op), start);
        } else if (firstColumn) {
            // Neither a mnemonic nor a label: its words must not join the instruction above.
            m_SkipLine = true;
        } else if (m_InProgress) {
            // Indented words on later lines continue the instruction begun above, so operands may
            // span lines.
            AddTerm(start, end);
        }
    }

    void Separator(uint8_t code) {
        if (!m_InProgress) return;
        tOpBlockDesc::tOperand* operand = Current();
        switch (code) {
            case kComma:
                // Each comma opens the next operand slot; past kMaxOperands only whether the
                // overflow operand got a term is kept, for Complete's count.
                ++m_Item.currentOperand;
                if (Current() != nullptr) {
                    std::memset(Current(), 0, sizeof(tOpBlockDesc::tOperand));
                } else {
                    m_OverflowHasTerm = false;
                }
                m_Sign = 0;
                break;
            case kOpenBracket:
                if (operand != nullptr) operand->flags |= tOpBlockDesc::kOpenBracket;
                break;
            case kCloseBracket:
                if (operand != nullptr) operand->flags |= tOpBlockDesc::kCloseBracket;
                break;
            case kPlus:
            case kMinus:
                if (operand != nullptr)
                    operand->flags |= code == kPlus ? tOpBlockDesc::kPlus : tOpBlockDesc::kMinus;
                if (m_Sign != 0) m_Item.invalid |= tOpBlockDesc::kTooManySigns;  // "3-+5"
                // The sign waits for the next term; AddTerm stores and clears it.
                m_Sign = code == kPlus ? 1 : -1;
                break;
            default:  // ':' was handled with its token; blanks only end tokens
                break;
        }
    }

    // Whether the instruction begun on this line waits for a term of its current operand: a
    // mnemonic's name there names a label ("jmp ret"), not the next instruction.
    bool AwaitsOperand() {
        // Only on the line where the instruction began, and only while its current operand lacks a
        // term; bare forms never wait, so "nop ret" gives two instructions.
        if (!m_InProgress || m_Item.textStart < static_cast<uint32_t>(m_LineStart)) return false;
        if (FormOf(m_Item.opcode) == eForm::Bare) return false;
        tOpBlockDesc::tOperand const* operand = Current();
        return operand != nullptr && (operand->flags & tOpBlockDesc::kHasTerm) == 0;
    }

    tOpBlockDesc::tOperand* Current() {
        // nullptr once commas have passed the last operand slot.
        return m_Item.currentOperand < tOpBlockDesc::kMaxOperands
                   ? &m_Item.operands[m_Item.currentOperand]
                   : nullptr;
    }

    void AddTerm(int32_t start, int32_t end) {
        tOpBlockDesc::tOperand* operand = Current();
        // A term past the last slot is not stored; it only marks the operand present, so Complete
        // counts it and flags kTooManyOperands.
        if (operand == nullptr) {
            m_OverflowHasTerm = true;
        } else if (operand->termCount == tOpBlockDesc::kMaxTerms) {
            // kTooManyTerms makes ILOpParseBlocks refuse the whole item.
            m_Item.invalid |= tOpBlockDesc::kTooManyTerms;
        } else {
            tOpBlockDesc::tTerm& term = operand->terms[operand->termCount++];
            term = tOpBlockDesc::tTerm{tOpBlockDesc::kTermToken,   0, static_cast<uint32_t>(start),
                                       static_cast<uint32_t>(end), 0, m_Sign};
            operand->flags |= tOpBlockDesc::kHasTerm;
        }
        m_Sign = 0;
    }

    // The position counter as an instruction's position (a counter past 32 bits stays at the top).
    uint32_t Position() const {
        // Clamping keeps a huge text from wrapping positions back toward 0.
        return m_Counter > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(m_Counter);
    }

    void Begin(uint32_t op, int32_t start) {
        // Clears every field so nothing of the previous instruction carries over; the position is
        // taken before the counter moves.
        std::memset(&m_Item, 0, sizeof m_Item);
        m_Item.kind = tOpBlockDesc::kKindInstruction;
        m_Item.opcode = op;
        m_Item.textStart = static_cast<uint32_t>(start);
        m_Item.position = Position();
        m_InProgress = true;
        m_OverflowHasTerm = false;
        m_Sign = 0;
    }

    // Closes the instruction in progress: its size moves the position counter, the pending labels
    // take the position that follows, then the instruction is written or set aside.
    void Complete() {
        if (m_InProgress) {
            tOpBlockDesc::tOperand const* operand = Current();
            bool const hasTerm = operand != nullptr ? (operand->flags & tOpBlockDesc::kHasTerm) != 0
                                                    : m_OverflowHasTerm;
            // Commas passed, plus one if the last operand has a term: "mov r1, r2" gives 2, "mov
            // r1," gives 1, "nop" 0.
            m_Item.operandCount = m_Item.currentOperand + (hasTerm ? 1 : 0);
            if (m_Item.operandCount > tOpBlockDesc::kMaxOperands)
                m_Item.invalid |= tOpBlockDesc::kTooManyOperands;
            // The counter advances even for items that will be set aside or dropped, so later
            // positions never shift.
            m_Counter += ZoReptile::InstructionSize(m_Item.opcode, m_Item.operandCount);
        }
        // Example: "mov r1, r2" then "loop: jmp loop": mov sits at 0 and takes 9 bytes; when jmp
        // arrives the counter is 9, so loop = 9 and jmp begins at 9 with target 9.
        for (std::string const& label : m_PendingLabels)
            m_Labels[label] = Position();
        m_PendingLabels.clear();
        if (!m_InProgress) return;
        m_InProgress = false;
        // Any failed resolve, a forward label or a bad term alike, sets a copy aside for Run; a
        // failed forge leaves zeros.
        if (!m_Vm.ILOpParseBlocks(m_Text, &m_Item, m_Labels)) {
            m_SetAside.push_back(m_Item);
        } else if (!m_Vm.ILForgeOp(&m_Item, m_Tile)) {
            Drop(m_Item);
        }
    }

    // A dropped instruction leaves 0 bytes (nop) where it would have stood within the image.
    void Drop(tOpBlockDesc const& item) {
        // Only bytes already inside the image are cleared; past its length nothing is written.
        if (m_Tile == nullptr || m_Tile->image == nullptr) return;
        uint64_t const start = item.position;
        uint64_t end = start + ZoReptile::InstructionSize(item.opcode, item.operandCount);
        if (end > m_Tile->length) end = m_Tile->length;
        if (start < end) std::memset(m_Tile->image + start, 0, end - start);
    }

    ZoReptile& m_Vm;
    zaos::string& m_Text;
    tReplicativeTile* m_Tile;
    ZoReptile::tLabelMap m_Labels;
    std::vector<tOpBlockDesc> m_SetAside;
    // The instruction being gathered; meaningful only while m_InProgress is set.
    tOpBlockDesc m_Item{};
    // 64 bits, so the running sum of sizes cannot wrap; Position clamps it for use.
    uint64_t m_Counter = 0;
    bool m_InProgress = false;
    bool m_SkipLine = false;
    int32_t m_LineStart = 0;
    // Whether the operand past kMaxOperands received a term, standing in for Current() when that
    // is null.
    bool m_OverflowHasTerm = false;
    int32_t m_Sign = 0;  // operator before the next term: 0 none, 1 '+', -1 '-'
    std::vector<std::string> m_PendingLabels;  // defined since the last mnemonic
};

}  // namespace

void ZoReptile::ILAssemble(zaos::string& text, tReplicativeTile* tile) {
    // The newline ends the caller's last line so Run reads it, and the final nop makes Complete
    // close the last real instruction and place trailing labels; that nop is forged into the tile
    // too, and the caller's text keeps the suffix.
    text += "\nnop\n";
    // Checked after the append, since the buffer is read only from here on.
    if (text.buffer == nullptr) return;
    Assembly(*this, text, tile).Run();
}
