// TamrixTcpUtilities: the 12-byte stream header that precedes each serialized frame on TCP.
//
//   offset 0, 8 bytes: token 07 72 4F 74 4E 61 56 07 (0x07 "rOtNaV" 0x07)
//   offset 8, 4 bytes: frame length, unsigned, big-endian
//
// A header announcing more than kMaxFrameLength (16 MiB) bytes is treated as a broken stream,
// like a bad token: ParseBufferHeader returns 0 for both, and for a zero length. Receive buffers
// are plain malloc blocks grown by ResizeBuffer; release them with std::free.
// No shared state: each transport owns its instance and uses it from its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TamrixTcpUtilities {
public:
    static constexpr std::size_t kTokenSize = 8;
    static constexpr std::size_t kHeaderSize = 12;
    static constexpr uint64_t kMaxFrameLength = 16u * 1024u * 1024u;
    static constexpr unsigned char kToken[kTokenSize] = {0x07, 'r', 'O', 't', 'N', 'a', 'V', 0x07};

    TamrixTcpUtilities();

    // Writes the token into buffer[0..7] and `length` big-endian into buffer[8..11]; the caller
    // reserves these 12 bytes in front of the serialized frame.
    void PrependHeader(unsigned char* buffer, unsigned int length) const;

    // The frame length of the 12 bytes at `buffer`, or 0 when the token differs or the length
    // is above kMaxFrameLength (TamrixStreamFraming tells these apart).
    unsigned int ParseBufferHeader(unsigned char const* buffer) const;

    // Grows `buffer` (null or a block from an earlier call) to `newCapacity` bytes, keeping its
    // first `keepBytes` bytes; sets `capacity` and returns the new block. When the allocation
    // fails, or the request cannot be honoured (newCapacity above 2^32 - 1, keepBytes above the
    // old capacity or the new one), prints a line and returns the old buffer, `capacity` unchanged.
    unsigned char* ResizeBuffer(unsigned char* buffer, unsigned long keepBytes,
                                unsigned long newCapacity, unsigned int& capacity) const;
    char* ResizeBuffer(char* buffer, unsigned long keepBytes, unsigned long newCapacity,
                       unsigned int& capacity) const;

    // Fits a transmit buffer (stream header in front, kept) to a unit of `needed` bytes: grows it
    // to exactly `needed` when it is smaller, and gives memory back - down to `base` - once a
    // unit no larger than `base` follows a larger one. Same failure rules as ResizeBuffer: the
    // buffer stays as it was (callers compare `capacity` with `needed`).
    unsigned char* FitTxBuffer(unsigned char* buffer, unsigned long needed, unsigned long base,
                               unsigned int& capacity) const;

    // Diagnostic aid: each byte as a character on its own line of standard output.
    void PrintBuffer(unsigned char const* buffer, unsigned int length) const;

    std::string token;       // the 8 token bytes
    std::size_t headerSize;  // 12
};
