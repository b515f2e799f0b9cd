// Arbitrary bytes as the analyser program's reply, arriving in pieces, through the logic-analyser
// client's reply reader and then every list parser. The first byte picks the piece size, the
// second the capacity of the arrays handed to the parsers. Whatever comes, the reader may not
// look past the bytes received, report a text longer than them, or miss the end of a full
// buffer, and no parser may fill more entries than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zaos/log/ZoTracer.h"
#include "zaos/analyser/ZoProtocolSaleae.h"

ZoTracer Tracer;

namespace {

using zaos::ZoProtocolSaleae;

void Check(bool condition) {
    if (!condition) std::abort();
}

void ParseAll(zaos::string const& reply, int capacity) {
    std::vector<ZoProtocolSaleae::tSampleRate> rates(static_cast<size_t>(capacity));
    std::vector<ZoProtocolSaleae::tAnalyzer> analyzers(static_cast<size_t>(capacity));
    std::vector<ZoProtocolSaleae::tDevice> devices(static_cast<size_t>(capacity));
    std::vector<ZoProtocolSaleae::tDigitalVoltageOption> options(static_cast<size_t>(capacity));
    Check(ZoProtocolSaleae::ParseSampleRates(reply, rates.data(), capacity) <= capacity);
    Check(ZoProtocolSaleae::ParseAnalyzers(reply, analyzers.data(), capacity) <= capacity);
    Check(ZoProtocolSaleae::ParseDevices(reply, devices.data(), capacity) <= capacity);
    Check(ZoProtocolSaleae::ParseDigitalVoltageOptions(reply, options.data(), capacity) <=
          capacity);
    for (auto const& device : devices) Check(device.type < 6);
    ZoProtocolSaleae::ParseSampleRate(reply);
    ZoProtocolSaleae::ParseNumber(reply);
    unsigned long digital = 0;
    unsigned long analog = 0;
    ZoProtocolSaleae::ParseActiveChannels(reply, digital, analog);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 2) return 0;
    size_t const piece = 1 + data[0] % 64;
    int const capacity = data[1] % 5;
    data += 2;
    size -= 2;

    // The reader's view: a buffer of the client's size, filled piece by piece.
    static std::vector<char> buffer(ZoProtocolSaleae::kReceiveBufferSize);
    int32_t count = 0;
    int32_t textLength = -1;
    ZoProtocolSaleae::eReplyEnd end = ZoProtocolSaleae::REPLY_PENDING;
    for (size_t done = 0; done < size && end == ZoProtocolSaleae::REPLY_PENDING;) {
        size_t const room = buffer.size() - static_cast<size_t>(count);
        size_t const n = std::min({piece, size - done, room});
        std::memcpy(buffer.data() + count, data + done, n);
        done += n;
        int32_t const scanFrom = count;
        count += static_cast<int32_t>(n);
        end = ZoProtocolSaleae::FindReplyEnd(buffer.data(), count, scanFrom, textLength);
        Check(end != ZoProtocolSaleae::REPLY_PENDING ||
              count < ZoProtocolSaleae::kReceiveBufferSize);
    }
    bool const hasText = end == ZoProtocolSaleae::REPLY_ACK || end == ZoProtocolSaleae::REPLY_NAK ||
                         end == ZoProtocolSaleae::REPLY_TEXT ||
                         end == ZoProtocolSaleae::REPLY_EMPTY;
    if (hasText) Check(textLength >= 0 && textLength <= count);

    // The parsers get the reply text when one was recognised, and the raw bytes as well.
    zaos::string reply;
    if (hasText) {
        reply.CopyFromBin(buffer.data(), 0, textLength);
        ParseAll(reply, capacity);
    }
    reply.CopyFromBin(reinterpret_cast<char const*>(data), 0,
                      static_cast<int>(std::min<size_t>(size, INT32_MAX - 1)));
    ParseAll(reply, capacity);
    return 0;
}
