// TestNodeConfig: a ZiNodeConfig of a given number of 64-bit words, for tests.
//
// The words live in an exactly sized heap block, so AddressSanitizer reports a node that reads
// past the layout it documents. Words start at 0.
//     TestNodeConfig config(22);
//     config.SetPointer(10, &path);
//     node->Init(config);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zaos/node/ZiNode.h"

class TestNodeConfig {
public:
    explicit TestNodeConfig(size_t words) : m_Words(words == 0 ? 1 : words, 0) {}

    uint64_t& operator[](size_t i) { return m_Words.at(i); }
    uint64_t operator[](size_t i) const { return m_Words.at(i); }
    void SetPointer(size_t i, void const* p) { m_Words.at(i) = reinterpret_cast<uintptr_t>(p); }
    size_t WordCount() const { return m_Words.size(); }

    ZiNodeConfig const& Config() const {
        return *reinterpret_cast<ZiNodeConfig const*>(m_Words.data());
    }
    operator ZiNodeConfig const&() const { return Config(); }

private:
    std::vector<uint64_t> m_Words;
};
