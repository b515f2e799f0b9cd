// StubHarness: a router on an in-memory transport, for driving server stubs the way a peer does.
// Requests go in as serialized frames through the router's receive path; every frame the router
// sends comes out parsed, in order, per connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/common/HeaderWords.h"
#include "api/common/ZError.h"
#include "api/server/source/ZoApiRouter.h"
#include "schemas/Frame.pb.h"

namespace stub_test {

namespace hw = Tamrix::Api::HeaderWords;

// A frame the router sent, with its header fields taken apart.
struct Sent {
    uint32_t connectionId = 0;
    Tamrix::Api::Frame frame;

    uint32_t type() const { return hw::FrameType(frame.header().frame_info()); }
    uint32_t errorCode() const { return hw::ErrorCode(frame.header().frame_info()); }
    uint32_t subCode() const { return hw::SubErrorCode(frame.header().frame_info()); }
    uint32_t messageId() const { return hw::MessageId(frame.header().message_info()); }
    uint32_t serviceId() const { return hw::ServiceId(frame.header().service_info()); }
    uint32_t functionId() const { return hw::FunctionId(frame.header().service_info()); }
    uint32_t payloadLength() const { return hw::PayloadLength(frame.header().payload_info()); }
    std::string const& payload() const { return frame.payload(); }
};

class MemoryTransport : public ITransportServer {
public:
    int Send(ClientConnectionHandle const& connection, char* data, int length) override {
        Sent s;
        s.connectionId = connection.connectionId;
        EXPECT_TRUE(s.frame.ParseFromArray(data, length));
        sent.push_back(std::move(s));
        return length;
    }
    void OnMessage(Receiver r) override { receiver = std::move(r); }
    void Process() override {}
    uint8_t* GetTxBuffer(unsigned long* size) override {
        buffer.resize(*size);
        return buffer.data();
    }
    int CloseConnection(ClientConnectionHandle const&) override { return 0; }

    Receiver receiver;
    std::vector<uint8_t> buffer;
    std::vector<Sent> sent;
};

// One router with its transport; connections are named by their id.
class StubHarness {
public:
    explicit StubHarness(bool allSessionsValid = true) : router(allSessionsValid) {
        router.Init(&transport, [this](Tamrix::Api::ZError e) { errors.push_back(e); });
    }

    static ClientConnectionHandle Connection(uint32_t id) {
        ClientConnectionHandle c;
        c.connectionId = id;
        c.connectionKind = static_cast<uint32_t>(eConnectionKind::CONNECTION_KIND_TCP_CLIENT);
        c.connectionInfo = "peer " + std::to_string(id);
        return c;
    }

    // Sends one request and returns every frame sent in answer (normally one).
    std::vector<Sent> Request(uint32_t serviceId, uint32_t functionId, std::string const& payload,
                              uint32_t connection = 1, uint32_t messageId = 7,
                              uint32_t deviceId = 0) {
        Tamrix::Api::Frame f;
        auto* h = f.mutable_header();
        h->set_frame_info(hw::ComposeFrameInfo(Tamrix::Api::FRAME_TYPE_REQUEST, deviceId, 0, 0));
        h->set_message_info(hw::ComposeMessageInfo(connection, messageId));
        h->set_service_info(hw::ComposeServiceInfo(serviceId, functionId));
        h->set_payload_info(hw::ComposePayloadInfo(payload.size()));
        f.set_payload(payload);
        std::string bytes = f.SerializeAsString();
        size_t const before = transport.sent.size();
        transport.receiver(Connection(connection), reinterpret_cast<unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()));
        return Take(before);
    }

    // Frames sent since index `from`, removed from the record.
    std::vector<Sent> Take(size_t from = 0) {
        std::vector<Sent> out(transport.sent.begin() + static_cast<long>(from),
                              transport.sent.end());
        transport.sent.resize(from);
        return out;
    }

    // The one answer to a request (fails the test when there is not exactly one).
    Sent Answer(uint32_t serviceId, uint32_t functionId, std::string const& payload = {},
                uint32_t connection = 1) {
        auto frames = Request(serviceId, functionId, payload, connection);
        EXPECT_EQ(frames.size(), 1u) << "service " << serviceId << " function " << functionId;
        return frames.empty() ? Sent{} : frames.front();
    }

    // Opens the session of a connection (after its first request), as a Session service does.
    void Open(uint32_t connection) {
        ZoApiRouter::tSessionInfo info = router.GetConnectionsMap().at(connection);
        info.sessionOpened = true;
        router.UpdateUserSessionInfo(info);
    }

    MemoryTransport transport;
    ZoApiRouter router;
    std::vector<Tamrix::Api::ZError> errors;
};

// The serialized default answer {ERROR_PROTOCOL_SERVER, UNSUPPORTED_METHOD}.
inline std::string DefaultAnswerBytes() {
    return std::string("\x08\x01\x10\x05", 4);
}

}  // namespace stub_test
