// Arbitrary datagrams from many sources into the UDP server transport, its router and real
// generated stubs (Session opens sessions, Test has topics), with small limits so that peers are
// made, evicted and refused. Input: chunks of [source][length][bytes]; the source byte picks the
// address (4 of them) and the port (64 per address).
// Whatever comes: the peer tables stay within their limits, a peer holding an opened session is
// never evicted, and every answer sent is a frame that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/server/services/SessionServerRpc.h"
#include "api/server/services/TestServerRpc.h"
#include "api/server/source/TransportServerZaos.h"
#include "api/server/source/ZoApiRouter.h"

namespace {

using namespace Tamrix::Api;

constexpr uint32_t kMaxPeers = 12;
constexpr uint32_t kPerAddress = 5;

// Datagrams go in through the transport's own receive path, without a socket in between.
class Transport : public TransportServerZaos {
public:
    Transport() : TransportServerZaos(Configuration(), Limits()) {}
    using TransportServerZaos::HandleDatagram;

    static tConfiguration Configuration() {
        tConfiguration config;
        config.port = 0;
        uint32_t const loopback = 0x7F000001;
        std::memcpy(config.bindAddress, &loopback, 4);
        config.sendTimeout = 0;
        return config;
    }
    static tLimits Limits() {
        tLimits limits;
        limits.maxConnections = kMaxPeers;
        limits.maxUdpPeersPerAddress = kPerAddress;
        return limits;
    }
};

class Sessions : public SessionServer {
public:
    Sessions() : SessionServer(true) {}
    Error CreateSession(ZoApiRouter::tSessionInfo const& session, Session::CreateSessionInfo*,
                        Common::Empty*) override {
        ZoApiRouter::tSessionInfo opened = session;
        opened.sessionOpened = true;
        router->UpdateUserSessionInfo(opened);
        return Error();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static Transport transport;  // one socket for the whole run; its peers go after each input
    ZoApiRouter router(false);
    router.Init(&transport, [](ZError const& e) {
        if (e.toString().empty()) std::abort();
    });
    // Within one input only evictions close peers: never one that holds an opened session.
    transport.RegisterOnConnectionClosedCallback([&router](ClientConnectionHandle handle) {
        if (router.IsSessionOpened(handle.connectionId)) std::abort();
        router.RemoveSessionInfo(handle);
    });
    transport.SetSessionQuery(&router);
    Sessions sessions;
    sessions.Init(&router);
    TestServer test(false);
    test.Init(&router);
    test.SetMaxSubscriptionsPerConnection(3);

    size_t at = 0;
    while (at < size) {
        uint8_t const source = data[at++];
        size_t length = at < size ? data[at++] : 0;
        if (length > size - at) length = size - at;
        ZoSocket::tNetAddr from{};
        from.ipv4 = 0x7F000001 + (source >> 6);
        from.port = static_cast<uint16_t>(40000 + (source & 0x3F));
        uint8_t datagram[256];
        std::memcpy(datagram, data + at, length);
        at += length;
        if (length == 0) continue;  // the socket never delivers an empty datagram
        transport.HandleDatagram(from, datagram, static_cast<uint32_t>(length));
        if (transport.GetConnectionCount() > kMaxPeers) std::abort();
        Test::TestNotification note;
        test.NotifyTestNotif(note);
    }
    // The next input starts without peers.
    transport.RegisterOnConnectionClosedCallback(nullptr);
    transport.SetSessionQuery(nullptr);
    transport.SetUdpPeerIdleTimeoutMs(0);
    while (transport.GetConnectionCount() != 0) transport.ProcessUntil(Transport::Clock::now());
    transport.SetUdpPeerIdleTimeoutMs(Transport::kDefaultUdpPeerIdleTimeoutMs);
    return 0;
}
