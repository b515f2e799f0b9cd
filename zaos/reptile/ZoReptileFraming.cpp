/*
 * Checks a Reptile frame header and turns the result into a stream verdict: FrameLength reads the
 * marker and big-endian total, refusing totals under the header size or over the limit, and Judge
 * answers a whole unit at offset 0 or drops everything held. Rule returns one function-local
 * static instance.
 */
#include "zaos/reptile/ZoReptileFraming.h"

ZoReptileFraming const& ZoReptileFraming::Rule() {
    static ZoReptileFraming const rule;
    return rule;
}

uint32_t ZoReptileFraming::FrameLength(uint8_t const* header, uint32_t maxFrameBytes) {
    uint32_t const total = (uint32_t{header[1]} << 8) | header[2];
    if (header[0] != kMarker || total < kHeaderSize || total > maxFrameBytes) return 0;
    return total;
}

uint32_t ZoReptileFraming::HeaderSize() const {
    return kHeaderSize;
}

uint32_t ZoReptileFraming::MaxFrameBytes() const {
    return kMaxFrameBytes;
}

ZiStreamFraming::tHeader ZoReptileFraming::Judge(uint8_t const* header,
                                                 uint32_t maxFrameBytes) const {
    tHeader verdict;
    uint32_t const total = FrameLength(header, maxFrameBytes);
    if (total == 0) {
        verdict.verdict = eVerdict::kSkip;
        verdict.skipBytes = kSkipAll;
    } else {
        verdict.verdict = eVerdict::kUnit;
        verdict.unitBytes = total;
        verdict.frameOffset = 0;
    }
    return verdict;
}
