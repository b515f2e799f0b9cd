// Fuzz input for readers that take a file: the bytes are written to one temporary file per
// process, whose path the target hands to the reader.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string const& WriteFuzzInput(uint8_t const* data, size_t size) {
    static std::string const path = [] {
        char const* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/zaos_fuzz_input_" +
               std::to_string(getpid());
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}
