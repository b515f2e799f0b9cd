/*
 * Tests the stream reassembler, which cuts a byte stream into frames that each follow a 12-byte
 * header built by the Tamrix framing. Feed drives it the way a socket reader would. It drains
 * every result Next offers, and only when Next asks for more input does it copy the next piece
 * into the space the reassembler lends and report it with Received. Each test checks the frames
 * that come out, the skipped headers, the refusal of overlong lengths, or the buffer capacity the
 * reassembler grows to and gives back.
 */
#include "zaos/net/ZoStreamReassembler.h"

#include "api/common/TamrixStreamFraming.h"
#include "api/common/TamrixTcpUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Next = ZoStreamReassembler::eNext;

// Builds a whole unit: the utilities' 12-byte header for the frame's length, followed by the
// frame. Flipping the low bit of the first byte makes the header's token invalid.
std::string Unit(std::string const& frame, bool goodToken = true) {
    TamrixTcpUtilities utilities;
    unsigned char header[12];
    utilities.PrependHeader(header, static_cast<unsigned>(frame.size()));
    if (!goodToken) header[0] ^= 1;
    return std::string(reinterpret_cast<char*>(header), 12) + frame;
}

// A header-only unit whose last four bytes are overwritten with `length`, big-endian. This
// announces a length with no frame behind it; for example, 1001 gives the bytes 00 00 03 E9.
std::string Header(uint32_t length) {
    std::string unit = Unit("");
    unit[8] = static_cast<char>(length >> 24);
    unit[9] = static_cast<char>(length >> 16);
    unit[10] = static_cast<char>(length >> 8);
    unit[11] = static_cast<char>(length);
    return unit;
}

// Feeds `bytes` in pieces of at most `piece` bytes and records what comes out: the frames, "!"
// for a skipped header, "TOO LONG" for a refused length (after which nothing more is fed).
std::vector<std::string> Feed(ZoStreamReassembler& reassembler, std::string const& bytes,
                              size_t piece) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        uint8_t const* frame = nullptr;
        uint32_t length = 0;
        Next const next = reassembler.Next(frame, length);
        if (next == Next::kFrame) {
            out.emplace_back(reinterpret_cast<char const*>(frame), length);
            continue;
        }
        if (next == Next::kBadHeader) {
            out.emplace_back("!");
            continue;
        }
        if (next == Next::kTooLong) {
            out.emplace_back("TOO LONG");
            return out;
        }
        // The end of `bytes` is checked only once Next wants more input, so every result already
        // buffered comes out first.
        if (at == bytes.size()) return out;
        size_t room = 0;
        uint8_t* space = reassembler.Space(room);
        EXPECT_NE(space, nullptr);
        // Copies no more than the lent room, the piece size or what is left. With pieces of 1
        // byte, every header arrives one byte at a time.
        size_t const count = std::min({room, piece, bytes.size() - at});
        std::memcpy(space, bytes.data() + at, count);
        reassembler.Received(count);
        at += count;
    }
}

TEST(ZoStreamReassembler, FramesComeOutWholeHoweverTheStreamIsCut) {
    std::string const stream = Unit("first") + Unit(std::string(300, 'b')) + Unit("c");
    std::vector<std::string> const expected{"first", std::string(300, 'b'), "c"};
    // Piece sizes below, at and just past the 12-byte header, and one larger than the whole
    // stream, cut the stream at different places. Each size gets a fresh reassembler.
    for (size_t piece : {1u, 5u, 7u, 12u, 13u, 64u, 100000u}) {
        ZoStreamReassembler reassembler(TamrixStreamFraming::Rule(), 64, 1000);
        EXPECT_EQ(Feed(reassembler, stream, piece), expected) << "pieces of " << piece;
    }
}

