// Bit layout of the four header words of a Tamrix::Api::Header, the frame types and the
// function uid.
//
//   word 0 frame_info    31..28 header version (1)  27..24 frame type  23..16 device id
//                        15..12 error code          11..0  sub-error code
//   word 1 message_info  31..16 session id          15..0  message id
//   word 2 service_info  31..28 service version (1) 27..16 service id  15..0  function id
//   word 3 payload_info  31..24 zero                23..0  payload length in bytes
//
// Composers mask every value to its field width before placing it (so 65537 as a message id
// becomes 1); readers take each field from its bits. Pure functions, usable from any thread.
#pragma once

#include <cstdint>

namespace Tamrix {
namespace Api {

// Values of the frame-type field of word 0.
enum FrameTypes : uint32_t {
    FRAME_TYPE_REQUEST = 1,       // from a client; the only type a router serves
    FRAME_TYPE_RESPONSE = 3,      // answer to a request, including error answers
    FRAME_TYPE_NOTIFICATION = 5,  // to a subscriber
};

namespace HeaderWords {

constexpr uint32_t kHeaderVersion = 1;
constexpr uint32_t kServiceVersion = 1;
constexpr uint32_t kMaxDeviceId = 0xFF;
constexpr uint32_t kMaxServiceId = 0xFFF;
constexpr uint32_t kMaxServiceVersion = 0xF;
constexpr uint32_t kMaxSessionId = 0xFFFF;
constexpr uint32_t kMaxPayloadLength = 0xFFFFFF;

constexpr uint32_t ComposeFrameInfo(uint32_t frameType, uint32_t deviceId, uint32_t errorCode,
                                    uint32_t subErrorCode) {
    return (kHeaderVersion << 28) | ((frameType & 0xFu) << 24) | ((deviceId & kMaxDeviceId) << 16) |
           ((errorCode & 0xFu) << 12) | (subErrorCode & 0xFFFu);
}
constexpr uint32_t ComposeMessageInfo(uint32_t sessionId, uint32_t messageId) {
    return ((sessionId & 0xFFFFu) << 16) | (messageId & 0xFFFFu);
}
constexpr uint32_t ComposeServiceInfo(uint32_t serviceId, uint32_t functionId,
                                      uint32_t serviceVersion = kServiceVersion) {
    return ((serviceVersion & 0xFu) << 28) | ((serviceId & kMaxServiceId) << 16) |
           (functionId & 0xFFFFu);
}
constexpr uint32_t ComposePayloadInfo(uint64_t payloadLength) {
    return static_cast<uint32_t>(payloadLength & kMaxPayloadLength);
}

constexpr uint32_t HeaderVersion(uint32_t frameInfo) {
    return frameInfo >> 28;
}
constexpr uint32_t FrameType(uint32_t frameInfo) {
    return (frameInfo >> 24) & 0xFu;
}
constexpr uint32_t DeviceId(uint32_t frameInfo) {
    return (frameInfo >> 16) & kMaxDeviceId;
}
constexpr uint32_t ErrorCode(uint32_t frameInfo) {
    return (frameInfo >> 12) & 0xFu;
}
constexpr uint32_t SubErrorCode(uint32_t frameInfo) {
    return frameInfo & 0xFFFu;
}
constexpr uint32_t SessionId(uint32_t messageInfo) {
    return messageInfo >> 16;
}
constexpr uint32_t MessageId(uint32_t messageInfo) {
    return messageInfo & 0xFFFFu;
}
constexpr uint32_t ServiceVersion(uint32_t serviceInfo) {
    return serviceInfo >> 28;
}
constexpr uint32_t ServiceId(uint32_t serviceInfo) {
    return (serviceInfo >> 16) & kMaxServiceId;
}
constexpr uint32_t FunctionId(uint32_t serviceInfo) {
    return serviceInfo & 0xFFFFu;
}
constexpr uint32_t PayloadLength(uint32_t payloadInfo) {
    return payloadInfo & kMaxPayloadLength;
}

}  // namespace HeaderWords

// Function uid: how client code names a remote function, serviceId << 16 | functionId
// (0x20092 is function 0x92 of service 2).
constexpr uint32_t functionUid(uint32_t serviceId, uint32_t functionId) {
    return (serviceId << 16) | (functionId & 0xFFFFu);
}
constexpr uint32_t functionUidServiceId(uint32_t uid) {
    return uid >> 16;
}
constexpr uint32_t functionUidFunctionId(uint32_t uid) {
    return uid & 0xFFFFu;
}

}  // namespace Api
}  // namespace Tamrix
