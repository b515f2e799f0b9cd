/*
 * Checks that FrameWire, given a Header plus a separate payload pointer and length, reports the
 * same Size() and writes the same bytes as protobuf serialization of a Frame holding that header
 * and payload, for empty, maximal and multi-byte-length cases.
 */
#include "api/common/FrameWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tamrix::Api;

// The written bytes are exactly what a Frame with that header and payload serializes to, so a
// peer parsing either cannot tell them apart.
TEST(FrameWire, WritesWhatFrameSerializes) {
    struct Case {
        char const* name;
        uint32_t frameInfo, messageInfo, serviceInfo, payloadInfo;
        std::string payload;
    };
    // The widest case pairs payload length word 0xFFFFFF with a one-byte payload: the header words
    // are written as given, not checked against the payload size.
    std::vector<Case> const cases = {
        {"empty header, no payload", 0, 0, 0, 0, ""},
        {"small request", 0x11000000, 0x00070001, 0x10020003, 4, "ping"},
        {"all words at their widest", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF, "x"},
        {"payload with a two-byte length", 0x13000000, 0x2, 0x10010001, 300,
         std::string(300, '\0')},
        {"payload with a three-byte length", 0x13000000, 0x2, 0x10010001, 70000,
         std::string(70000, 'p')},
    };
    for (Case const& c : cases) {
        Frame frame;
        Header* header = frame.mutable_header();
        header->set_frame_info(c.frameInfo);
        header->set_message_info(c.messageInfo);
        header->set_service_info(c.serviceInfo);
        header->set_payload_info(c.payloadInfo);
        frame.set_payload(c.payload);
        std::string const expected = frame.SerializeAsString();

        FrameWire const wire(frame.header(), c.payload.data(), c.payload.size());
        ASSERT_EQ(wire.Size(), expected.size()) << c.name;
        std::string written(wire.Size() + 1, '\xEE');  // one guard byte past the end
        auto* const begin = reinterpret_cast<uint8_t*>(&written[0]);
        // Write returns the pointer just past the last byte it wrote, which must be begin plus
        // Size().
        EXPECT_EQ(wire.Write(begin), begin + wire.Size()) << c.name;
        EXPECT_EQ(written.back(), '\xEE') << c.name;
        written.pop_back();
        EXPECT_EQ(written, expected) << c.name;
    }
}
