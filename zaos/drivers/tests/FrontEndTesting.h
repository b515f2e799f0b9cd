// Helpers for the front-end tests: registry scoping, node configurations with a recognisable
// pattern, and a front end's record as words.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "zaos/node/ZiNode.h"
#include "zaos/node/tests/NodeConfigHelper.h"

using Words = std::vector<uint64_t>;

// Registers a factory for the lifetime of the object, then removes and deletes it.
class ScopedFactory {
public:
    explicit ScopedFactory(ZoNodeFactory* factory) : m_Factory(factory) {
        ZoNodeFactory::AddFactory(factory);
    }
    ~ScopedFactory() {
        ZoNodeFactory::RemoveFactory(m_Factory);
        delete m_Factory;
    }
    ScopedFactory(ScopedFactory const&) = delete;
    ScopedFactory& operator=(ScopedFactory const&) = delete;

    ZoNodeFactory* operator->() const { return m_Factory; }
    ZoNodeFactory* get() const { return m_Factory; }

private:
    ZoNodeFactory* m_Factory;
};

// A node configuration of exactly n words, each one distinct (and none with a zero half):
// word i is 0x11..11 * (i + 1), xor-ed with salt.
inline TestNodeConfig Pattern(unsigned n, uint64_t salt = 0) {
    TestNodeConfig config(n);
    for (unsigned i = 0; i < n; ++i) config[i] = (0x1111111111111111ull * (i + 1)) ^ salt;
    return config;
}

// The first n words of a node configuration.
inline Words FirstWords(TestNodeConfig const& config, unsigned n) {
    Words words(n);
    for (unsigned i = 0; i < n; ++i) words[i] = config[i];
    return words;
}

// Replaces the low half of a word (the instance field of word 0).
inline uint64_t WithLowHalf(uint64_t word, uint32_t low) {
    return (word & 0xFFFFFFFF00000000ull) | low;
}

// A record (any plain struct of whole words) as words.
template <class TRecord>
Words AsWords(TRecord const& record) {
    static_assert(sizeof(TRecord) % sizeof(uint64_t) == 0, "a record of whole words");
    Words words(sizeof(TRecord) / sizeof(uint64_t));
    std::memcpy(words.data(), &record, sizeof(TRecord));
    return words;
}

// Counts the live nodes of a factory.
inline int NodeCount(ZoNodeFactory* factory) {
    return factory->GetNodeList().GetCount();
}
