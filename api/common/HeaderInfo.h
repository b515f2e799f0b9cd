// HeaderInfo: the four header words of a frame as a plain value (bit layout: HeaderWords.h).
// Copies in and out of Tamrix::Api::Header; no checks, nothing throws.
#pragma once

#include <cstdint>

#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {

class HeaderInfo {
public:
    HeaderInfo() = default;
    // An absent header of a frame reads as the default instance: four zero words.
    HeaderInfo(Header const& header);  // NOLINT: converts implicitly, like a header copy

    void fillHeader(Header* header) const;
    Header createHeader() const;

    uint32_t frameInfo = 0;
    uint32_t messageInfo = 0;
    uint32_t serviceInfo = 0;
    uint32_t payloadInfo = 0;
};

}  // namespace Api
}  // namespace Tamrix
