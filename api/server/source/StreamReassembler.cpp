#include "api/server/source/StreamReassembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t BigEndian32(uint8_t const* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

}  // namespace

StreamReassembler::StreamReassembler(uint32_t baseCapacity, uint32_t maxFrameLength)
    : base(std::max<size_t>(baseCapacity, kHeaderSize)),
      maxFrame(static_cast<uint32_t>(
          std::min<uint64_t>(maxFrameLength, TamrixTcpUtilities::kMaxFrameLength))) {}

StreamReassembler::~StreamReassembler() {
    std::free(buffer);
}

void StreamReassembler::Settle() {
    if (begin != end) return;
    begin = end = 0;
    if (capacity > base) {
        std::free(buffer);
        buffer = nullptr;
        capacity = 0;
    }
}

bool StreamReassembler::Reserve(size_t needed) {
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

uint8_t* StreamReassembler::Space(size_t& room) {
    Settle();
    // Room for the whole current unit once its (acceptable) header is known, else for a header.
    size_t needed = kHeaderSize;
    if (end - begin >= kHeaderSize) {
        uint32_t const announced = BigEndian32(buffer + begin + 8);
        if (announced <= maxFrame) needed += announced;
    }
    if (!Reserve(std::max(needed, end - begin + 1))) {
        room = 0;
        return nullptr;
    }
    room = capacity - end;
    return buffer + end;
}

void StreamReassembler::Received(size_t count) {
    end = std::min(capacity, end + count);
}

StreamReassembler::eNext StreamReassembler::Next(uint8_t const*& frame, uint32_t& length) {
    Settle();
    if (end - begin < kHeaderSize) return eNext::kNeedMore;
    uint8_t const* header = buffer + begin;
    uint32_t const announced = BigEndian32(header + 8);
    if (announced == 0 ||
        std::memcmp(header, utilities.token.data(), TamrixTcpUtilities::kTokenSize) != 0) {
        begin += kHeaderSize;
        return eNext::kBadHeader;
    }
    if (announced > maxFrame) {
        refusedLength = announced;
        return eNext::kTooLong;
    }
    if (end - begin < kHeaderSize + announced) return eNext::kNeedMore;
    frame = header + kHeaderSize;
    length = announced;
    begin += kHeaderSize + announced;
    return eNext::kFrame;
}
