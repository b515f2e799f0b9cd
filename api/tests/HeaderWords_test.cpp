/*
 * Tests the packing of the four 32-bit header words: each Compose function masks its arguments
 * into fixed bit fields, so too-wide inputs are cut rather than refused, and the matching
 * accessors read the fields back. HeaderInfo copies the words out of a Header, reading an absent
 * header as zeros, and writes them back unchanged. The last test pins one request frame's
 * serialized bytes.
 */
#include "api/common/HeaderWords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/HeaderInfo.h"

using namespace Tamrix::Api;
namespace HW = Tamrix::Api::HeaderWords;

// The expected words show device id in bits 16–23, error code in 12–15 and sub error in 0–11; in
// the last case 0x1FF, 0x13 and 0x1005 are cut to 0xFF, 3 and 0x005, giving 0x13FF3005.
TEST(HeaderWords, ComposeFrameInfoMasksEachField) {
    struct Case {
        uint32_t type, device, code, sub, expected;
    };
    std::vector<Case> const cases = {
        {FRAME_TYPE_REQUEST, 0, 0, 0, 0x11000000},
        {FRAME_TYPE_RESPONSE, 3, 1, 5, 0x13031005},
        {FRAME_TYPE_NOTIFICATION, 0, 0, 0, 0x15000000},
        {FRAME_TYPE_RESPONSE, 0xFF, 4, 0xFFF, 0x13FF4FFF},
        {FRAME_TYPE_RESPONSE, 0x1FF, 0x13, 0x1005, 0x13FF3005},  // wider values are cut
    };
    for (auto const& c : cases) {
        uint32_t const w0 = HW::ComposeFrameInfo(c.type, c.device, c.code, c.sub);
        EXPECT_EQ(w0, c.expected) << std::hex << c.expected;
        // No argument sets the version field, so it reads 1 in every case.
        EXPECT_EQ(HW::HeaderVersion(w0), 1u);
        EXPECT_EQ(HW::FrameType(w0), c.type);
        EXPECT_EQ(HW::DeviceId(w0), c.device & 0xFF);
        EXPECT_EQ(HW::ErrorCode(w0), c.code & 0xF);
        EXPECT_EQ(HW::SubErrorCode(w0), c.sub & 0xFFF);
    }
}

TEST(HeaderWords, ComposeOtherWordsMasksEachField) {
    struct Case {
        uint32_t a, b, expected;
    };
    // Word 1: session id, message id (a notification id keeps its low 16 bits).
    for (auto const& c : std::vector<Case>{
             {7, 65537, 0x00070001}, {0xFFFF, 0xFFFF, 0xFFFFFFFF}, {0x12345, 2, 0x23450002}}) {
        // 65537 is 0x10001, so its low 16 bits give message id 1; 0x12345 keeps 0x2345 in the
        // session half.
        uint32_t const w1 = HW::ComposeMessageInfo(c.a, c.b);
        EXPECT_EQ(w1, c.expected);
        EXPECT_EQ(HW::SessionId(w1), c.a & 0xFFFF);
        EXPECT_EQ(HW::MessageId(w1), c.b & 0xFFFF);
    }
    // Word 2: service id in 12 bits (4080 fits, 4096 does not), function id in 16.
    for (auto const& c : std::vector<Case>{
             {2, 0x92, 0x10020092}, {4080, 1, 0x1FF00001}, {4096, 65537, 0x10000001}}) {
        // Service id sits in bits 16–27 under a fixed version nibble of 1: 4080 is 0xFF0, giving
        // 0x1FF00001, while 4096 is 0x1000 and masks to 0.
        uint32_t const w2 = HW::ComposeServiceInfo(c.a, c.b);
        EXPECT_EQ(w2, c.expected);
        EXPECT_EQ(HW::ServiceVersion(w2), 1u);
        EXPECT_EQ(HW::ServiceId(w2), c.a & 0xFFF);
        EXPECT_EQ(HW::FunctionId(w2), c.b & 0xFFFF);
    }
    // Word 3: payload length in 24 bits, top byte zero.
    for (auto const& c : std::vector<Case>{{0, 0, 0}, {10, 0, 10}, {0x1FFFFFF, 0, 0xFFFFFF}}) {
        uint32_t const w3 = HW::ComposePayloadInfo(c.a);
        EXPECT_EQ(w3, c.expected);
        EXPECT_EQ(HW::PayloadLength(w3), c.expected);
    }
}

TEST(HeaderWords, FunctionUidSplitsBack) {
    // functionUid places the service id above a 16-bit function id; in the last check 0x10001 is
    // cut to 1.
    EXPECT_EQ(functionUid(2, 0x92), 0x20092u);
    EXPECT_EQ(functionUidServiceId(0x20092), 2u);
    EXPECT_EQ(functionUidFunctionId(0x20092), 0x92u);
    EXPECT_EQ(functionUid(4080, 0x10001), 0x0FF00001u);
}

TEST(HeaderInfo, AbsentHeaderReadsAsZeroWords) {
    Frame frame;
    // An unset header() is the protobuf default instance, so every word reads zero.
    HeaderInfo const info(frame.header());
    EXPECT_EQ(info.frameInfo, 0u);
    EXPECT_EQ(info.messageInfo, 0u);
    EXPECT_EQ(info.serviceInfo, 0u);
    EXPECT_EQ(info.payloadInfo, 0u);
    EXPECT_EQ(HW::HeaderVersion(info.frameInfo), 0u);  // a router refuses this version
    EXPECT_FALSE(frame.has_header());
}

TEST(HeaderInfo, RoundTripIsWordForWord) {
    Header header;
    header.set_frame_info(0x13031005);
    header.set_message_info(0xFFFF0001);
    header.set_service_info(0x1FF00092);
    header.set_payload_info(0xFFFFFF);
    // createHeader returns a new Header and fillHeader writes into an existing one; both must copy
    // the four words unchanged.
    Header const copy = HeaderInfo(header).createHeader();
    EXPECT_EQ(copy.SerializeAsString(), header.SerializeAsString());

    Frame frame;
    HeaderInfo(header).fillHeader(frame.mutable_header());
    EXPECT_EQ(frame.header().message_info(), 0xFFFF0001u);
}

// Other programs speak this format: the bytes of a ClearFaults request frame must not change.
TEST(Frame, ClearFaultsRequestBytesArePinned) {
    Frame frame;
    Header* header = frame.mutable_header();
    header->set_frame_info(HW::ComposeFrameInfo(FRAME_TYPE_REQUEST, 0, 0, 0));
    header->set_message_info(HW::ComposeMessageInfo(0, 1));
    header->set_service_info(HW::ComposeServiceInfo(2, 0x92));
    header->set_payload_info(HW::ComposePayloadInfo(0));
    EXPECT_EQ(header->frame_info(), 0x11000000u);
    EXPECT_EQ(header->service_info(), 0x10020092u);

    std::string const expected = {
        0x0A, 0x0E, 0x08, char(0x80), char(0x80), char(0x80), char(0x88), 0x01,
        0x10, 0x01, 0x18, char(0x92), char(0x81), char(0x88), char(0x80), 0x01};
    EXPECT_EQ(frame.SerializeAsString(), expected);
    EXPECT_EQ(frame.ByteSizeLong(), 16u);

    Frame parsed;
    ASSERT_TRUE(parsed.ParseFromString(expected));
    EXPECT_EQ(parsed.header().service_info(), 0x10020092u);
    EXPECT_TRUE(parsed.payload().empty());
}
