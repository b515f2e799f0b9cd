// InMemoryTransportServer: a server transport for tests. Deliver() hands bytes to the router as
// if a connection had received them; every frame the router sends is recorded with its
// connection. The transmit buffer's capacity is settable, or absent, or growing (like TCP).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "api/common/HeaderInfo.h"
#include "api/server/source/ITransportServer.h"
#include "schemas/Frame.pb.h"

class InMemoryTransportServer : public ITransportServer {
public:
    struct Sent {
        uint32_t connectionId;
        std::string bytes;

        Tamrix::Api::Frame frame() const {
            Tamrix::Api::Frame f;
            f.ParseFromString(bytes);
            return f;
        }
        Tamrix::Api::HeaderInfo words() const { return Tamrix::Api::HeaderInfo(frame().header()); }
    };

    enum class Buffer { Fixed, Absent, Growing };

    static ClientConnectionHandle Connection(uint32_t id) {
        ClientConnectionHandle handle;
        handle.connectionId = id;
        handle.connectionKind = static_cast<uint32_t>(eConnectionKind::CONNECTION_KIND_TCP_CLIENT);
        handle.connectionInfo = "tcp client " + std::to_string(id);
        return handle;
    }

    // Calls the router's receive function at once.
    void Deliver(uint32_t connectionId, std::string bytes) {
        receiver(Connection(connectionId), reinterpret_cast<unsigned char*>(&bytes[0]),
                 static_cast<int>(bytes.size()));
    }
    void Deliver(uint32_t connectionId, Tamrix::Api::Frame const& frame) {
        Deliver(connectionId, frame.SerializeAsString());
    }
    // Queues bytes for the next Process() call (one frame per call).
    void Queue(uint32_t connectionId, std::string bytes) {
        pending.emplace_back(connectionId, std::move(bytes));
    }

    void SetCapacity(unsigned long bytes) {
        mode = Buffer::Fixed;
        capacity = bytes;
    }
    void SetBuffer(Buffer m) { mode = m; }

    int Send(ClientConnectionHandle const& connection, char* data, int length) override {
        sent.push_back({connection.connectionId, std::string(data, static_cast<size_t>(length))});
        return 1;
    }
    void OnMessage(Receiver r) override { receiver = std::move(r); }
    void Process() override {
        ++processCalls;
        if (pending.empty()) return;
        auto next = std::move(pending.front());
        pending.pop_front();
        Deliver(next.first, std::move(next.second));
    }
    uint8_t* GetTxBuffer(unsigned long* size) override {
        if (mode == Buffer::Absent) return nullptr;
        if (mode == Buffer::Growing && *size > buffer.size()) buffer.resize(*size);
        if (mode == Buffer::Fixed) buffer.resize(capacity);
        *size = buffer.size();
        return buffer.data();
    }
    int CloseConnection(ClientConnectionHandle const&) override { return 0; }

    std::vector<Sent> sent;
    int processCalls = 0;

private:
    Receiver receiver;
    std::deque<std::pair<uint32_t, std::string>> pending;
    Buffer mode = Buffer::Fixed;
    unsigned long capacity = 65507;
    std::vector<uint8_t> buffer;
};
