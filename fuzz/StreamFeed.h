// Feeds raw bytes to a stream reassembler the way socket reads would: `chunk` bytes at a time,
// straight into the room it offers, taking every frame out between reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zaos/net/ZoStreamReassembler.h"

namespace fuzz_support {

// Hands every complete frame to onFrame(frame, length) and skips bad headers. Returns false at a
// refused length (the owner would close the connection), true once every byte went in and every
// frame came out. Aborts when the reassembler offers no room or its buffer grows past
// `maxCapacity`.
template <class OnFrame>
bool FeedInChunks(ZoStreamReassembler& reassembler, uint8_t const* data, size_t size, size_t chunk,
                  size_t maxCapacity, OnFrame&& onFrame) {
    size_t at = 0;
    while (true) {
        uint8_t const* frame = nullptr;
        uint32_t length = 0;
        switch (reassembler.Next(frame, length)) {
            case ZoStreamReassembler::eNext::kTooLong:
                return false;
            case ZoStreamReassembler::eNext::kFrame:
                onFrame(frame, length);
                continue;
            case ZoStreamReassembler::eNext::kBadHeader:
                continue;
            case ZoStreamReassembler::eNext::kNeedMore:
                break;
        }
        if (at == size) return true;
        size_t room = 0;
        uint8_t* space = reassembler.Space(room);
        if (space == nullptr || room == 0) std::abort();
        size_t const count = std::min({room, chunk, size - at});
        std::memcpy(space, data + at, count);
        reassembler.Received(count);
        at += count;
        if (reassembler.Capacity() > maxCapacity) std::abort();
    }
}

}  // namespace fuzz_support