TEST(ZoStreamReassembler, BadHeadersAreSkippedTwelveBytesAtATime) {
    ZoStreamReassembler reassembler(TamrixStreamFraming::Rule(), 64, 1000);
    std::string const stream = Unit("xyz", false) + Header(0) + Unit("ok");
    // The bad token's three frame bytes are read as the start of the next header.
    std::vector<std::string> const out = Feed(reassembler, stream, 4);
    EXPECT_EQ(out.front(), "!");
    EXPECT_EQ(out.back(), "!");  // what is left cannot form a valid header
    ZoStreamReassembler aligned(TamrixStreamFraming::Rule(), 64, 1000);
    // Here the second "!" comes from Header(0): a zero length is reported as a bad header, not as
    // an empty frame. After it, Unit("ok") starts on a 12-byte boundary.
    EXPECT_EQ(Feed(aligned, Unit("", false) + Header(0) + Unit("ok"), 4),
              (std::vector<std::string>{"!", "!", "ok"}));
}

TEST(ZoStreamReassembler, ALengthAboveTheLimitIsRefusedBeforeAnythingIsAllocated) {
    ZoStreamReassembler reassembler(TamrixStreamFraming::Rule(), 64, 1000);
    // A frame of exactly the 1000-byte limit still comes out, so the limit is inclusive.
    EXPECT_EQ(Feed(reassembler, Unit(std::string(1000, 'm')), 100),
              (std::vector<std::string>{std::string(1000, 'm')}));
    // The same reassembler is reused after a whole frame. One byte over the limit is refused as
    // soon as its header is read.
    EXPECT_EQ(Feed(reassembler, Header(1001), 100), (std::vector<std::string>{"TOO LONG"}));
    EXPECT_EQ(reassembler.RefusedLength(), 1001u);
    EXPECT_EQ(reassembler.Capacity(), 64u);  // not grown for it

    // Asking for a limit of 0xFFFFFFFF is clamped to TamrixTcpUtilities::kMaxFrameLength, so an
    // announced 0xFFFFFFFF is still refused.
    ZoStreamReassembler huge(TamrixStreamFraming::Rule(), 64,
                             0xFFFFFFFFu);  // the stream's own limit still holds
    EXPECT_EQ(huge.MaxFrameLength(), TamrixTcpUtilities::kMaxFrameLength);
    EXPECT_EQ(Feed(huge, Header(0xFFFFFFFFu), 100), (std::vector<std::string>{"TOO LONG"}));
    EXPECT_LE(huge.Capacity(), 64u);
}

TEST(ZoStreamReassembler, TheBufferGrowsToOneUnitAndShrinksBackOnceItIsOut) {
    ZoStreamReassembler reassembler(TamrixStreamFraming::Rule(), 64, 100000);
    EXPECT_EQ(reassembler.Capacity(), 0u);  // nothing before bytes come
    std::string const unit = Unit(std::string(50000, 'g'));
    // 30000 bytes are fewer than the 50012-byte unit (50000 plus the 12-byte header), so no frame
    // comes out yet.
    EXPECT_TRUE(Feed(reassembler, unit.substr(0, 30000), 4096).empty());
    EXPECT_EQ(reassembler.Capacity(), 50012u);  // exactly the unit, once its header was read
    EXPECT_EQ(Feed(reassembler, unit.substr(30000), 4096).size(), 1u);
    EXPECT_LE(reassembler.Capacity(), 64u);  // given back once the frame is out
    // After the shrink, a small unit fits in the 64-byte base, and the capacity stays at that
    // base.
    EXPECT_EQ(Feed(reassembler, Unit("small"), 4096), (std::vector<std::string>{"small"}));
    EXPECT_EQ(reassembler.Capacity(), 64u);
    EXPECT_EQ(reassembler.Buffered(), 0u);
}

TEST(ZoStreamReassembler, TinyBaseSizesAreRaisedToAHeader) {
    // A base size of 0 is raised. One-byte pieces still yield both frames, and the capacity ends
    // at no more than one 12-byte header.
    ZoStreamReassembler reassembler(TamrixStreamFraming::Rule(), 0, 100);
    EXPECT_EQ(Feed(reassembler, Unit("a") + Unit("bc"), 1), (std::vector<std::string>{"a", "bc"}));
    EXPECT_LE(reassembler.Capacity(), 12u);
}

}  // namespace
