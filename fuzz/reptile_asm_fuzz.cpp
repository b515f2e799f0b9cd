// Arbitrary bytes as assembly text: the assembler must take any text, never write past the
// tile's maximum length, and what it writes is then run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/ReptileFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    ZoReptile vm;
    ZoReptile::tVMConfiguration config = reptile_fuzz::SmallConfiguration();
    if (!vm.Init(config)) return 0;
    reptile_fuzz::Reader reader(&vm);
    tReplicativeTile* tile = vm.CreateTile(nullptr);
    // The first byte bounds the image, so that "does not fit" paths are reached too.
    if (size > 0) tile->maxLength = 16 + 16u * data[0];

    zaos::string text;
    if (size > 1)
        text.CopyFromBin(reinterpret_cast<char const*>(data + 1), 0, static_cast<int>(size - 1));
    vm.ILAssemble(text, tile);
    if (tile->length > tile->maxLength) std::abort();

    vm.FlagTileExecution(tile);
    reptile_fuzz::RunBriefly(vm);
    vm.Exit();
    return 0;
}
