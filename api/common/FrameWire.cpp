/*
 * The constructor works out the exact serialized size once, and Write() then emits the bytes by
 * hand: tag, varint length and header bytes, then the same for a payload that is not empty.
 * Callers read Size() to get a big enough buffer before calling Write().
 */
#include "api/common/FrameWire.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstring>

namespace Tamrix {
namespace Api {

namespace {

using google::protobuf::io::CodedOutputStream;

constexpr uint8_t kHeaderTag = 0x0A;   // field 1, length-delimited
constexpr uint8_t kPayloadTag = 0x12;  // field 2, length-delimited

}  // namespace

FrameWire::FrameWire(Header const& frameHeader, char const* data, size_t length)
    : header(frameHeader),
      payload(data),
      payloadSize(length),
      headerSize(frameHeader.ByteSizeLong()),
      size(1 + CodedOutputStream::VarintSize64(headerSize) + headerSize) {
    // Example: a 10-byte header and a 300-byte payload give 1+1+10 plus 1+2+300, so 315 bytes; an
    // empty payload adds nothing.
    if (payloadSize > 0) size += 1 + CodedOutputStream::VarintSize64(payloadSize) + payloadSize;
}

uint8_t* FrameWire::Write(uint8_t* out) const {
    *out++ = kHeaderTag;
    out = CodedOutputStream::WriteVarint64ToArray(headerSize, out);
    // This relies on the size that ByteSizeLong() cached in the constructor, so the header must
    // not change between construction and Write().
    out = header.SerializeWithCachedSizesToArray(out);
    if (payloadSize > 0) {
        *out++ = kPayloadTag;
        out = CodedOutputStream::WriteVarint64ToArray(payloadSize, out);
        std::memcpy(out, payload, payloadSize);
        out += payloadSize;
    }
    return out;
}

}  // namespace Api
}  // namespace Tamrix
