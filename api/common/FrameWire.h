// Tamrix::Api::FrameWire: the wire form of a Frame {header, payload}, written straight into a
// send buffer without building a Frame: no copy of the payload, no allocation. The bytes are
// those Frame::SerializeToArray writes for that header and payload: field 1 the header (always
// present), then field 2 the payload (left out when empty, as proto3 does).
//
// The object refers to the header and the payload, which must stay unchanged while it is used.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {

class FrameWire {
public:
    FrameWire(Header const& header, char const* payload, size_t payloadSize);

    // Bytes Write() produces.
    size_t Size() const { return size; }
    // Writes Size() bytes at `out` and returns the end of them.
    uint8_t* Write(uint8_t* out) const;

private:
    Header const& header;
    char const* payload;
    size_t payloadSize;
    size_t headerSize;
    size_t size;
};

}  // namespace Api
}  // namespace Tamrix
