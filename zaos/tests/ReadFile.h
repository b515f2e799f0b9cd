// ReadFile: a whole file's bytes, for tests that check what a program or a class wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The bytes of the file at `path`, unchanged; empty when it cannot be opened.
inline std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}
