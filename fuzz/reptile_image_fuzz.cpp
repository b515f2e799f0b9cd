// Arbitrary bytes as a tile: a flag selector, four registers (r2, r3, r10, r11), the flag word
// and the image. The tile runs on a VM whose genesis and a word- and stream-reading object
// answer its calls; nothing an image holds may read or write outside the tile.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/ReptileFuzzSupport.h"

namespace {
constexpr size_t kHeader = 1 + 4 * 4 + 4;

uint32_t Take32(uint8_t const* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < kHeader) return 0;
    ZoReptile vm;
    ZoReptile::tVMConfiguration config = reptile_fuzz::SmallConfiguration();
    if (!vm.Init(config)) return 0;
    reptile_fuzz::DropHandler handler;
    vm.AddReptileHandler(&handler);
    reptile_fuzz::Reader reader(&vm);

    tReplicativeTile* tile = vm.CreateTile(nullptr);
    uint8_t const selector = data[0];
    if ((selector & 1) != 0) tile->flags |= tReplicativeTile::kReceived;
    if ((selector & 2) != 0) tile->flags |= tReplicativeTile::kKeepOpen;
    if ((selector & 4) != 0) tile->flags |= tReplicativeTile::kReuseOnce;
    if ((selector & 8) != 0) tile->handler = &handler;
    if ((selector & 16) != 0) tile->timeSlice = 0;
    tile->callerWord1 = selector >> 5;
    tile->callerWord2 = selector >> 6;
    tile->r[2] = Take32(data + 1);
    tile->r[3] = Take32(data + 5);
    tile->r[10] = Take32(data + 9);
    tile->r[11] = Take32(data + 13);
    tile->flagWord = Take32(data + 17);
    vm.ForgeData(0, tile, data + kHeader, static_cast<uint32_t>(size - kHeader));
    vm.FlagTileExecution(tile);
    reptile_fuzz::RunBriefly(vm);
    vm.Exit();
    return 0;
}
