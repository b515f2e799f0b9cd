// ZoCRC: a parametrised cyclic redundancy check over a byte block.
//
// The defaults are the common CRC-32 (width 32, polynomial 0x04C11DB7, init and final XOR
// 0xFFFFFFFF, reflected in and out). With `bitReversedOutput` (the default) the result is
// additionally bit-reversed over 32 bits and complemented: "123456789" gives 0x9B63D02C, or
// 0xCBF43926 without it.
// The CRC-32 polynomial with a direct start value runs through a 256-entry table whatever its
// start value, reflections and final XOR; every other parameter set runs bit by bit. Both give
// the textbook bit-by-bit CRC, so a sum can be continued: the register after one piece (the
// result without `bitReversedOutput`, its final XOR and output reflection undone) is the start
// value of the next piece, and the last piece gives the CRC of the whole.
//
// Use: construct, optionally set the parameter fields (`width` .. `reflectOut`,
// `bitReversedOutput`), call Init, then ComputeCRC32 any number of times. Init refuses widths
// outside 1..32 (returns false and leaves the engine uninitialised: every result is then
// 0xFFFFFFFF, or 0 without `bitReversedOutput`). An initialised engine is only read by
// ComputeCRC32, so threads may share it.
#pragma once

#include <cstdint>

class ZoCRC {
public:
    ZoCRC();
    virtual ~ZoCRC() {}

    bool Init();
    void Exit() {}
    // The low `bits` bits of value in reverse order (bits 0..64); higher bits are dropped.
    static uint64_t CRCReflect(uint64_t value, int bits);
    uint32_t ComputeCRC32(uint8_t const* data, uint32_t length) const;

    bool bitReversedOutput;
    int32_t width;        // bits, without the polynomial's leading 1
    uint64_t polynomial;  // normal (non-reflected) form
    int32_t direct;       // 1: init starts the direct algorithm; 0: the augmented one
    uint64_t init;
    uint64_t xorOut;
    int32_t reflectIn;
    int32_t reflectOut;
    uint64_t mask;  // derived by Init
    uint64_t highBit;
    uint64_t initDirect;
    uint64_t initNonDirect;

private:
    uint32_t TableCRC(uint8_t const* data, uint32_t length) const;
    uint32_t BitwiseCRC(uint8_t const* data, uint32_t length) const;
};
