#include "api/server/source/SessionIdBitmap.h"

namespace zoapi {

uint16_t SessionIdBitmap::Take(uint32_t preferred) {
    uint32_t const start = preferred & 0xFFFFu;
    size_t const first = start >> 6;
    uint64_t const below = (uint64_t{1} << (start & 63)) - 1;  // ids of the first word before it
    // The first word from `start` on, every other word, then the first word's ids before `start`.
    for (size_t step = 0; step <= kWords; ++step) {
        size_t const index = (first + step) % kWords;
        uint64_t taken = words[index];
        if (step == 0) taken |= below;
        if (step == kWords) taken |= ~below;
        if (taken == ~uint64_t{0}) continue;
        uint16_t const id = static_cast<uint16_t>(index * 64 + __builtin_ctzll(~taken));
        words[index] |= uint64_t{1} << (id & 63);
        return id;
    }
    return 0;
}

bool SessionIdBitmap::Hold(uint16_t id) {
    if (id == 0 || Held(id)) return false;
    words[id >> 6] |= uint64_t{1} << (id & 63);
    return true;
}

void SessionIdBitmap::Release(uint16_t id) {
    if (id == 0 || !Held(id)) return;
    words[id >> 6] &= ~(uint64_t{1} << (id & 63));
}

}  // namespace zoapi
