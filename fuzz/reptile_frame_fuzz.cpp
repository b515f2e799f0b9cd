// Arbitrary bytes as what a Reptile network handler receives: as a TCP stream cut into reads (the
// first byte picks the read size) walked by the stream pass, and as one UDP datagram checked by
// the datagram pass. Every frame accepted becomes a tile that then runs on the VM; replies go
// back through the handler, which is not connected and frees them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/ReptileFuzzSupport.h"
#include "zaos/reptile/ZoReptileNetworkHandler.h"

namespace {
constexpr uint32_t kReceiveBuffer = 2048;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1) return 0;
    ZoReptile vm;
    ZoReptile::tVMConfiguration config = reptile_fuzz::SmallConfiguration();
    config.maxImageSize = 1024;  // some frames are longer than a tile may be
    if (!vm.Init(config)) return 0;
    ZoReptileNetworkHandler handler;
    vm.AddReptileHandler(&handler);
    reptile_fuzz::Reader reader(&vm);

    size_t const readSize = 1 + data[0] % 64;
    std::vector<uint8_t> buffer(kReceiveBuffer);
    int32_t held = 0;
    uint32_t frames = 0;
    auto const onFrame = [&](uint8_t const* frame, uint32_t total) {
        if (frame[0] != ZoReptileNetworkHandler::kFrameMarker || total < 5 ||
            total > kReceiveBuffer)
            std::abort();
        ++frames;
        handler.ProcessReceivedTile(1, 7, frame, total);
        reptile_fuzz::RunBriefly(vm);
    };
    for (size_t pos = 1; pos < size; pos += readSize) {
        if (held >= static_cast<int32_t>(kReceiveBuffer)) held = 0;
        size_t const room = kReceiveBuffer - static_cast<size_t>(held);
        size_t const n = std::min({readSize, size - pos, room});
        std::memcpy(buffer.data() + held, data + pos, n);
        held = ZoReptileNetworkHandler::WalkFrames(buffer.data(), held + static_cast<int32_t>(n),
                                                   kReceiveBuffer, onFrame);
        if (held < 0 || held > static_cast<int32_t>(kReceiveBuffer)) std::abort();
    }

    uint32_t const total = ZoReptileNetworkHandler::DatagramFrameLength(
        data + 1, static_cast<int32_t>(size - 1), kReceiveBuffer);
    if (total != 0) {
        if (total > size - 1) std::abort();
        handler.ProcessReceivedTile(0x7F000001, 5000, data + 1, total);
        reptile_fuzz::RunBriefly(vm);
    }
    vm.Exit();
    return 0;
}
