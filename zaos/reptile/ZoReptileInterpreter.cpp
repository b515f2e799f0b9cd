// The interpreter: executes instructions of one tile (see the instruction set in ZoReptile.h).
//
// Every extent (program counter + size, position + 4, pointer + 4) is computed in 64 bits, so no
// position near 2^32 can wrap back into the image. Image words are read and written with memcpy
// (the image has no alignment).
#include <cmath>
#include <cstring>

#include "zaos/reptile/ZoReptile.h"
#include "zaos/reptile/ZoReptileProxy.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "images and the low byte of a register are read in host order");

namespace {

constexpr uint32_t kRegisterBit = ZoReptile::kOperandRegister;
constexpr uint32_t kIndirectBit = ZoReptile::kOperandIndirect;
constexpr uint32_t kDirectMask = ZoReptile::kOperandPositionMask;
constexpr uint8_t kByteRegisterBit = ZoReptile::kByteRegister;
constexpr uint8_t kByteIndirectBit = ZoReptile::kByteIndirect;
constexpr uint8_t kByteDirectMask = ZoReptile::kBytePositionMask;
constexpr uint32_t kRegisterMask = ZoReptile::kRegisterNumberMask;
constexpr uint32_t kWideSize = 9;  // opcode + two words
constexpr uint32_t kByteSize = 3;  // opcode + two bytes
constexpr uint32_t kJumpSize = 3;  // opcode + 16-bit target
constexpr uint32_t kCallHeaderSize = 9;
constexpr uint32_t kMaxCallWords = 256;  // the count byte allows up to 255

inline uint32_t Load32(uint8_t const* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline uint16_t Load16(uint8_t const* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline float AsFloat(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}
inline uint32_t AsWord(float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}
inline uint32_t Abs(uint32_t v) {
    return (v & 0x80000000u) != 0 ? 0u - v : v;  // the most negative value stays
}

// The tile's image and registers while it runs.
struct Frame {
    uint8_t* image;
    uint64_t length;
    uint32_t* r;
};

// The 4 bytes an operand word selects, or null when they are not wholly inside the image.
inline uint8_t* WordAt(Frame const& f, uint32_t word) {
    uint64_t pos;
    if ((word & kRegisterBit) != 0) {
        uint32_t* reg = &f.r[word & kRegisterMask];
        if ((word & kIndirectBit) == 0) return reinterpret_cast<uint8_t*>(reg);
        pos = *reg;
    } else {
        pos = word & kDirectMask;
        if ((word & kIndirectBit) != 0) {
            if (pos + 4 > f.length) return nullptr;
            pos = Load32(f.image + pos);
        }
    }
    return pos + 4 <= f.length ? f.image + pos : nullptr;
}

// The byte an operand byte selects (a register's lowest byte), or null outside the image.
inline uint8_t* ByteAt(Frame const& f, uint8_t operand) {
    uint64_t pos;
    if ((operand & kByteRegisterBit) != 0) {
        auto* reg = reinterpret_cast<uint8_t*>(&f.r[operand & kRegisterMask]);
        if ((operand & kByteIndirectBit) == 0) return reg;
        pos = *reg;
    } else {
        pos = operand & kByteDirectMask;
        if ((operand & kByteIndirectBit) != 0) {
            if (pos >= f.length) return nullptr;
            pos = f.image[pos];
        }
    }
    return pos < f.length ? f.image + pos : nullptr;
}

// A 9-byte instruction at pc: d = op(d, s) where s is the source location's word or the literal.
// op returns false to leave the destination unchanged. False when an operand is invalid.
template <bool kLiteral, class Op>
inline bool WordOp(Frame const& f, uint64_t pc, Op op) {
    if (pc + kWideSize > f.length) return false;
    uint8_t const* ins = f.image + pc;
    uint8_t* d = WordAt(f, Load32(ins + 1));
    if (d == nullptr) return false;
    uint32_t s;
    if (kLiteral) {
        s = Load32(ins + 5);
    } else {
        uint8_t const* source = WordAt(f, Load32(ins + 5));
        if (source == nullptr) return false;
        s = Load32(source);
    }
    uint32_t out;
    if (op(Load32(d), s, out)) Store32(d, out);
    return true;
}

// The same on single-precision floats.
template <bool kLiteral, class Op>
inline bool FloatOp(Frame const& f, uint64_t pc, Op op) {
    return WordOp<kLiteral>(f, pc, [op](uint32_t d, uint32_t s, uint32_t& out) {
        float result;
        if (!op(AsFloat(d), AsFloat(s), result)) return false;
        out = AsWord(result);
        return true;
    });
}

// The operations, shared by the source and the literal forms.
auto const kAnd = [](uint32_t d, uint32_t s, uint32_t& o) { return o = d & s, true; };
auto const kXor = [](uint32_t d, uint32_t s, uint32_t& o) { return o = d ^ s, true; };
auto const kOr = [](uint32_t d, uint32_t s, uint32_t& o) { return o = d | s, true; };
auto const kAdd = [](uint32_t d, uint32_t s, uint32_t& o) { return o = d + s, true; };
auto const kSub = [](uint32_t d, uint32_t s, uint32_t& o) { return o = d - s, true; };
auto const kMul = [](uint32_t d, uint32_t s, uint32_t& o) { return o = d * s, true; };
auto const kDiv = [](uint32_t d, uint32_t s, uint32_t& o) { return s != 0 && (o = d / s, true); };
auto const kMod = [](uint32_t d, uint32_t s, uint32_t& o) { return s != 0 && (o = d % s, true); };
auto const kAbs = [](uint32_t, uint32_t s, uint32_t& o) { return o = Abs(s), true; };
auto const kCopy = [](uint32_t, uint32_t s, uint32_t& o) { return o = s, true; };
auto const kAbsf = [](uint32_t, uint32_t s, uint32_t& o) { return o = s & 0x7FFFFFFFu, true; };

auto const kAddf = [](float d, float s, float& o) { return o = d + s, true; };
auto const kSubf = [](float d, float s, float& o) { return o = d - s, true; };
auto const kMulf = [](float d, float s, float& o) { return o = d * s, true; };
// +0.0 and -0.0 compare equal to 0; a NaN divisor does divide.
auto const kDivf = [](float d, float s, float& o) { return s != 0.0f && (o = d / s, true); };
auto const kModf = [](float d, float s, float& o) {
    return s != 0.0f && (o = std::fmod(d, s), true);
};
auto const kSinf = [](float, float s, float& o) {
    return o = static_cast<float>(std::sin(static_cast<double>(s))), true;
};
auto const kCosf = [](float, float s, float& o) {
    return o = static_cast<float>(std::cos(static_cast<double>(s))), true;
};

// Conditions of the jumps on the flag word: bit 0 equal, bits 1 and 2 differ when less.
inline bool JumpTaken(uint8_t op, uint32_t flags) {
    bool const equal = (flags & 1u) != 0;
    bool const less = ((flags >> 1) & 1u) != ((flags >> 2) & 1u);
    switch (op) {
        case ZoReptile::eOpJl:
            return less;
        case ZoReptile::eOpJg:
            return !equal && !less;
        case ZoReptile::eOpJe:
            return equal;
        case ZoReptile::eOpJle:
            return equal || less;
        case ZoReptile::eOpJge:
            return !less;
        default:
            return true;  // jmp
    }
}

}  // namespace

// Names the running tile's lineage to CreateTile for the length of one member call, so that the
// tiles the member makes on this thread join it.
class ZoReptile::CallingScope {
public:
    CallingScope(ZoReptile const* vm, tReplicativeTile const* tile) : m_Outer(Calling()) {
        Calling() = tCalling{vm, tile->lineage};
    }
    ~CallingScope() { Calling() = m_Outer; }
    CallingScope(CallingScope const&) = delete;
    CallingScope& operator=(CallingScope const&) = delete;

private:
    tCalling m_Outer;
};

ZoReptile::eStep ZoReptile::Execute(tReplicativeTile* tile, uint32_t maxInstructions) {
    Frame const f{tile->image, tile->length, tile->r};
    uint64_t pc = tile->pc;
    for (uint32_t n = 0; n < maxInstructions; ++n) {
        if (pc >= f.length) return eStep::End;
        uint8_t const op = f.image[pc];
        bool ok = true;
        uint64_t next = pc + kWideSize;
        switch (op) {
            case eOpNop:
                next = pc + 1;
                break;
            case eOpCmi:
                return CallMember(tile, static_cast<uint32_t>(pc));
            case eOpRmfi:
                return RefreshField(tile, static_cast<uint32_t>(pc));
            // clang-format off
            case eOpMov: ok = WordOp<false>(f, pc, kCopy); break;
            case eOpMovl: ok = WordOp<true>(f, pc, kCopy); break;
            case eOpMov8:
            case eOpMovl8: {
                next = pc + kByteSize;
                if (next > f.length) return eStep::End;
                uint8_t* d = ByteAt(f, f.image[pc + 1]);
                uint8_t const* s = op == eOpMov8 ? ByteAt(f, f.image[pc + 2]) : &f.image[pc + 2];
                if (d == nullptr || s == nullptr) return eStep::End;
                *d = *s;
                break;
            }
            case eOpAnd: ok = WordOp<false>(f, pc, kAnd); break;
            case eOpXor: ok = WordOp<false>(f, pc, kXor); break;
            case eOpOr: ok = WordOp<false>(f, pc, kOr); break;
            case eOpAndl: ok = WordOp<true>(f, pc, kAnd); break;
            case eOpXorl: ok = WordOp<true>(f, pc, kXor); break;
            case eOpOrl: ok = WordOp<true>(f, pc, kOr); break;
            case eOpAdd: ok = WordOp<false>(f, pc, kAdd); break;
            case eOpSub: ok = WordOp<false>(f, pc, kSub); break;
            case eOpMul: ok = WordOp<false>(f, pc, kMul); break;
            case eOpDiv: ok = WordOp<false>(f, pc, kDiv); break;
            case eOpAbs: ok = WordOp<false>(f, pc, kAbs); break;
            case eOpMod: ok = WordOp<false>(f, pc, kMod); break;
            case eOpAddl: ok = WordOp<true>(f, pc, kAdd); break;
            case eOpSubl: ok = WordOp<true>(f, pc, kSub); break;
            case eOpMull: ok = WordOp<true>(f, pc, kMul); break;
            case eOpDivl: ok = WordOp<true>(f, pc, kDiv); break;
            case eOpAbsl: ok = WordOp<true>(f, pc, kAbs); break;
            case eOpModl: ok = WordOp<true>(f, pc, kMod); break;
            case eOpAddf: ok = FloatOp<false>(f, pc, kAddf); break;
            case eOpSubf: ok = FloatOp<false>(f, pc, kSubf); break;
            case eOpMulf: ok = FloatOp<false>(f, pc, kMulf); break;
            case eOpDivf: ok = FloatOp<false>(f, pc, kDivf); break;
            case eOpAbsf: ok = WordOp<false>(f, pc, kAbsf); break;
            case eOpSinf: ok = FloatOp<false>(f, pc, kSinf); break;
            case eOpCosf: ok = FloatOp<false>(f, pc, kCosf); break;
            case eOpModf: ok = FloatOp<false>(f, pc, kModf); break;
            case eOpAddfl: ok = FloatOp<true>(f, pc, kAddf); break;
            case eOpSubfl: ok = FloatOp<true>(f, pc, kSubf); break;
            case eOpMulfl: ok = FloatOp<true>(f, pc, kMulf); break;
            case eOpDivfl: ok = FloatOp<true>(f, pc, kDivf); break;
            case eOpAbsfl: ok = WordOp<true>(f, pc, kAbsf); break;
            case eOpSinfl: ok = FloatOp<true>(f, pc, kSinf); break;
            case eOpCosfl: ok = FloatOp<true>(f, pc, kCosf); break;
            case eOpModfl: ok = FloatOp<true>(f, pc, kModf); break;
            // clang-format on
            case eOpJmp:
            case eOpJl:
            case eOpJg:
            case eOpJe:
            case eOpJle:
            case eOpJge:
                if (pc + kJumpSize > f.length) return eStep::End;
                next = JumpTaken(op, tile->flagWord) ? Load16(f.image + pc + 1) : pc + kJumpSize;
                break;
            case eOpYield:
                tile->pc = static_cast<uint32_t>(pc + 1);
                return tile->pc >= f.length ? eStep::End : eStep::Yield;
            case eOpRestart:
                if (pc + kJumpSize > f.length) return eStep::End;
                FlagTilePending(tile);
                tile->pc = Load16(f.image + pc + 1);
                return tile->pc >= f.length ? eStep::End : eStep::Yield;
            default:  // ret, and every opcode above 49
                return eStep::End;
        }
        if (!ok) return eStep::End;
        pc = next;
        tile->pc = static_cast<uint32_t>(pc);
    }
    return pc >= f.length ? eStep::End : eStep::Continue;
}

// The callee may grow, reuse, park or free the running tile: the arguments are a copy, and the
// tile is looked at again only when it is still the same tile (its serial did not change).
ZoReptile::eStep ZoReptile::CallMember(tReplicativeTile* tile, uint32_t pc) {
    uint64_t const start = pc;
    if (start + kCallHeaderSize > tile->length) return eStep::End;
    tReplicativeTile::tOpCallInstanceMemberClassHash header;
    std::memcpy(&header, tile->image + start + 1, sizeof header);
    uint64_t const size = kCallHeaderSize + 4ull * header.argumentCount;
    if (start + size > tile->length) return eStep::End;

    // Zero-padded: a member may read as many words as it takes, whatever the count says.
    alignas(8) uint32_t words[kMaxCallWords];
    std::memcpy(words, tile->image + start + kCallHeaderSize, 4u * header.argumentCount);
    std::memset(words + header.argumentCount, 0, sizeof words - 4u * header.argumentCount);
    tile->pc = static_cast<uint32_t>(start + size);

    if (ZoReptileProxy* proxy = FindClassInstance(header.classHash, header.instance)) {
        uint32_t const serial = tile->serial;
        uint32_t result;
        {
            CallingScope const calling(this, tile);
            result = proxy->ReptileProcessCallMemberInstance(tile, header.member, words);
        }
        if (tile->serial != serial || !InUse(tile)) return eStep::Gone;
        tile->r[0] = result;
        if (!IsReady(tile)) return tile->pc >= tile->length ? eStep::End : eStep::Yield;
    }
    return tile->pc >= tile->length ? eStep::End : eStep::Continue;
}

ZoReptile::eStep ZoReptile::RefreshField(tReplicativeTile* tile, uint32_t pc) {
    uint64_t const start = pc;
    if (start + kCallHeaderSize > tile->length) return eStep::End;
    tReplicativeTile::tOpRefreshInstanceMemberFieldClassHash header;
    std::memcpy(&header, tile->image + start + 1, sizeof header);
    uint64_t const size = kCallHeaderSize + header.size;
    if (start + size > tile->length) return eStep::End;

    alignas(8) uint8_t data[256];
    std::memcpy(data, tile->image + start + kCallHeaderSize, header.size);
    std::memset(data + header.size, 0, sizeof data - header.size);
    tile->pc = static_cast<uint32_t>(start + size);

    if (ZoReptileProxy* proxy = FindClassInstance(header.classHash, header.instance)) {
        uint32_t const serial = tile->serial;
        {
            CallingScope const calling(this, tile);
            proxy->ReptileProcessRefreshMemberFieldInstance(tile, header.field, header.size, data);
        }
        if (tile->serial != serial || !InUse(tile)) return eStep::Gone;
        if (!IsReady(tile)) return tile->pc >= tile->length ? eStep::End : eStep::Yield;
    }
    return tile->pc >= tile->length ? eStep::End : eStep::Continue;
}
