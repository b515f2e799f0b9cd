// ZoReptileFraming: the Reptile network frame as a stream rule (ZiStreamFraming).
//
// A frame is a 5-byte header - marker 0xCD, total length (big-endian u16, header included),
// priority, time slice - then the tile image; the frame handed out includes its header. A header
// with another marker, or a total below 5 or above the limit, is bad, and every byte held is
// dropped with it (kSkipAll): nothing on the stream tells where the next frame would begin.
// FrameLength is the same header check for a caller holding a whole datagram.
// The rule holds no state: one instance serves every connection, on any thread.
#pragma once

#include <cstdint>

#include "zaos/net/ZiStreamFraming.h"

class ZoReptileFraming final : public ZiStreamFraming {
public:
    static constexpr uint8_t kMarker = 0xCD;
    static constexpr uint32_t kHeaderSize = 5;
    static constexpr uint32_t kMaxFrameBytes = 0xFFFF;  // the 16-bit total length

    // The one instance every connection shares.
    static ZoReptileFraming const& Rule();
    // The total length the header at `header` (kHeaderSize bytes) announces, or 0 when the header
    // is bad against a limit of `maxFrameBytes`.
    static uint32_t FrameLength(uint8_t const* header, uint32_t maxFrameBytes);

    uint32_t HeaderSize() const override;
    tHeader Judge(uint8_t const* header, uint32_t maxFrameBytes) const override;
    uint32_t MaxFrameBytes() const override;
};
