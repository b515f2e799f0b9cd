/*
 * Checks ZoCRC against catalogued check values for "123456789" and against two bitwise models: a
 * fixed reflected CRC-32, and a general CRC-32 with any start value, reflection and final XOR.
 * Each engine is set up by assigning its public fields, then Init() derives mask, highBit and
 * initDirect. Only after that do ComputeCRC32 results mean anything. The last tests pin down what
 * happens with an empty block, a missing Init, refused widths and CRCReflect.
 */
#include "zaos/ZoCRC.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// The standard check input; 0xCBF43926 below is the widely published CRC-32 check value for it.
uint8_t const kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// configure runs before Init so that Init derives its values from the changed width, polynomial
// and start value.
uint32_t CheckValue(std::function<void(ZoCRC&)> const& configure) {
    ZoCRC crc;
    configure(crc);
    EXPECT_TRUE(crc.Init());
    return crc.ComputeCRC32(kCheck, sizeof kCheck);
}

TEST(ZoCRC, CheckValuesOf123456789) {
    struct {
        char const* name;
        std::function<void(ZoCRC&)> configure;
        uint32_t expected;
    } const cases[] = {
        {"defaults", [](ZoCRC&) {}, 0x9B63D02C},
        {"as zlib", [](ZoCRC& c) { c.bitReversedOutput = false; }, 0xCBF43926},
        {"unreflected table",
         [](ZoCRC& c) {
             // Reflection off turns this into the non-reflected CRC-32 over the same polynomial.
             c.reflectIn = 0;
             c.reflectOut = 0;
             c.bitReversedOutput = false;
         },
         0xFC891918},
        {"CRC-16 bitwise",
         [](ZoCRC& c) {
             // 0xBB3D is the catalogued check of the reflected CRC-16 with polynomial 0x8005 and
             // zero start, so reflection is on by default.
             c.width = 16;
             c.polynomial = 0x8005;
             c.init = 0;
             c.xorOut = 0;
             c.bitReversedOutput = false;
         },
         0x0000BB3D},
        {"CRC-16 bitwise, reversed output",
         [](ZoCRC& c) {
             c.width = 16;
             c.polynomial = 0x8005;
             c.init = 0;
             c.xorOut = 0;
         },
         0x4322FFFF},
        {"Castagnoli bitwise",
         [](ZoCRC& c) {
             // 0x1EDC6F41 is the Castagnoli polynomial; 0xE3069283 is its published check value,
             // reached with the default start value and final XOR.
             c.polynomial = 0x1EDC6F41;
             c.bitReversedOutput = false;
         },
         0xE3069283},
        {"augmented init",
         [](ZoCRC& c) {
             // With direct cleared, the same start value gives a different result than the zlib
             // case, so Init treats init differently in this mode.
             c.direct = 0;
             c.bitReversedOutput = false;
         },
         0x22896B0A},
    };
    for (auto const& c : cases) EXPECT_EQ(CheckValue(c.configure), c.expected) << c.name;
}

// The plain reflected CRC-32, one bit at a time.
uint32_t ReferenceCrc32(uint8_t const* data, size_t length) {
    // 0xEDB88320 is 0x04C11DB7 bit-reversed, so shifting right processes each byte least
    // significant bit first.
    uint32_t r = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        r ^= data[i];
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
}

TEST(ZoCRC, TablePathMatchesBitwiseCrc32AtEveryLengthAndOffset) {
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    ZoCRC crc;
    crc.bitReversedOutput = false;
    crc.Init();
    // Start offsets 0 to 7 cover every alignment modulo 8, and each length from 0 up keeps offset
    // plus length within the first 70 bytes.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length + offset <= 70; ++length) {
            uint8_t const* p = data.data() + offset;
            ASSERT_EQ(crc.ComputeCRC32(p, static_cast<uint32_t>(length)), ReferenceCrc32(p, length))
                << offset << "+" << length;
        }
    }
    EXPECT_EQ(crc.ComputeCRC32(data.data(), 300), ReferenceCrc32(data.data(), 300));
}

// A CRC-32 of any start value, reflection and final XOR, one bit at a time in the direct form:
// the register starts at `init` and is reflected at the end only.
struct Crc32Set {
    uint32_t init;
    bool reflectIn;
    bool reflectOut;
    uint32_t xorOut;
};

// The register starts at init as is; each data bit goes in most significant first, XORed into the
// outgoing top bit to decide whether the polynomial is applied.
uint32_t ModelCrc32(Crc32Set const& set, uint8_t const* data, size_t length) {
    uint32_t r = set.init;
    for (size_t i = 0; i < length; ++i) {
        uint8_t const b =
            set.reflectIn ? static_cast<uint8_t>(ZoCRC::CRCReflect(data[i], 8)) : data[i];
        for (int bit = 7; bit >= 0; --bit) {
            bool const top = ((r >> 31) ^ ((b >> bit) & 1)) != 0;
            r <<= 1;
            if (top) r ^= 0x04C11DB7u;
        }
    }
    if (set.reflectOut) r = static_cast<uint32_t>(ZoCRC::CRCReflect(r, 32));
    return r ^ set.xorOut;
}

// Returned by value; the tests then call ComputeCRC32 on const copies.
ZoCRC Crc32Engine(Crc32Set const& set) {
    ZoCRC crc;
    crc.bitReversedOutput = false;
    crc.init = set.init;
    crc.reflectIn = set.reflectIn;
    crc.reflectOut = set.reflectOut;
    crc.xorOut = set.xorOut;
    EXPECT_TRUE(crc.Init());
    return crc;
}

