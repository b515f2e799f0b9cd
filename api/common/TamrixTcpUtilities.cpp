/*
 * Writes and reads the 12-byte stream header and manages the malloc'd buffers that carry frames.
 * PrependHeader and ParseBufferHeader are the two ends of one header: the token, then a big-endian
 * length, with parsing handed to the shared TamrixStreamFraming rule. ResizeBuffer moves a block
 * into a new allocation and is the only function here that changes `capacity`. FitTxBuffer chooses
 * the new size for transmit buffers and keeps the header bytes.
 */
#include "api/common/TamrixTcpUtilities.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "api/common/TamrixStreamFraming.h"

// kToken has no terminating zero, so the string must be built from a pointer and an explicit size;
// a C-string constructor would read past the array.
TamrixTcpUtilities::TamrixTcpUtilities()
    : token(reinterpret_cast<char const*>(kToken), kTokenSize), headerSize(kHeaderSize) {}

void TamrixTcpUtilities::PrependHeader(unsigned char* buffer, unsigned int length) const {
    std::memcpy(buffer, token.data(), kTokenSize);
    // Most significant byte first: a length of 300 (0x12C) is written as 00 00 01 2C.
    buffer[8] = static_cast<unsigned char>(length >> 24);
    buffer[9] = static_cast<unsigned char>(length >> 16);
    buffer[10] = static_cast<unsigned char>(length >> 8);
    buffer[11] = static_cast<unsigned char>(length);
}

unsigned int TamrixTcpUtilities::ParseBufferHeader(unsigned char const* buffer) const {
    TamrixStreamFraming const& rule = TamrixStreamFraming::Rule();
    // The rule's MaxFrameBytes is passed as the byte count available at `buffer`.
    ZiStreamFraming::tHeader const header = rule.Judge(buffer, rule.MaxFrameBytes());
    // Every verdict other than a complete unit is reported as 0, so a caller cannot tell a bad
    // token from a bad length here.
    if (header.verdict != ZiStreamFraming::eVerdict::kUnit) return 0;
    return static_cast<unsigned int>(header.unitBytes - header.frameOffset);
}

unsigned char* TamrixTcpUtilities::ResizeBuffer(unsigned char* buffer, unsigned long keepBytes,
                                                unsigned long newCapacity,
                                                unsigned int& capacity) const {
    if (newCapacity > std::numeric_limits<unsigned int>::max() || keepBytes > newCapacity ||
        (keepBytes > 0 && (buffer == nullptr || keepBytes > capacity))) {
        std::printf("Refused to resize a buffer of %u bytes to %lu bytes keeping %lu bytes\n",
                    capacity, newCapacity, keepBytes);
        return buffer;
    }
    // A request for 0 bytes still allocates one byte, so a successful call never returns a null
    // block, while `capacity` records 0.
    auto* grown = static_cast<unsigned char*>(std::malloc(newCapacity == 0 ? 1 : newCapacity));
    if (grown == nullptr) {
        std::printf(
            "Not enough memory to allocate: %lu bytes of data, most likely buffer overflow "
            "imminent\n",
            newCapacity);
        return buffer;
    }
    if (keepBytes > 0) std::memcpy(grown, buffer, keepBytes);
    std::free(buffer);
    capacity = static_cast<unsigned int>(newCapacity);
    return grown;
}

char* TamrixTcpUtilities::ResizeBuffer(char* buffer, unsigned long keepBytes,
                                       unsigned long newCapacity, unsigned int& capacity) const {
    return reinterpret_cast<char*>(
        ResizeBuffer(reinterpret_cast<unsigned char*>(buffer), keepBytes, newCapacity, capacity));
}

unsigned char* TamrixTcpUtilities::FitTxBuffer(unsigned char* buffer, unsigned long needed,
                                               unsigned long base, unsigned int& capacity) const {
    // Growing copies only the header bytes; the body of the earlier unit is not kept.
    if (capacity < needed) return ResizeBuffer(buffer, kHeaderSize, needed, capacity);
    if (needed <= base && capacity > base) return ResizeBuffer(buffer, kHeaderSize, base, capacity);
    return buffer;
}

void TamrixTcpUtilities::PrintBuffer(unsigned char const* buffer, unsigned int length) const {
    for (unsigned int i = 0; i < length; ++i) std::printf("%c\n", buffer[i]);
}
