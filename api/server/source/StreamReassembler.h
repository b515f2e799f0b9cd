// StreamReassembler: turns the bytes of a TCP stream into the frames it carries.
//
// The stream is a sequence of units: 12-byte stream header (token, big-endian length), then the
// frame. The caller receives straight into Space(), reports the count with Received(), then
// takes what is complete with Next() until it answers kNeedMore. Every complete frame held is
// handed out, in order; the frame's bytes stay valid until the next call on the reassembler.
//
// Memory: nothing is allocated until bytes come. The buffer starts at `baseCapacity`, grows to
// exactly one unit when a larger frame is announced - only after its length passed the check
// against `maxFrameLength` - and shrinks back to `baseCapacity` once it has been handed out.
//
// Broken streams: a header with a wrong token or a length of 0 is skipped whole (kBadHeader)
// and the next 12 bytes are read as a header; a length above `maxFrameLength` is kTooLong, after
// which the stream cannot be read on (the caller closes the connection).
// Thread rules: none; one owner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/common/TamrixTcpUtilities.h"

class StreamReassembler {
public:
    enum class eNext { kNeedMore, kFrame, kBadHeader, kTooLong };

    static constexpr uint32_t kHeaderSize = TamrixTcpUtilities::kHeaderSize;

    // baseCapacity is raised to the 12 bytes of a header; maxFrameLength is capped at the
    // stream's own limit (TamrixTcpUtilities::kMaxFrameLength).
    StreamReassembler(uint32_t baseCapacity, uint32_t maxFrameLength);
    ~StreamReassembler();

    StreamReassembler(StreamReassembler const&) = delete;
    StreamReassembler& operator=(StreamReassembler const&) = delete;

    // Where the next received bytes go and how many fit (0 with a null result only when memory
    // cannot be had). Call it after Next() answered kNeedMore.
    uint8_t* Space(size_t& room);
    // `count` bytes were written at Space().
    void Received(size_t count);
    // The next complete frame (frame, length), a skipped bad header, a refused length, or
    // kNeedMore.
    eNext Next(uint8_t const*& frame, uint32_t& length);

    // The length of the last header answered kTooLong (for the caller's report).
    uint64_t RefusedLength() const { return refusedLength; }
    size_t Capacity() const { return capacity; }
    size_t Buffered() const { return end - begin; }
    uint32_t MaxFrameLength() const { return maxFrame; }

private:
    // Drops what was handed out; shrinks an emptied buffer that had grown.
    void Settle();
    bool Reserve(size_t needed);

    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    size_t begin = 0;  // first byte not yet handed out
    size_t end = 0;    // one past the last byte received
    size_t const base;
    uint32_t const maxFrame;
    uint64_t refusedLength = 0;
    TamrixTcpUtilities utilities;
};
