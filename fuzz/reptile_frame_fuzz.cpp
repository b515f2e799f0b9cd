// Arbitrary bytes as what a Reptile network handler receives: as a TCP stream cut into reads (the
// first byte picks the read size) reassembled under the Reptile frame rule, and as one UDP
// datagram checked by the datagram pass. Every frame accepted becomes a tile that then runs on
// the VM; replies go back through the handler, which is not connected and frees them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/ReptileFuzzSupport.h"
#include "fuzz/StreamFeed.h"
#include "zaos/net/ZoStreamReassembler.h"
#include "zaos/reptile/ZoReptileFraming.h"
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

    // The stream: every frame handed out carries its own valid header, and the buffer never
    // grows past one frame of the limit.
    size_t const readSize = 1 + data[0] % 64;
    ZoStreamReassembler reassembler(ZoReptileFraming::Rule(), kReceiveBuffer, kReceiveBuffer);
    bool const whole = fuzz_support::FeedInChunks(
        reassembler, data + 1, size - 1, readSize, kReceiveBuffer,
        [&](uint8_t const* frame, uint32_t total) {
            if (ZoReptileFraming::FrameLength(frame, kReceiveBuffer) != total) std::abort();
            handler.ProcessReceivedTile(1, 7, frame, total);
            reptile_fuzz::RunBriefly(vm);
        });
    if (!whole) std::abort();  // a bad length drops what is held; it never ends the stream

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
