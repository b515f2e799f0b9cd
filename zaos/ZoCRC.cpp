/*
 * Computes a CRC with the parameters held in ZoCRC. Init derives the mask, the top bit and the
 * start value in both direct and augmented form. ComputeCRC32 then uses a slicing-by-eight table
 * walk for the 32-bit CRC-32 polynomial and a bit-by-bit walk for every other parameter set, and
 * applies the final XOR, the width mask and the optional reversal with complement. All lookup
 * tables are built at compile time.
 */
#include "zaos/ZoCRC.h"

#include <array>

namespace {

constexpr uint64_t kCrc32Polynomial = 0x04C11DB7;

// Entry n: the register after eight reflected steps of n with the reflected polynomial.
// Tables 1..7 advance an entry by further zero bytes, so eight bytes can be folded at once
// (slicing by eight); the result equals the byte-by-byte table walk.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t r = n;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[0][n] = r;
    }
    for (int k = 1; k < 8; ++k) {
        // Table k is table k-1 advanced by one zero byte: shift the entry down a byte and fold its
        // low byte through table 0.
        for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
    return t;
}

constexpr Tables kTables = MakeTables();
constexpr std::array<uint32_t, 256> const& kTable = kTables[0];
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du, "CRC-32 table");

constexpr std::array<uint8_t, 256> MakeReversedBytes() {
    std::array<uint8_t, 256> t{};
    for (int n = 0; n < 256; ++n) {
        for (int bit = 0; bit < 8; ++bit) {
            // Bit b moves to bit 7-b, so 0x01 becomes 0x80 and 0x03 becomes 0xC0.
            if (n & (1 << bit)) t[n] |= static_cast<uint8_t>(0x80 >> bit);
        }
    }
    return t;
}

constexpr std::array<uint8_t, 256> kReversedBytes = MakeReversedBytes();

uint8_t ReverseByte(uint8_t b) {
    return kReversedBytes[b];
}

// Reversing each byte and swapping the byte order reverses all 32 bits.
uint32_t Reverse32(uint32_t value) {
    return static_cast<uint32_t>(ReverseByte(static_cast<uint8_t>(value))) << 24 |
           static_cast<uint32_t>(ReverseByte(static_cast<uint8_t>(value >> 8))) << 16 |
           static_cast<uint32_t>(ReverseByte(static_cast<uint8_t>(value >> 16))) << 8 |
           ReverseByte(static_cast<uint8_t>(value >> 24));
}

}  // namespace

ZoCRC::ZoCRC()
    : bitReversedOutput(true),
      width(32),
      polynomial(kCrc32Polynomial),
      direct(1),
      init(0xFFFFFFFF),
      xorOut(0xFFFFFFFF),
      reflectIn(1),
      reflectOut(1),
      mask(0),
      highBit(0),
      initDirect(0),
      initNonDirect(0) {}

bool ZoCRC::Init() {
    if (width < 1 || width > 32) {
        mask = highBit = initDirect = initNonDirect = 0;
        return false;
    }
    // For width 32 this gives highBit 0x80000000 and mask 0xFFFFFFFE | 1 = 0xFFFFFFFF; for width
    // 1, highBit 1 gives mask 0 | 1 = 1.
    highBit = 1ULL << (width - 1);
    mask = ((highBit * 2) - 2) | 1;
    uint64_t r = init;
    if (direct == 0) {
        initNonDirect = init;
        for (int i = 0; i < width; ++i) {
            uint64_t const top = r & highBit;
            r <<= 1;
            if (top) r ^= polynomial;
        }
        initDirect = r & mask;
    } else {
        initDirect = init;
        // Each step undoes one forward step of the branch above when the polynomial's lowest bit
        // is set, because a set low bit then shows that the polynomial was folded in and a top bit
        // was shifted out.
        for (int i = 0; i < width; ++i) {
            r = (r & 1) ? ((r ^ polynomial) >> 1) | highBit : r >> 1;
        }
        initNonDirect = r;
    }
    return true;
}

// A zero or negative count gives 0; for example, 0b0011 over 4 bits gives 0b1100.
uint64_t ZoCRC::CRCReflect(uint64_t value, int bits) {
    if (bits > 64) bits = 64;
    uint64_t reflected = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & (1ULL << i)) reflected |= 1ULL << (bits - 1 - i);
    }
    return reflected;
}

// The table walks the register reflected (its lowest bit is the polynomial's highest), so the
// start value enters reflected too; unreflected input bytes are reversed to match.
uint32_t ZoCRC::TableCRC(uint8_t const* data, uint32_t length) const {
    uint32_t r = Reverse32(static_cast<uint32_t>(initDirect));
    uint32_t i = 0;
    if (reflectIn) {
        // Eight bytes per pass: the first four are XORed into the register lowest byte first, and
        // each byte goes through the table for the number of bytes still following it. Byte 0 uses
        // table 7 and byte 7 uses table 0.
        for (; i + 8 <= length; i += 8) {
            uint8_t const* p = data + i;
            r ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
            r = kTables[7][r & 0xFF] ^ kTables[6][(r >> 8) & 0xFF] ^ kTables[5][(r >> 16) & 0xFF] ^
                kTables[4][r >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
                kTables[0][p[7]];
        }
    }
    for (; i < length; ++i) {
        uint8_t const b = reflectIn ? data[i] : ReverseByte(data[i]);
        r = (r >> 8) ^ kTable[(r ^ b) & 0xFF];
    }
    if (!reflectOut) r = Reverse32(r);
    return r;
}

uint32_t ZoCRC::BitwiseCRC(uint8_t const* data, uint32_t length) const {
    uint32_t r = static_cast<uint32_t>(initDirect);
    uint32_t const top = static_cast<uint32_t>(highBit);
    uint32_t const poly = static_cast<uint32_t>(polynomial);
    for (uint32_t i = 0; i < length; ++i) {
        // The walk reads bits highest first, so reflected input is reversed to feed its lowest bit
        // first.
        uint8_t const b = reflectIn ? ReverseByte(data[i]) : data[i];
        for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
            bool set = (r & top) != 0;
            if (b & bit) set = !set;
            r <<= 1;
            if (set) r ^= poly;
        }
    }
    // Only the low width bits are reflected, which drops the bits that shifting pushed above the
    // width.
    if (reflectOut) r = static_cast<uint32_t>(CRCReflect(r, width));
    return r;
}

uint32_t ZoCRC::ComputeCRC32(uint8_t const* data, uint32_t length) const {
    bool const table = polynomial == kCrc32Polynomial && width == 32 && direct == 1;
    uint32_t const r = table ? TableCRC(data, length) : BitwiseCRC(data, length);
    uint32_t result = static_cast<uint32_t>((r ^ xorOut) & mask);
    // Example: with width 16 the result sits in the low 16 bits; reversal moves it to the high 16
    // bits, and the complement turns the low 16 bits to ones.
    if (bitReversedOutput) result = ~static_cast<uint32_t>(CRCReflect(result, 32));
    return result;
}
