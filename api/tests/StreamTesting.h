// Test support for the remote interface's TCP stream: stream units written by hand, and whole
// writes and exact reads on a loopback socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/common/TamrixTcpUtilities.h"

namespace StreamTesting {

// The 12-byte stream header announcing `length`; a spoilt token when goodToken is false.
inline std::string StreamHeader(uint32_t length, bool goodToken = true) {
    unsigned char header[TamrixTcpUtilities::kHeaderSize];
    TamrixTcpUtilities().PrependHeader(header, length);
    if (!goodToken) header[1] ^= 0x20;
    return std::string(reinterpret_cast<char*>(header), sizeof header);
}

inline std::string Unit(std::string const& frame) {
    return StreamHeader(static_cast<uint32_t>(frame.size())) + frame;
}

// Sends all of `bytes` at once (loopback takes them); a failed test otherwise.
inline void WriteAll(int fd, std::string const& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Reads exactly n bytes, or fewer when the peer closed first.
inline std::string ReadExactly(int fd, size_t n) {
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t const count = ::recv(fd, &bytes[got], n - got, 0);
        if (count <= 0) break;
        got += static_cast<size_t>(count);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace StreamTesting
