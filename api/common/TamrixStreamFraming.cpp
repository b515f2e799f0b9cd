/*
 * Judge() reads the token and the big-endian length that follows it, then picks one of three
 * verdicts: skip the header, reject as too long, or take a whole unit. Rule() hands out one
 * immutable instance shared by every caller.
 */
#include "api/common/TamrixStreamFraming.h"

#include <cstring>

#include "api/common/TamrixTcpUtilities.h"

namespace {

// Most significant byte first: bytes 00 00 01 00 give 256.
uint32_t BigEndian32(uint8_t const* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

}  // namespace

TamrixStreamFraming const& TamrixStreamFraming::Rule() {
    static TamrixStreamFraming const rule;
    return rule;
}

uint32_t TamrixStreamFraming::HeaderSize() const {
    return TamrixTcpUtilities::kHeaderSize;
}

uint32_t TamrixStreamFraming::MaxFrameBytes() const {
    return static_cast<uint32_t>(TamrixTcpUtilities::kMaxFrameLength);
}

ZiStreamFraming::tHeader TamrixStreamFraming::Judge(uint8_t const* header,
                                                    uint32_t maxFrameBytes) const {
    tHeader verdict;
    uint32_t const announced = BigEndian32(header + TamrixTcpUtilities::kTokenSize);
    // A zero length is treated like a wrong token, so exactly one header's worth of bytes is
    // dropped.
    if (announced == 0 ||
        std::memcmp(header, TamrixTcpUtilities::kToken, TamrixTcpUtilities::kTokenSize) != 0) {
        verdict.verdict = eVerdict::kSkip;
        verdict.skipBytes = TamrixTcpUtilities::kHeaderSize;
    } else if (announced > maxFrameBytes || announced > MaxFrameBytes()) {
        verdict.verdict = eVerdict::kTooLong;
        verdict.announced = announced;
    } else {
        verdict.verdict = eVerdict::kUnit;
        // Example: an announced length of 100 gives a 112-byte unit whose frame starts at offset
        // 12.
        verdict.unitBytes = uint64_t{TamrixTcpUtilities::kHeaderSize} + announced;
        verdict.frameOffset = TamrixTcpUtilities::kHeaderSize;
    }
    return verdict;
}
