// Helpers of the Reptile tests: an image builder, operand words, a handler that captures what
// would be sent, and a VM fixture that loads images into tiles and runs them.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "zaos/reptile/ZoReptile.h"

namespace reptile_test {

// Operand words: register, register-indirect, direct position, indirect through an image word.
constexpr uint32_t R(uint32_t n) {
    return 0x80000000u | n;
}
constexpr uint32_t RI(uint32_t n) {
    return 0xC0000000u | n;
}
constexpr uint32_t M(uint32_t pos) {
    return pos;
}
constexpr uint32_t MI(uint32_t pos) {
    return 0x40000000u | pos;
}
// Operand bytes of mov8/movl8.
constexpr uint8_t R8(uint8_t n) {
    return static_cast<uint8_t>(0x80 | n);
}
constexpr uint8_t RI8(uint8_t n) {
    return static_cast<uint8_t>(0xC0 | n);
}

inline uint32_t F(float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}
inline uint32_t WordAt(uint8_t const* bytes, uint32_t pos) {
    uint32_t w;
    std::memcpy(&w, bytes + pos, sizeof w);
    return w;
}
inline float AsF(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

// Byte code built instruction by instruction.
struct Image {
    std::vector<uint8_t> bytes;

    Image& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Image& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Image& u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
    }
    Image& op(uint8_t opcode) { return u8(opcode); }
    Image& op9(uint8_t opcode, uint32_t destination, uint32_t source) {
        return u8(opcode).u32(destination).u32(source);
    }
    Image& op3(uint8_t opcode, uint8_t a, uint8_t b) { return u8(opcode).u8(a).u8(b); }
    Image& jump(uint8_t opcode, uint16_t target) { return u8(opcode).u16(target); }
    Image& cmi(uint32_t classHash, uint16_t instance, uint8_t member,
               std::vector<uint32_t> const& words, int count = -1) {
        u8(ZoReptile::eOpCmi).u32(classHash).u16(instance).u8(member);
        u8(static_cast<uint8_t>(count < 0 ? words.size() : static_cast<size_t>(count)));
        for (uint32_t w : words) u32(w);
        return *this;
    }
    Image& ret() { return u8(ZoReptile::eOpRet); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// Stands in for a network handler: runs received tiles here, keeps a copy of every other tile
// scheduled through it (a frame it would send) and frees it.
class CaptureHandler : public ZiReptileHandler {
public:
    struct tSent {
        std::vector<uint8_t> image;
        uint32_t callerWord1;
        uint32_t callerWord2;
    };
    void SetVM(ZoReptile*) override {}
    void Process(long) override {}
    bool ScheduleTile(ZoReptile* vm, tReplicativeTile* tile) override {
        if ((tile->flags & tReplicativeTile::kReceived) != 0) {
            vm->FlagTileExecution(tile);
            return true;
        }
        sent.push_back({std::vector<uint8_t>(tile->image, tile->image + tile->length),
                        tile->callerWord1, tile->callerWord2});
        vm->DestroyTile(tile);
        return true;
    }
    std::vector<tSent> sent;
};

// A fresh temporary folder made the working folder for the object's life (the self-test class
// creates its remote files there); the previous one comes back and the folder goes at the end.
class WorkingFolder {
public:
    WorkingFolder() : m_Previous(std::filesystem::current_path()) {
        char pattern[] = "/tmp/reptile_files_XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", {});
        m_Path = pattern;
        std::filesystem::current_path(m_Path);
    }
    ~WorkingFolder() {
        std::error_code ignored;
        std::filesystem::current_path(m_Previous, ignored);
        std::filesystem::remove_all(m_Path, ignored);
    }
    WorkingFolder(WorkingFolder const&) = delete;
    WorkingFolder& operator=(WorkingFolder const&) = delete;
    std::filesystem::path const& Path() const { return m_Path; }

private:
    std::filesystem::path m_Previous;
    std::filesystem::path m_Path;
};

class VmTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vm.Init(config)); }
    void TearDown() override { vm.Exit(); }

    // A new tile holding the image (no handler).
    tReplicativeTile* Load(Image const& image) {
        tReplicativeTile* tile = vm.CreateTile(nullptr);
        EXPECT_NE(tile, nullptr);
        if (tile != nullptr) vm.ForgeData(0, tile, image.bytes.data(), image.size());
        return tile;
    }
    // Flags the tile for execution and runs tiles until it is no longer ready (at most a few
    // budgets: a loaded machine may spend a whole budget on one call).
    void Run(tReplicativeTile* tile) {
        vm.FlagTileExecution(tile);
        for (int i = 0; i < kRunCalls && IsReady(tile); ++i) vm.Process(ZoReptile::eProcessTiles);
    }
    static constexpr int kRunCalls = 50;
    uint64_t Bit(tReplicativeTile const* tile) const { return uint64_t{1} << tile->index; }
    bool IsFree(tReplicativeTile const* tile) const {
        return ((vm.GetReadyMask() | vm.GetPendingMask()) & Bit(tile)) == 0;
    }
    int FreeCount() const {
        return __builtin_popcountll(~(vm.GetReadyMask() | vm.GetPendingMask()));
    }
    bool IsReady(tReplicativeTile const* tile) const {
        return (vm.GetReadyMask() & Bit(tile)) != 0;
    }
    bool IsPending(tReplicativeTile const* tile) const {
        return (vm.GetPendingMask() & Bit(tile)) != 0;
    }
    uint32_t Word(tReplicativeTile const* tile, uint32_t pos) const {
        return WordAt(tile->image, pos);
    }

    ZoReptile::tVMConfiguration config;
    ZoReptile vm;
};

}  // namespace reptile_test
