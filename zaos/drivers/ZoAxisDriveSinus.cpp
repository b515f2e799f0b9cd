#include "zaos/drivers/ZoAxisDriveSinus.h"

namespace {

// The remainder of `angle` by n rounded towards minus infinity: always in 0..n-1.
inline uint32_t FlooredRemainder(int32_t angle, uint32_t n) {
    if (angle >= 0) return static_cast<uint32_t>(angle) % n;
    uint32_t const below = (0u - static_cast<uint32_t>(angle)) % n;  // distance below 0, mod n
    return below == 0 ? 0 : n - below;
}

// (idx + shift) mod n, the sum taken as 32 bits. A shift within 0..n (the usual case) needs no
// division: the sum stays below 2n.
inline uint32_t ShiftedIndex(uint32_t idx, int32_t shift, uint32_t n) {
    uint32_t const s = static_cast<uint32_t>(shift);
    if (s <= n && n <= 0x80000000u) {
        uint32_t const sum = idx + s;
        return sum >= n ? sum - n : sum;
    }
    return (idx + s) % n;
}

// (magnitude * entry) >> 15 on the signed product, so the result rounds towards minus infinity;
// the caller gives the sign with the magnitude. Kept as 32-bit two's complement.
inline uint32_t Scaled(int64_t magnitude, int16_t entry) {
    return static_cast<uint32_t>((magnitude * entry) >> 15);
}

}  // namespace

void ZoAxisDriveSinus::Process(tSinusDescriptor const& descriptor,
                               tSinusParameters const& parameters, uint32_t& a, uint32_t& b,
                               uint32_t& c) {
    uint32_t const n = parameters.tableSize;
    if (n == 0) return;

    int32_t const amplitude = descriptor.amplitude;
    uint32_t const offsets =
        static_cast<uint32_t>(descriptor.offset1) + static_cast<uint32_t>(descriptor.offset2);
    uint32_t const position = static_cast<uint32_t>(descriptor.position);
    uint32_t const angle = amplitude >= 0
                               ? position - offsets
                               : static_cast<uint32_t>(parameters.period) + offsets - position;

    uint32_t const idx = FlooredRemainder(static_cast<int32_t>(angle), n);
    uint32_t const i1 = ShiftedIndex(idx, parameters.shift1, n);
    uint32_t const i2 = ShiftedIndex(idx, parameters.shift2, n);
    int64_t const m = amplitude < 0 ? -int64_t{amplitude} : int64_t{amplitude};
    int16_t const* const table = parameters.sineTable;

    // The phases for a positive amplitude; `lead` and `lag` become b and c, or c and b.
    uint32_t first, lead, lag;
    int64_t const sector = idx;  // signed tests against the shifts
    if (sector < parameters.shift2) {
        first = Scaled(m, table[idx]);
        lead = 0;
        lag = Scaled(-m, table[i1]);
    } else if (sector < parameters.shift1) {
        first = Scaled(-m, table[i2]);
        lead = Scaled(m, table[i1]);
        lag = 0;
    } else {
        first = 0;
        lead = Scaled(-m, table[idx]);
        lag = Scaled(m, table[i2]);
    }
    a = first;
    if (amplitude > 0) {
        b = lead;
        c = lag;
    } else {
        b = lag;
        c = lead;
    }
}
