// Shared pieces of the Reptile fuzz targets: a VM with a handler that "sends" (frees) the tiles
// given to it, and an object that reads many argument words and the stream of the calling tile
// and may grow, park or free that tile.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "zaos/reptile/ZoReptile.h"
#include "zaos/reptile/ZoReptileProxy.h"

namespace reptile_fuzz {

class DropHandler : public ZiReptileHandler {
public:
    void SetVM(ZoReptile*) override {}
    void Process(long) override {}
    bool ScheduleTile(ZoReptile* vm, tReplicativeTile* tile) override {
        if ((tile->flags & tReplicativeTile::kReceived) != 0) {
            vm->FlagTileExecution(tile);
        } else {
            volatile uint8_t sink = tile->length > 0 ? tile->image[tile->length - 1] : 0;
            (void)sink;
            vm->DestroyTile(tile);
        }
        return true;
    }
};

// Class hash 1: reads 12 words and the stream; word 0 picks what it does to the calling tile.
class Reader : public ZoReptileProxy {
public:
    explicit Reader(ZoReptile* vm) : ZoReptileProxy(1, vm, nullptr) {}
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                              uint32_t* words) override {
        uint32_t sum = member;
        for (int i = 0; i < 12; ++i) sum += words[i];
        ReptileStream stream{};
        if (TileStream(tile, stream)) {
            for (uint32_t i = 0; i < stream.length; ++i) sum += stream.data[i];
        }
        ZoReptile* vm = GetVM();
        switch (words[0] % 5) {
            case 1: {
                uint8_t const more[64] = {};
                vm->ForgeData(-1, tile, more, sizeof more);
                break;
            }
            case 2:
                vm->FlagTilePending(tile);
                break;
            case 3:
                vm->DestroyTile(tile);
                break;
            case 4:
                // A call from inside a call, asynchronous, in the context of the running tile.
                ReptileInternalExec(tile, eOriginAsync, member & 0xFF, 3, words, &stream);
                break;
            default:
                break;
        }
        return sum;
    }
    void ReptileProcessRefreshMemberFieldInstance(tReplicativeTile*, uint32_t field, uint32_t size,
                                                  void* data) override {
        uint32_t sum = field;
        for (uint32_t i = 0; i < size; ++i) sum += static_cast<uint8_t*>(data)[i];
        last = sum;
    }
    uint32_t last = 0;
};

// Runs the VM a few turns: enough for calls and replies, bounded for endless programs.
inline void RunBriefly(ZoReptile& vm) {
    for (int i = 0; i < 4 && vm.GetReadyMask() != 0; ++i) vm.Process(ZoReptile::eProcessAll);
}

inline ZoReptile::tVMConfiguration SmallConfiguration() {
    ZoReptile::tVMConfiguration config;
    config.processingBudgetUs = 200;
    config.tileCount = 8;
    config.maxImageSize = 4096;
    return config;
}

}  // namespace reptile_fuzz
