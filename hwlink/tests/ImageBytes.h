// Process-data images built and read by byte offset, as the devices lay them out (packed,
// little-endian), independently of the structs the library declares for them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

template <typename Image>
struct ImageBytes {
    Image image{};

    template <typename T>
    void Put(size_t offset, T value) {
        static_assert(sizeof(Image) >= sizeof(T));
        std::memcpy(reinterpret_cast<unsigned char*>(&image) + offset, &value, sizeof value);
    }
    template <typename T>
    T Get(size_t offset) const {
        T value;
        std::memcpy(&value, reinterpret_cast<unsigned char const*>(&image) + offset, sizeof value);
        return value;
    }
    std::vector<unsigned char> Bytes() const {
        auto const* p = reinterpret_cast<unsigned char const*>(&image);
        return {p, p + sizeof image};
    }
};
