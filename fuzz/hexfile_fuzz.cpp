// Arbitrary bytes as an Intel HEX file: the image reader must take any text, never write outside
// its image and give the same image on every pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FileInput.h"
#include "zaos/files/ZoIntelHexMicrochip.h"
#include "zaos/log/ZoTracer.h"

ZoTracer Tracer;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    constexpr unsigned long kImageSize = 0x18000;  // 128 Ki words at the lower addresses
    std::string const& path = WriteFuzzInput(data, size);
    ZoIntelHexMicrochip hex;
    if (!hex.Init(zaos::string(path.c_str()), kImageSize)) std::abort();
    // A bad record makes Parse report failure; the image still holds the sound records.
    uint8_t const* parsed = hex.Parse();
    if ((parsed == nullptr) != (hex.GetBadRecordCount() > 0)) std::abort();
    uint8_t const* image = hex.GetImage();
    if (image == nullptr || hex.GetHighestOffset() >= kImageSize) std::abort();
    std::vector<uint8_t> const first(image, image + kImageSize);
    int const bad = hex.GetBadRecordCount();
    hex.Parse();
    if (hex.GetBadRecordCount() != bad) std::abort();
    if (std::memcmp(first.data(), hex.GetImage(), kImageSize) != 0) std::abort();
    return 0;
}
