// ZoAxisDriveSinus: three-phase sine commutation of an axis drive in fixed point.
//
// `Process` turns an axis position and a signed amplitude into the three phase outputs a, b, c
// from one period of a Q15 sine table (32767 stands for +1). The table index is the position
// minus both offsets, taken modulo the table size N (floored, so -1 is N-1). The index falls in
// one of three sectors bounded by the two phase shifts; in each sector one phase is held at 0
// and the two others carry the amplitude times a table value, shifted right by 15 with
// rounding towards minus infinity (a product of -1 gives -1). A negative amplitude mirrors the
// angle about `period` and exchanges b and c, which reverses the field; an amplitude of 0 sets
// all three outputs to 0.
//
// For three phases 120 degrees apart use shift2 = N/3 and shift1 = 2N/3; the sectors assume
// 0 <= shift2 <= shift1 <= N. Angle arithmetic wraps in 32 bits; products are formed in 64 bits
// and stored as 32-bit two's complement, so every amplitude is safe (INT32_MIN included) and
// magnitudes up to 65535 give the exact 32-bit results. With tableSize 0 the outputs are left
// untouched.
//
// Cost: one integer division (three when a shift lies outside 0..N), two or three table reads
// and multiplications; no allocation, no state, no locks. The table is read, never written, and
// must hold N entries.
#pragma once

#include <cstdint>

class ZoAxisDriveSinus {
public:
    // The per-call input; positions and offsets in table steps.
    struct tSinusDescriptor {
        int32_t offset1;    // subtracted from the position
        int32_t amplitude;  // signed; the sign selects the direction of the field
        int32_t offset2;    // subtracted from the position
        int32_t position;   // axis position
    };

    struct tSinusParameters {
        int32_t period;            // mirrors the angle for a negative amplitude
        uint32_t tableSize;        // N, the entries of sineTable
        int32_t shift1;            // shift of the second lookup, upper bound of sector 2
        int32_t shift2;            // shift of the third lookup, upper bound of sector 1
        int16_t const* sineTable;  // one sine period in Q15, N entries
    };

    // Writes the three phases as signed 32-bit values stored in unsigned 32-bit outputs.
    static void Process(tSinusDescriptor const& descriptor, tSinusParameters const& parameters,
                        uint32_t& a, uint32_t& b, uint32_t& c);
};
