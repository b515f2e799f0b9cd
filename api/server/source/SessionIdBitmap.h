// SessionIdBitmap: which 16-bit session ids (1..65535) are held, so that a free one is found in
// a bounded number of steps, however many are held.
//
// Take(preferred) marks and returns the first free id at or after `preferred` (its low 16 bits),
// going round past 65535 and skipping 0: at most 1025 reads of 64-bit words (64 ids each) and one
// bit scan. 0 when all 65,535 ids are held. Not thread-safe: its owner's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zoapi {

class SessionIdBitmap {
public:
    SessionIdBitmap() { words[0] = 1; }  // id 0 is never given

    uint16_t Take(uint32_t preferred);
    // Marks `id` held (an id a session already carries); false when it already was, or is 0.
    bool Hold(uint16_t id);
    // Frees a held id; 0 and free ids are left as they are.
    void Release(uint16_t id);
    bool Held(uint16_t id) const { return id != 0 && ((words[id >> 6] >> (id & 63)) & 1); }

private:
    static constexpr size_t kWords = 65536 / 64;
    std::array<uint64_t, kWords> words{};
};

}  // namespace zoapi