// The register a CRC result stands for: the start value that continues the sum.
uint32_t RegisterOf(Crc32Set const& set, uint32_t result) {
    // Undoes the last steps of ModelCrc32 in reverse order; reflection is its own inverse.
    // Example: xorOut 0xA5A5A5A5, reflectOut off, result 0x0000FFFF gives register 0xA5A55A5A.
    uint32_t const r = result ^ set.xorOut;
    return set.reflectOut ? static_cast<uint32_t>(ZoCRC::CRCReflect(r, 32)) : r;
}

std::vector<Crc32Set> EveryCrc32Set() {
    std::vector<Crc32Set> sets;
    // 5 start values, 3 final XORs and 2 by 2 reflections make 60 sets.
    for (uint32_t init : {0u, 0xFFFFFFFFu, 0x12345678u, 0x80000001u, 0x0000FFFFu}) {
        for (uint32_t xorOut : {0u, 0xFFFFFFFFu, 0xA5A5A5A5u}) {
            for (bool reflectIn : {false, true}) {
                for (bool reflectOut : {false, true})
                    sets.push_back({init, reflectIn, reflectOut, xorOut});
            }
        }
    }
    return sets;
}

std::string Describe(Crc32Set const& set) {
    char text[80];
    std::snprintf(text, sizeof text, "init %08X in %d out %d xor %08X", set.init, set.reflectIn,
                  set.reflectOut, set.xorOut);
    return text;
}

std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    return data;
}

TEST(ZoCRC, EveryCrc32StartValueAndReflectionMatchesTheBitwiseModel) {
    std::vector<uint8_t> const data = Pattern(61);
    for (Crc32Set const& set : EveryCrc32Set()) {
        ZoCRC const crc = Crc32Engine(set);
        // Lengths on both sides of 8-byte boundaries, plus the empty block.
        for (size_t length : {0, 1, 7, 8, 9, 16, 61}) {
            EXPECT_EQ(crc.ComputeCRC32(data.data(), static_cast<uint32_t>(length)),
                      ModelCrc32(set, data.data(), length))
                << Describe(set) << ", " << length << " bytes";
        }
    }
}

// A sum continued from the register of the first piece equals the sum over the whole.
TEST(ZoCRC, Crc32ContinuedOverPiecesEqualsTheWhole) {
    std::vector<uint8_t> const data = Pattern(61);
    for (Crc32Set const& set : EveryCrc32Set()) {
        ZoCRC const whole = Crc32Engine(set);
        uint32_t const expected = whole.ComputeCRC32(data.data(), 61);
        for (uint32_t cut : {1u, 8u, 20u, 60u}) {
            Crc32Set rest = set;
            // Feeding the recovered register back in as init only continues the sum because the
            // engine takes init as the register itself, as the model does.
            rest.init = RegisterOf(set, whole.ComputeCRC32(data.data(), cut));
            EXPECT_EQ(Crc32Engine(rest).ComputeCRC32(data.data() + cut, 61 - cut), expected)
                << Describe(set) << ", cut at " << cut;
        }
    }
}

TEST(ZoCRC, EmptyBlockAndUninitialisedEngine) {
    ZoCRC crc;
    EXPECT_EQ(crc.ComputeCRC32(kCheck, sizeof kCheck), 0xFFFFFFFFu);  // no Init: mask 0
    crc.Init();
    // For an empty block, the zlib form gives 0, since the start value 0xFFFFFFFF is cancelled by
    // the final XOR.
    EXPECT_EQ(crc.ComputeCRC32(nullptr, 0), 0xFFFFFFFFu);
    crc.bitReversedOutput = false;
    EXPECT_EQ(crc.ComputeCRC32(nullptr, 0), 0u);
}

TEST(ZoCRC, InitDerivesMaskAndStartValues) {
    ZoCRC crc;
    crc.width = 16;
    crc.polynomial = 0x8005;
    crc.init = 0xFFFF;
    ASSERT_TRUE(crc.Init());
    // highBit is 1 shifted left by width minus 1, and mask is 2^width - 1.
    EXPECT_EQ(crc.highBit, 0x8000u);
    EXPECT_EQ(crc.mask, 0xFFFFu);
    EXPECT_EQ(crc.initDirect, 0xFFFFu);
    ZoCRC one;
    // Width 1 is the smallest accepted and gives a one-bit mask.
    one.width = 1;
    one.polynomial = 1;
    ASSERT_TRUE(one.Init());
    EXPECT_EQ(one.mask, 1u);
}

TEST(ZoCRC, WidthsOutside1To32AreRefused) {
    for (int width : {0, -1, 33, 64, 65}) {
        ZoCRC crc;
        crc.width = width;
        EXPECT_FALSE(crc.Init()) << width;
        EXPECT_EQ(crc.mask, 0u);
        // A refused engine keeps mask 0 and gives the same 0xFFFFFFFF as one never initialised.
        EXPECT_EQ(crc.ComputeCRC32(kCheck, sizeof kCheck), 0xFFFFFFFFu) << width;
    }
}

TEST(ZoCRC, Reflect) {
    // CRCReflect reverses the low `width` bits and drops any above them, so 0x1FF at width 8 gives
    // 0xFF; it handles 64 bits, and width 0 gives 0.
    EXPECT_EQ(ZoCRC::CRCReflect(0x1, 8), 0x80u);
    EXPECT_EQ(ZoCRC::CRCReflect(0x1FF, 8), 0xFFu);
    EXPECT_EQ(ZoCRC::CRCReflect(0x1, 64), 0x8000000000000000u);
    EXPECT_EQ(ZoCRC::CRCReflect(0x1, 0), 0u);
}

}  // namespace
