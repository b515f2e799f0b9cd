// Test support for the TCP client transport: a loopback peer standing in for the device, stream
// units written by hand, and a transport connected to such a peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/client/TransportClientTcp.h"
#include "api/client/tests/ClientTesting.h"
#include "api/common/TamrixTcpUtilities.h"
#include "api/tests/StreamTesting.h"

namespace Tamrix {
namespace Api {
namespace Testing {

// A loopback listener standing in for the device, driven byte by byte by the test.
class PeerServer {
public:
    PeerServer() {
        listener = LoopbackSocket(SOCK_STREAM, port);
        EXPECT_GE(listener, 0);
        ::listen(listener, 4);
    }
    ~PeerServer() {
        closePeer();
        ::close(listener);
    }
    void accept() {
        closePeer();
        peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    void write(std::string const& bytes) { StreamTesting::WriteAll(peer, bytes); }
    // Reads exactly n bytes (or fewer when the client closed).
    std::string read(size_t n) { return StreamTesting::ReadExactly(peer, n); }
    void closePeer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

    int listener = -1;
    int peer = -1;
    uint16_t port = 0;
};

using StreamTesting::StreamHeader;
using StreamTesting::Unit;

// Polls until the step reports something other than "nothing ready".
inline int32_t StepUntilActivity(TransportClientTcp& transport) {
    for (int i = 0; i < 200; ++i) {
        int32_t const result = transport.processReceive(20000L);
        if (result != 0) return result;
    }
    return 0;
}

// A transport connected to a peer of its own, with an inbox attached: open() connects and
// accepts.
struct ConnectedTransport {
    explicit ConnectedTransport(bool useInternalRecvThread) : transport(useInternalRecvThread) {
        inbox.attach(transport);
    }
    void open() {
        ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
        server.accept();
    }

    PeerServer server;
    Inbox inbox;  // outlives the transport whose thread delivers to it
    TransportClientTcp transport;
};

}  // namespace Testing
}  // namespace Api
}  // namespace Tamrix
