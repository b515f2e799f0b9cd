/*
 * Copies the four header words between a Header message and a plain value. fillHeader() overwrites
 * all four fields, and createHeader() builds a fresh Header through it.
 */
#include "api/common/HeaderInfo.h"

namespace Tamrix {
namespace Api {

HeaderInfo::HeaderInfo(Header const& header)
    : frameInfo(header.frame_info()),
      messageInfo(header.message_info()),
      serviceInfo(header.service_info()),
      payloadInfo(header.payload_info()) {}

void HeaderInfo::fillHeader(Header* header) const {
    header->set_frame_info(frameInfo);
    header->set_message_info(messageInfo);
    header->set_service_info(serviceInfo);
    header->set_payload_info(payloadInfo);
}

Header HeaderInfo::createHeader() const {
    Header header;
    fillHeader(&header);
    return header;
}

}  // namespace Api
}  // namespace Tamrix
