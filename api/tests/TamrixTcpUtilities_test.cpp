/*
 * Tests the 12-byte stream header that frames each unit on the remote interface's TCP stream, and
 * the buffer helpers around it. PrependHeader writes the token and then the length.
 * ParseBufferHeader returns that length, or 0 for a spoilt token or a length past the limit.
 * ResizeBuffer and FitTxBuffer reallocate while keeping the leading bytes, so a header already
 * written survives growing and shrinking. Buffers are allocated by ResizeBuffer from a null
 * pointer and released with std::free.
 */
#include "api/common/TamrixTcpUtilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Header only: PrependHeader writes exactly kHeaderSize bytes here, and no payload follows.
std::vector<unsigned char> Header(unsigned int length) {
    std::vector<unsigned char> b(TamrixTcpUtilities::kHeaderSize);
    TamrixTcpUtilities().PrependHeader(b.data(), length);
    return b;
}
}  // namespace

TEST(TamrixTcpUtilities, HeaderRoundTrip) {
    TamrixTcpUtilities const u;
    EXPECT_EQ(u.headerSize, 12u);
    EXPECT_EQ(u.token, std::string("\x07rOtNaV\x07"));
    // The expected bytes pin the whole header, token first and length last, so a change to the
    // token or to the byte order of the length fails here.
    std::vector<unsigned char> const expected = {0x07, 0x72, 0x4F, 0x74, 0x4E, 0x61,
                                                 0x56, 0x07, 0x00, 0x00, 0x01, 0x2C};
    auto b = Header(300);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(u.ParseBufferHeader(b.data()), 300u);
}

// Each token byte is spoilt three ways: low bit, case bit and top bit. Any one spoilt byte makes
// the parsed length 0, the same value an empty unit parses to.
TEST(TamrixTcpUtilities, EveryWrongTokenByteIsRefused) {
    TamrixTcpUtilities const u;
    for (size_t i = 0; i < TamrixTcpUtilities::kTokenSize; ++i) {
        for (unsigned char delta : {0x01, 0x20, 0x80}) {  // 0x20 flips the letters' case
            auto b = Header(300);
            b[i] ^= delta;
            EXPECT_EQ(u.ParseBufferHeader(b.data()), 0u) << "byte " << i;
        }
    }
}

TEST(TamrixTcpUtilities, LengthLimits) {
    TamrixTcpUtilities const u;
    struct Case {
        unsigned int length, parsed;
    };
    // 16u << 20 = 16777216 is the largest length accepted, and one byte more parses as 0. So do
    // the lengths whose sum with the 12-byte header would pass 32 bits; for example 0xFFFFFFF4 +
    // 12 is exactly 2^32.
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{16u << 20, 16u << 20}, Case{(16u << 20) + 1, 0},
                   Case{0xFFFFFFFFu, 0}, Case{0xFFFFFFF4u, 0}}) {
        auto b = Header(c.length);
        EXPECT_EQ(u.ParseBufferHeader(b.data()), c.parsed) << c.length;
    }
}

// ResizeBuffer keeps the first `keep` bytes across the reallocation and sets capacity to the new
// size. Starting from nullptr with keep 0, it simply allocates. Both unsigned char and char
// buffers are accepted.
TEST(TamrixTcpUtilities, ResizeKeepsTheStreamHeader) {
    TamrixTcpUtilities const u;
    unsigned int capacity = 0;
    unsigned char* buffer = u.ResizeBuffer(static_cast<unsigned char*>(nullptr), 0, 16, capacity);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(capacity, 16u);
    u.PrependHeader(buffer, 5000);
    std::memset(buffer + 12, 0xAB, 4);

    // Growing to 5012 keeps the 12 header bytes, so the length written before the growth still
    // parses.
    buffer = u.ResizeBuffer(buffer, 12, 5012, capacity);
    EXPECT_EQ(capacity, 5012u);
    EXPECT_EQ(u.ParseBufferHeader(buffer), 5000u);

    char* chars = u.ResizeBuffer(reinterpret_cast<char*>(buffer), 12, 6000, capacity);
    EXPECT_EQ(capacity, 6000u);
    EXPECT_EQ(u.ParseBufferHeader(reinterpret_cast<unsigned char*>(chars)), 5000u);
    std::free(chars);
}

TEST(TamrixTcpUtilities, ResizeRefusesWhatItCannotHonour) {
    TamrixTcpUtilities const u;
    unsigned int capacity = 0;
    unsigned char* buffer = u.ResizeBuffer(static_cast<unsigned char*>(nullptr), 0, 32, capacity);
    ASSERT_NE(buffer, nullptr);
    struct Case {
        unsigned long keep, newCapacity;
    };
    // Keeping more than either buffer holds, or a capacity that does not fit 32 bits.
    for (auto c : {Case{33, 64}, Case{20, 16}, Case{0, 0x100000000ul}, Case{12, ~0ul}}) {
        // On refusal the same pointer comes back and capacity stays 32, so the caller's buffer
        // stays usable. The refused cases are keeping 33 of the 32 held, keeping 20 in a 16-byte
        // target, and targets of 2^32 or more.
        EXPECT_EQ(u.ResizeBuffer(buffer, c.keep, c.newCapacity, capacity), buffer);
        EXPECT_EQ(capacity, 32u);
    }
    std::free(buffer);
}

TEST(TamrixTcpUtilities, ATransmitBufferGrowsForALargeUnitAndShrinksBackAfterIt) {
    TamrixTcpUtilities const u;
    unsigned int capacity = 0;
    unsigned char* buffer = u.ResizeBuffer(static_cast<unsigned char*>(nullptr), 0, 64, capacity);
    ASSERT_NE(buffer, nullptr);
    struct Step {
        unsigned long needed;
        unsigned int capacity;  // after fitting, with a base of 64
    };
    // A unit within the base keeps the buffer; a larger one grows it to exactly its size; a unit
    // within the base after it gives the memory back; a unit between base and capacity keeps it.
    for (auto step : {Step{40, 64}, Step{5000, 5000}, Step{3000, 5000}, Step{64, 64}}) {
        u.PrependHeader(buffer, 7);
        // The header is rewritten before each step and must survive every grow and shrink, since
        // the transmit buffer holds the stream header in front of the frame.
        buffer = u.FitTxBuffer(buffer, step.needed, 64, capacity);
        EXPECT_EQ(capacity, step.capacity) << step.needed;
        EXPECT_EQ(u.ParseBufferHeader(buffer), 7u) << "the stream header is kept";
    }
    std::free(buffer);
}

TEST(TamrixTcpUtilities, PrintBufferWritesOneCharacterPerLine) {
    unsigned char const bytes[] = {'a', 'b', '\x07'};
    testing::internal::CaptureStdout();
    // Each byte is printed as a character followed by a newline, control bytes included.
    TamrixTcpUtilities().PrintBuffer(bytes, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\n\x07\n");
}
