/*
 * Keeps received stream bytes in one heap buffer, where the live window runs from begin to end,
 * and cuts framed units off the front of that window as the framing rule judges each header. Space
 * and Received fill the tail of the window and Next consumes its head. Once everything has been
 * handed out, Settle rewinds the window and frees a buffer that had grown. Unget depends on
 * lastUnit, which every other call clears first.
 */
#include "zaos/net/ZoStreamReassembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ZoStreamReassembler::ZoStreamReassembler(ZiStreamFraming const& rule, uint32_t baseCapacity,
                                         uint32_t maxFrameLength)
    : framing(rule),
      headerSize(rule.HeaderSize()),
      base(std::max<size_t>(baseCapacity, rule.HeaderSize())),
      maxFrame(std::min(maxFrameLength, rule.MaxFrameBytes())) {}

ZoStreamReassembler::~ZoStreamReassembler() {
    std::free(buffer);
}

void ZoStreamReassembler::Settle() {
    if (begin != end) return;
    begin = end = 0;
    // A buffer at or below base size is kept for reuse; only a grown one is freed.
    if (capacity > base) {
        std::free(buffer);
        buffer = nullptr;
        capacity = 0;
    }
}

void ZoStreamReassembler::Reset() {
    lastUnit = 0;
    begin = end;
    Settle();
}

bool ZoStreamReassembler::Reserve(size_t needed) {
    // Compacts only when the space after begin cannot hold needed. For example, capacity 64, begin
    // 40, end 50 and needed 30 moves 10 bytes to the front and leaves end at 10.
    if (begin > 0 && capacity - begin < needed) {
        std::memmove(buffer, buffer + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    if (capacity >= needed) return true;
    size_t const grown = std::max(needed, base);
    auto* bigger = static_cast<uint8_t*>(std::realloc(buffer, grown));
    if (bigger == nullptr) return false;
    buffer = bigger;
    capacity = grown;
    return true;
}

uint8_t* ZoStreamReassembler::Space(size_t& room) {
    lastUnit = 0;
    Settle();
    // Room for the whole current unit once its (acceptable) header is known, else for a header.
    size_t needed = headerSize;
    if (end - begin >= headerSize) {
        ZiStreamFraming::tHeader const header = framing.Judge(buffer + begin, maxFrame);
        if (header.verdict == ZiStreamFraming::eVerdict::kUnit)
            needed = static_cast<size_t>(header.unitBytes);
    }
    // The extra byte leaves room for at least one more received byte, even when the window already
    // holds a whole unit.
    if (!Reserve(std::max(needed, end - begin + 1))) {
        room = 0;
        return nullptr;
    }
    room = capacity - end;
    return buffer + end;
}

void ZoStreamReassembler::Received(size_t count) {
    // The clamp keeps an overstated count from moving end past the buffer.
    end = std::min(capacity, end + count);
}

bool ZoStreamReassembler::Unget() {
    if (lastUnit == 0) return false;
    begin -= lastUnit;
    lastUnit = 0;
    return true;
}

ZoStreamReassembler::eNext ZoStreamReassembler::Next(uint8_t const*& frame, uint32_t& length) {
    lastUnit = 0;
    Settle();
    if (end - begin < headerSize) return eNext::kNeedMore;
    uint8_t const* unit = buffer + begin;
    ZiStreamFraming::tHeader const header = framing.Judge(unit, maxFrame);
    switch (header.verdict) {
        case ZiStreamFraming::eVerdict::kSkip:
            // The clamp keeps a rule that asks to skip more than is held from moving begin past
            // end.
            begin += std::min(header.skipBytes, end - begin);
            return eNext::kBadHeader;
        case ZiStreamFraming::eVerdict::kTooLong:
            // begin stays put, so every later Next judges the same header again and answers
            // kTooLong.
            refusedLength = header.announced;
            return eNext::kTooLong;
        case ZiStreamFraming::eVerdict::kUnit:
            break;
    }
    if (end - begin < header.unitBytes) return eNext::kNeedMore;
    frame = unit + header.frameOffset;
    length = static_cast<uint32_t>(header.unitBytes - header.frameOffset);
    begin += static_cast<size_t>(header.unitBytes);
    lastUnit = static_cast<size_t>(header.unitBytes);
    return eNext::kFrame;
}
