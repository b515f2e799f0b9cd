// ZoStreamReassembler: turns the bytes of a stream into the frames it carries.
//
// The framing rule (ZiStreamFraming) says where units begin and end. The caller receives straight
// into Space(), reports the count with Received(), then takes what is complete with Next() until
// it answers kNeedMore. Every complete frame held is handed out, in order; the frame's bytes stay
// valid until the next call on the reassembler.
//
// Memory: nothing is allocated until bytes come. The buffer starts at `baseCapacity`, grows to
// exactly one unit when a larger frame is announced - only after the rule accepted its length -
// and shrinks back to `baseCapacity` once it has been handed out. When memory for a unit cannot
// be had, Space() answers null: the stream cannot be read on (never a misparse).
//
// Broken streams: a header the rule finds bad is skipped (kBadHeader) as the rule says; a length
// above the limit is kTooLong, after which the stream cannot be read on (the caller closes it).
// Thread rules: none; one owner. The rule must outlive the reassembler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaos/net/ZiStreamFraming.h"

class ZoStreamReassembler {
public:
    enum class eNext { kNeedMore, kFrame, kBadHeader, kTooLong };

    // baseCapacity is raised to one header; maxFrameLength is capped at the rule's own limit.
    ZoStreamReassembler(ZiStreamFraming const& framing, uint32_t baseCapacity,
                        uint32_t maxFrameLength);
    ~ZoStreamReassembler();

    ZoStreamReassembler(ZoStreamReassembler const&) = delete;
    ZoStreamReassembler& operator=(ZoStreamReassembler const&) = delete;

    // Where the next received bytes go and how many fit (0 with a null result only when memory
    // cannot be had). Call it after Next() answered kNeedMore.
    uint8_t* Space(size_t& room);
    // `count` bytes were written at Space().
    void Received(size_t count);
    // The next complete frame (frame, length), a skipped bad header, a refused length, or
    // kNeedMore.
    eNext Next(uint8_t const*& frame, uint32_t& length);
    // Puts the frame the last Next() handed out back in front (call it before any other call):
    // the next Next() hands the same frame out again. False when the last call was no frame.
    bool Unget();
    // Drops everything held (the next byte received starts a unit).
    void Reset();

    // The length of the last header answered kTooLong (for the caller's report).
    uint64_t RefusedLength() const { return refusedLength; }
    size_t Capacity() const { return capacity; }
    size_t Buffered() const { return end - begin; }
    uint32_t MaxFrameLength() const { return maxFrame; }

private:
    // Drops what was handed out; shrinks an emptied buffer that had grown.
    void Settle();
    bool Reserve(size_t needed);

    ZiStreamFraming const& framing;
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    size_t begin = 0;  // first byte not yet handed out
    size_t end = 0;    // one past the last byte received
    size_t const headerSize;
    size_t const base;
    uint32_t const maxFrame;
    uint64_t refusedLength = 0;
    size_t lastUnit = 0;  // bytes of the frame the last Next() handed out, 0 after anything else
};
