// TamrixStreamFraming: the remote interface's TCP stream rule for ZoStreamReassembler.
//
// A unit is the 12-byte stream header of TamrixTcpUtilities (token, big-endian length), then the
// frame; the frame handed out excludes the header. A wrong token or a length of 0 is a bad header
// and skipped whole (the next 12 bytes are read as a header); a length above the limit (at most
// TamrixTcpUtilities::kMaxFrameLength) breaks the stream.
#pragma once

#include "zaos/net/ZiStreamFraming.h"

class TamrixStreamFraming final : public ZiStreamFraming {
public:
    // The one instance every connection shares.
    static TamrixStreamFraming const& Rule();

    uint32_t HeaderSize() const override;
    tHeader Judge(uint8_t const* header, uint32_t maxFrameBytes) const override;
    uint32_t MaxFrameBytes() const override;
};
