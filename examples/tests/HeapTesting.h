// What tests of in-memory stores measure: the bytes the heap holds right now, and requests that
// carry many fields no schema knows.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace heap_testing {

// Bytes of live heap allocations: the sanitizer allocator's count where one runs (freed memory
// in its quarantine is not counted), else glibc's in-use chunks and mapped blocks.
inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 const info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// About `bytes` bytes of unknown varint fields (field 1000, value 0), three bytes each: the
// smallest fields a message can carry, so the most entries a parser keeps per byte received.
inline std::string TinyUnknownFields(size_t bytes) {
    std::string fields;
    fields.reserve(bytes + 3);
    while (fields.size() < bytes) fields.append("\xC0\x3E\x00", 3);
    return fields;
}

// Field `field` (1..15) of wire type 2 holding `bytes`: a message field written by hand, so that
// unknown fields can be put inside it.
inline std::string LengthDelimited(int field, std::string const& bytes) {
    std::string unit(1, static_cast<char>(field << 3 | 2));
    for (size_t rest = bytes.size();; rest >>= 7) {
        if (rest < 0x80) {
            unit.push_back(static_cast<char>(rest));
            break;
        }
        unit.push_back(static_cast<char>((rest & 0x7F) | 0x80));
    }
    return unit + bytes;
}

}  // namespace heap_testing
