// Arbitrary bytes as a TCP stream unit and as a bare frame: the stream header parser, frame
// parsing, the header words and the error text must take any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/common/HeaderInfo.h"
#include "api/common/HeaderWords.h"
#include "api/common/TamrixTcpUtilities.h"
#include "api/common/ZError.h"

namespace {
namespace HW = Tamrix::Api::HeaderWords;

void CheckFrame(uint8_t const* data, size_t size) {
    Tamrix::Api::Frame frame;
    if (!frame.ParseFromArray(data, static_cast<int>(size))) return;
    Tamrix::Api::HeaderInfo const info(frame.header());
    Tamrix::Api::ZError const error(
        info, static_cast<Tamrix::Api::ErrorCodes>(HW::ErrorCode(info.frameInfo)),
        static_cast<Tamrix::Api::SubErrorCodes>(HW::SubErrorCode(info.frameInfo)),
        frame.payload().substr(0, 64));
    std::string const text = error.toString();
    if (text.empty()) std::abort();

    // What parsed re-serializes to a frame that parses to the same words.
    std::string const bytes = frame.SerializeAsString();
    Tamrix::Api::Frame again;
    if (!again.ParseFromString(bytes)) std::abort();
    if (Tamrix::Api::HeaderInfo(again.header()).serviceInfo != info.serviceInfo) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    TamrixTcpUtilities const tcp;
    if (size >= TamrixTcpUtilities::kHeaderSize) {
        unsigned char header[TamrixTcpUtilities::kHeaderSize];
        std::memcpy(header, data, sizeof header);
        uint64_t const length = tcp.ParseBufferHeader(header);
        if (length > TamrixTcpUtilities::kMaxFrameLength) std::abort();
        uint64_t const available = size - TamrixTcpUtilities::kHeaderSize;
        if (length > 0 && length <= available)
            CheckFrame(data + TamrixTcpUtilities::kHeaderSize, static_cast<size_t>(length));
    }
    CheckFrame(data, size);
    return 0;
}
