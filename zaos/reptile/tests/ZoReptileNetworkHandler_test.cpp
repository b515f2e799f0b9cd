// The network handler on loopback: frame reassembly and checks, time-slice bytes, connection
// slots and tokens, UDP datagrams, the TCP client's connect passes, and peers that misbehave or
// try to hold what others need (slots, tiles, the network, the disk).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zaos/reptile/ZoReptileNetworkHandler.h"
#include "zaos/reptile/ZoReptileGenesis.h"
#include "zaos/reptile/ZoReptileProxy.h"
#include "zaos/reptile/ZoReptileTest.h"
#include "zaos/reptile/tests/ReptileTestSupport.h"

namespace {

using namespace reptile_test;
using Handler = ZoReptileNetworkHandler;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;

ZoSocket::tNetAddr Address(uint32_t ipv4, uint16_t port) {
    ZoSocket::tNetAddr address{};
    address.ipv4 = ipv4;
    address.port = port;
    return address;
}

Bytes Frame(Bytes const& image, uint8_t priority = 1, uint8_t slice = 10) {
    uint32_t const total = static_cast<uint32_t>(image.size()) + 5;
    Bytes frame{0xCD, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), priority,
                slice};
    frame.insert(frame.end(), image.begin(), image.end());
    return frame;
}

Bytes Concat(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An image of n bytes: movl r1, n, then filler.
Bytes ImageOf(uint32_t n) {
    Bytes image = Image().op9(ZoReptile::eOpMovl, R(1), n).bytes;
    while (image.size() < n) image.push_back(static_cast<uint8_t>(image.size()));
    image.resize(n);
    return image;
}

uint16_t LocalPortOf(int64_t handle) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A raw TCP peer (blocking connect) and a raw UDP peer.
struct RawPeer {
    ZoSocket socket;
    explicit RawPeer(ZoSocket::eType type) { socket.Create(type, true, false, 0, 0, 4); }
    // The far end of a connection a listener accepted.
    explicit RawPeer(std::unique_ptr<ZoSocket> accepted) {
        socket.AssignNativeSocket(static_cast<unsigned long>(accepted->m_Socket), ZoSocket::TCP,
                                  ZoSocket::CONNECTED);
        accepted->m_Socket = -1;
    }
    bool Connect(uint16_t port) { return socket.Connect(Address(kLoopback, port)); }
    void Write(Bytes const& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t const n = ::send(static_cast<int>(socket.m_Socket), bytes.data() + done,
                                     bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Bytes readable within the wait (0 when none, -1 when the peer closed).
    int Read(Bytes& into, int waitMs) {
        uint8_t buffer[4096];
        int32_t const n = socket.m_Type == ZoSocket::TCP
                              ? socket.Recv(reinterpret_cast<char*>(buffer), sizeof buffer,
                                            static_cast<uint32_t>(waitMs) * 1000)
                              : ReadFrom(buffer, sizeof buffer, waitMs);
        if (n > 0) into.insert(into.end(), buffer, buffer + n);
        if (n == 0 && socket.m_State == ZoSocket::DISCONNECTED && socket.m_Type == ZoSocket::TCP)
            return -1;
        return n;
    }
    int32_t ReadFrom(uint8_t* buffer, int32_t size, int waitMs) {
        ZoSocket::tNetAddr from{};
        return socket.RecvFrom(from, reinterpret_cast<char*>(buffer), size,
                               static_cast<uint32_t>(waitMs) * 1000);
    }
    void SendTo(uint16_t port, Bytes const& bytes) {
        socket.SendTo(Address(kLoopback, port),
                      reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())),
                      static_cast<int32_t>(bytes.size()), 0);
    }
    uint16_t LocalPort() const { return LocalPortOf(socket.m_Socket); }
};

class ReptileNetworkTest : public VmTest {
protected:
    void TearDown() override {
        server.Exit();
        VmTest::TearDown();
    }

    Handler::tConfiguration ServerConfig(ZoSocket::eType protocol) {
        Handler::tConfiguration c;
        c.isServer = true;
        c.protocol = protocol;
        c.localAddress = kLoopback;
        c.localPort = 0;
        return c;
    }
    void StartServer(Handler::tConfiguration const& c) {
        ASSERT_TRUE(server.Init(c));
        vm.AddReptileHandler(&server);
        port = server.LocalPort();
        ASSERT_NE(port, 0);
    }
    // A TCP client of the server, on a VM of its own.
    void StartClient(ZoReptile& clientVm, Handler& client) {
        ZoReptile::tVMConfiguration vmConfig;
        ASSERT_TRUE(clientVm.Init(vmConfig));
        Handler::tConfiguration c;
        c.serverAddress = kLoopback;
        c.serverPort = port;
        ASSERT_TRUE(client.Init(c));
        clientVm.AddReptileHandler(&client);
    }
    // A UDP client on the test's VM whose server is `server`, a raw peer bound here to loopback.
    void StartUdpClient(Handler& client, RawPeer& server) {
        ASSERT_TRUE(server.socket.Bind(Address(kLoopback, 0)));
        Handler::tConfiguration c;
        c.protocol = ZoSocket::UDP;
        c.serverAddress = kLoopback;
        c.serverPort = server.LocalPort();
        ASSERT_TRUE(client.Init(c));
        vm.AddReptileHandler(&client);
    }
    // Runs the handlers (by default no tile) until the condition holds or the time is up.
    bool Pump(std::function<bool()> const& done, int ms = 3000,
              uint32_t mode = ZoReptile::eProcessHandlers) {
        auto const end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            vm.Process(mode);
            if (done()) return true;
            usleep(200);
        }
        return done();
    }
    std::unique_ptr<RawPeer> ConnectedPeer(uint32_t slot = 1) {
        auto peer = std::make_unique<RawPeer>(ZoSocket::TCP);
        EXPECT_TRUE(peer->Connect(port));
        EXPECT_TRUE(Pump([&] { return server.IsConnected(slot); }));
        return peer;
    }
    int ReadyTiles() const { return __builtin_popcountll(vm.GetReadyMask()); }
    tReplicativeTile* ReadyTile(int nth) {
        uint64_t mask = vm.GetReadyMask();
        for (int i = 0; i < nth; ++i) mask &= mask - 1;
        return mask == 0 ? nullptr : vm.GetTile(static_cast<uint32_t>(__builtin_ctzll(mask)));
    }
    Bytes ImageOfTile(tReplicativeTile const* tile) {
        return Bytes(tile->image, tile->image + tile->length);
    }
    void DropReadyTiles() {
        while (tReplicativeTile* tile = ReadyTile(0)) vm.DestroyTile(tile);
    }
    // Median time of the handler's receive pass over `passes` passes, microseconds.
    int64_t MedianReceivePassUs(Handler& handler, int passes = 41) {
        std::vector<int64_t> times;
        for (int i = 0; i < passes; ++i) {
            auto const start = Clock::now();
            handler.ManageRX(0);
            times.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                    .count());
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }
    // The first 12 bytes of a frame go out on one connection, which is then lost; a whole frame
    // follows on the next connection of the same slot: it alone becomes a tile. `renew` gives
    // the far end of a new connection once the handler holds it.
    void ExpectRenewedConnectionStartsEmpty(
        Handler& handler, uint32_t slot, std::function<std::unique_ptr<RawPeer>()> const& renew) {
        Bytes const cut = Frame(ImageOf(20));
        auto first = renew();
        ASSERT_NE(first, nullptr);
        uint32_t const firstToken = handler.GetSlot(slot)->token;
        first->Write(Bytes(cut.begin(), cut.begin() + 12));
        Pump([] { return false; }, 20);
        first.reset();
        ASSERT_TRUE(Pump([&] { return !handler.IsConnected(slot); }));

        auto second = renew();
        ASSERT_NE(second, nullptr);
        EXPECT_NE(handler.GetSlot(slot)->token, firstToken);
        second->Write(Frame(ImageOf(30)));
        ASSERT_TRUE(Pump([&] { return ReadyTiles() >= 1; }));
        Pump([] { return false; }, 20);
        ASSERT_EQ(ReadyTiles(), 1);
        EXPECT_EQ(ImageOfTile(ReadyTile(0)), ImageOf(30)) << "no bytes of the lost connection";
        EXPECT_EQ(ReadyTile(0)->callerWord2, handler.GetSlot(slot)->token);
    }

    Handler server;
    uint16_t port = 0;
};

TEST_F(ReptileNetworkTest, FrameSplitAtEveryOffsetGivesOneTile) {
    StartServer(ServerConfig(ZoSocket::TCP));
    auto peer = ConnectedPeer();
    Bytes const image = ImageOf(20);
    Bytes const frame = Frame(image, 7, 30);
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        peer->Write(Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
        Pump([] { return false; }, 5);
        EXPECT_EQ(ReadyTiles(), 0);
        peer->Write(Bytes(frame.begin() + static_cast<long>(cut), frame.end()));
        ASSERT_TRUE(Pump([&] { return ReadyTiles() == 1; }));
        tReplicativeTile* tile = ReadyTile(0);
        EXPECT_EQ(ImageOfTile(tile), image);
        EXPECT_EQ(tile->flags, tReplicativeTile::kReceived);
        EXPECT_EQ(tile->handler, &server);
        EXPECT_EQ(tile->priority, 7u);
        EXPECT_EQ(tile->timeSlice, 300u);
        EXPECT_EQ(tile->callerWord1, 1u);
        EXPECT_EQ(tile->callerWord2, server.GetSlot(1)->token);
        EXPECT_NE(tile->callerWord2, 0u);
        DropReadyTiles();
    }
}

TEST_F(ReptileNetworkTest, TwoFramesInOneReadGiveTwoTilesInOrder) {
    StartServer(ServerConfig(ZoSocket::TCP));
    auto peer = ConnectedPeer();
    peer->Write(Concat(Frame(ImageOf(12)), Frame(ImageOf(30))));
    ASSERT_TRUE(Pump([&] { return ReadyTiles() == 2; }));
    EXPECT_EQ(ImageOfTile(ReadyTile(0)), ImageOf(12));
    EXPECT_EQ(ImageOfTile(ReadyTile(1)), ImageOf(30));
}

// A frame that fails a check drops every byte held for the slot, whole frames behind it too.
TEST_F(ReptileNetworkTest, BadFramesDropEverythingHeld) {
    StartServer(ServerConfig(ZoSocket::TCP));
    auto peer = ConnectedPeer();
    Bytes const good = Frame(ImageOf(12));
    struct Case {
        char const* name;
        Bytes bytes;
    };
    Case const cases[] = {
        {"bad marker", Bytes{0xCE, 0x00, 0x05, 1, 10}},
        {"total below 5", Bytes{0xCD, 0x00, 0x04, 1, 10}},
        {"total 2049", Bytes{0xCD, 0x08, 0x01, 1, 10}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        peer->Write(Concat(c.bytes, good));
        Pump([] { return false; }, 30);
        EXPECT_EQ(ReadyTiles(), 0);
        peer->Write(good);
        EXPECT_TRUE(Pump([&] { return ReadyTiles() == 1; }));
        DropReadyTiles();
    }
    peer->Write(Frame(ImageOf(2043)));  // total 2048: the largest frame
    ASSERT_TRUE(Pump([&] { return ReadyTiles() == 1; }));
    EXPECT_EQ(ReadyTile(0)->length, 2043u);
}

TEST_F(ReptileNetworkTest, TimeSliceBytes) {
    StartServer(ServerConfig(ZoSocket::TCP));
    auto peer = ConnectedPeer();
    struct Case {
        uint8_t byte;
        uint64_t us;
    };
    for (Case const c :
         {Case{0, 0}, Case{10, 100}, Case{100, 1000}, Case{101, 1000}, Case{255, 1000}}) {
        SCOPED_TRACE(int{c.byte});
        peer->Write(Frame(ImageOf(9), 3, c.byte));
        ASSERT_TRUE(Pump([&] { return ReadyTiles() == 1; }));
        EXPECT_EQ(ReadyTile(0)->timeSlice, c.us);
        DropReadyTiles();
    }
    // Sending: the default slice of 100 us travels as 10; longer slices are capped at 100.
    tReplicativeTile tile{};
    uint8_t image[1] = {0x31};
    tile.image = image;
    tile.length = 1;
    tile.priority = 0x1FF;
    uint8_t out[6];
    for (auto const& [us, byte] : {std::pair<uint64_t, uint8_t>{100, 10}, {5000, 100}, {9, 0}}) {
        tile.timeSlice = us;
        Handler::WriteFrame(&tile, out);
        EXPECT_EQ(Bytes(out, out + 6), (Bytes{0xCD, 0x00, 0x06, 0xFF, byte, 0x31}));
    }
}

TEST_F(ReptileNetworkTest, ReplyToAReplacedConnectionIsFreedUnsent) {
    Handler::tConfiguration c = ServerConfig(ZoSocket::TCP);
    c.slotCount = 2;  // the listener and one connection
    StartServer(c);
    uint32_t oldToken = 0;
    {
        auto first = ConnectedPeer();
        oldToken = server.GetSlot(1)->token;
        tReplicativeTile fromFirst{};
        fromFirst.callerWord1 = 1;
        fromFirst.callerWord2 = oldToken;
        EXPECT_EQ(server.ExtractTileCallerIpv4(&fromFirst), kLoopback);
        EXPECT_EQ(server.ExtractTileCallerPort(&fromFirst), first->LocalPort());
    }
    // The first peer closed; the next one takes slot 1 with a new token.
    ASSERT_TRUE(Pump([&] { return !server.IsConnected(1); }));
    auto second = ConnectedPeer();
    uint32_t const newToken = server.GetSlot(1)->token;
    EXPECT_NE(newToken, oldToken);
    EXPECT_NE(newToken, 0u);

    tReplicativeTile* stale = vm.CreateTile(&server);
    vm.ForgeData(0, stale, "\x31", 1);
    stale->callerWord1 = 1;
    stale->callerWord2 = oldToken;
    EXPECT_EQ(server.ExtractTileCallerIpv4(stale), 0u) << "its connection is gone";
    vm.ScheduleTile(stale);
    EXPECT_TRUE(IsFree(stale));
    Bytes received;
    EXPECT_EQ(second->Read(received, 100), 0) << "nothing reaches the new peer";

    tReplicativeTile* current = vm.CreateTile(&server);
    vm.ForgeData(0, current, "\x31", 1);
    current->callerWord1 = 1;
    current->callerWord2 = newToken;
    EXPECT_EQ(server.ExtractTileCallerIpv4(current), kLoopback);
    EXPECT_NE(server.ExtractTileCallerPort(current), 0);
    vm.ScheduleTile(current);
    EXPECT_TRUE(IsFree(current));
    ASSERT_GT(second->Read(received, 1000), 0);
    EXPECT_EQ(received, (Bytes{0xCD, 0x00, 0x06, 0x01, 0x0A, 0x31}));

    // A length whose frame size wraps 32 bits is refused, not copied.
    uint8_t one = 0x31;
    tReplicativeTile huge{};
    huge.image = &one;
    huge.length = 0xFFFFFFFBu;
    huge.callerWord1 = 1;
    huge.callerWord2 = newToken;
    EXPECT_FALSE(server.SendTile(&huge));
    EXPECT_TRUE(server.IsConnected(1));

    // Every slot busy: a further client is accepted and closed at once.
    RawPeer third(ZoSocket::TCP);
    ASSERT_TRUE(third.Connect(port));
    Bytes ignored;
    bool closed = false;
    Pump([&] { return closed = third.Read(ignored, 1) < 0; });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.IsConnected(1)) << "the held connection stays";
}

TEST_F(ReptileNetworkTest, AcceptedSlotReusedStartsWithNothingHeld) {
    Handler::tConfiguration c = ServerConfig(ZoSocket::TCP);
    c.slotCount = 2;  // every connection takes slot 1
    StartServer(c);
    ExpectRenewedConnectionStartsEmpty(server, 1, [&] { return ConnectedPeer(1); });
}

TEST_F(ReptileNetworkTest, ClientReconnectedStartsWithNothingHeld) {
    RawPeer listener(ZoSocket::TCP);
    ASSERT_TRUE(listener.socket.Bind(Address(kLoopback, 0)));
    ASSERT_TRUE(listener.socket.Listen(4));
    Handler client;
    Handler::tConfiguration c;
    c.serverAddress = kLoopback;
    c.serverPort = listener.LocalPort();
    ASSERT_TRUE(client.Init(c));
    vm.AddReptileHandler(&client);
    ExpectRenewedConnectionStartsEmpty(client, 0, [&] {
        std::unique_ptr<RawPeer> far;
        Pump([&] {
            client.ClientConnectPass();
            if (far == nullptr) {
                std::unique_ptr<ZoSocket> accepted(listener.socket.AsyncAccept(0));
                if (accepted != nullptr) far = std::make_unique<RawPeer>(std::move(accepted));
            }
            return far != nullptr && client.IsConnected();
        });
        return client.IsConnected() ? std::move(far) : nullptr;
    });
    vm.RemoveReptileHandler(&client);
}

// The receive pass waits once for all its connections: seven silent peers cost about what none
// cost, where a wait of 50 us per connection cost at least 350 us.
TEST_F(ReptileNetworkTest, SilentPeersDoNotLengthenTheReceivePass) {
    StartServer(ServerConfig(ZoSocket::TCP));  // slots 1 to 7 take clients
    int64_t const alone = MedianReceivePassUs(server);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (uint32_t slot = 1; slot < 8; ++slot) {
        peers.push_back(ConnectedPeer(slot));
        ASSERT_TRUE(server.IsConnected(slot));
    }
    EXPECT_LT(MedianReceivePassUs(server), alone + 7 * 50 / 2);
}

TEST_F(ReptileNetworkTest, SentTileIsLeftAloneAndTilesWithoutCallerCannotLeaveAServer) {
    StartServer(ServerConfig(ZoSocket::TCP));
    tReplicativeTile* sent = vm.CreateTile(&server);
    sent->flags = tReplicativeTile::kSent;
    vm.ScheduleTile(sent);
    EXPECT_TRUE(IsPending(sent)) << "neither run, sent nor freed";
    vm.DestroyTile(sent);

    tReplicativeTile* orphan = vm.CreateTile(&server);  // no caller: slot 0, the listener
    vm.ForgeOp_Ret(-1, orphan);
    EXPECT_FALSE(server.SendTile(orphan));
    vm.ScheduleTile(orphan);
    EXPECT_TRUE(IsFree(orphan));
}

TEST_F(ReptileNetworkTest, InitRules) {
    Handler handler;
    EXPECT_FALSE(handler.SetServerAddress(kLoopback, 1234)) << "before Init";
    Handler::tConfiguration c;
    c.slotCount = 0;
    EXPECT_FALSE(handler.Init(c));
    EXPECT_FALSE(handler.IsInitialised());

    // A port in use: binding fails and nothing is kept (the sanitizer checks the release).
    StartServer(ServerConfig(ZoSocket::TCP));
    Handler::tConfiguration taken = ServerConfig(ZoSocket::TCP);
    taken.localPort = port;
    EXPECT_FALSE(handler.Init(taken));
    EXPECT_FALSE(handler.IsInitialised());
    EXPECT_EQ(handler.SlotCount(), 0u);

    // The same over UDP: a second server would otherwise share the port and take its datagrams.
    Handler udpServer;
    ASSERT_TRUE(udpServer.Init(ServerConfig(ZoSocket::UDP)));
    Handler::tConfiguration takenUdp = ServerConfig(ZoSocket::UDP);
    takenUdp.localPort = udpServer.LocalPort();
    EXPECT_FALSE(handler.Init(takenUdp));
    EXPECT_FALSE(handler.IsInitialised());
    EXPECT_EQ(handler.SlotCount(), 0u);
    udpServer.Exit();

    Handler::tConfiguration first;
    first.serverPort = 1111;
    ASSERT_TRUE(handler.Init(first));
    Handler::tConfiguration second;
    second.serverPort = 2222;
    EXPECT_FALSE(handler.Init(second));
    EXPECT_EQ(handler.GetConfiguration().serverPort, 1111u);
    EXPECT_TRUE(handler.SetServerAddress(kLoopback, 3333));
    EXPECT_EQ(handler.GetSlot(0)->peerAddress.port, 3333);
    handler.Exit();
    EXPECT_FALSE(handler.IsInitialised());
    handler.Process(0);  // nothing
}

TEST_F(ReptileNetworkTest, ClientRecreatesItsConnectionAfterSixFailedPasses) {
    uint16_t closedPort = 0;
    {
        RawPeer probe(ZoSocket::TCP);
        probe.socket.Bind(Address(kLoopback, 0));
        closedPort = probe.LocalPort();
    }
    Handler client;
    Handler::tConfiguration c;
    c.serverAddress = kLoopback;
    c.serverPort = closedPort;
    ASSERT_TRUE(client.Init(c));
    tReplicativeTile* early = vm.CreateTile(&client);
    vm.ForgeOp_Ret(-1, early);
    EXPECT_FALSE(client.SendTile(early)) << "not connected yet";
    vm.DestroyTile(early);
    for (int pass = 1; pass <= 6; ++pass) {
        client.ClientConnectPass();
        usleep(2000);
        EXPECT_EQ(client.GetSlot(0)->connectFailures, pass < 6 ? pass : 0) << pass;
    }
    EXPECT_NE(client.GetSlot(0)->socket, nullptr);
}

// A client and a server handler in one program: the first connect comes only after 2 s; a tile
// and its reply cross; the server reads the caller's address from the connection.
TEST_F(ReptileNetworkTest, ClientAndServerExchangeTiles) {
    StartServer(ServerConfig(ZoSocket::TCP));
    ZoReptile clientVm;
    Handler client;
    StartClient(clientVm, client);
    auto const start = Clock::now();
    bool const connected = Pump(
        [&] {
            clientVm.Process(ZoReptile::eProcessHandlers);
            return client.IsConnected() && server.IsConnected(1);
        },
        10000);
    ASSERT_TRUE(connected);
    EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(2000));

    tReplicativeTile* call = clientVm.CreateTile(&client);
    clientVm.ForgeOp_Ret(-1, call);
    call->priority = 5;
    clientVm.ScheduleTile(call);
    EXPECT_TRUE(call->flags & tReplicativeTile::kSent);
    ASSERT_TRUE(Pump([&] { return ReadyTiles() == 1; }));
    tReplicativeTile* received = ReadyTile(0);
    EXPECT_EQ(received->priority, 5u);
    EXPECT_EQ(server.ExtractTileCallerIpv4(received), kLoopback);
    EXPECT_EQ(server.ExtractTileCallerPort(received),
              LocalPortOf(client.GetSlot(0)->socket->m_Socket));

    // A reply made in the received tile's context goes back to the client.
    tReplicativeTile* reply = vm.CreateTile(received->handler);
    reply->callerWord1 = received->callerWord1;
    reply->callerWord2 = received->callerWord2;
    vm.ForgeOp_Yield(-1, reply);
    vm.ForgeOp_Ret(-1, reply);
    vm.ScheduleTile(reply);
    ASSERT_TRUE(Pump([&] {
        clientVm.Process(ZoReptile::eProcessHandlers);
        return clientVm.GetReadyMask() != 0;
    }));
    tReplicativeTile* back =
        clientVm.GetTile(static_cast<uint32_t>(__builtin_ctzll(clientVm.GetReadyMask())));
    EXPECT_EQ(Bytes(back->image, back->image + back->length), (Bytes{0x2F, 0x31}));
    EXPECT_EQ(back->callerWord1, 0u) << "a client's tiles come in on slot 0";
    client.Exit();
    clientVm.Exit();
}

// Synchronous calls over TCP from several threads, far past the caller-id table's bound: every
// call returns its own result, none times out.
TEST_F(ReptileNetworkTest, ManySynchronousCallsFromSeveralThreads) {
    StartServer(ServerConfig(ZoSocket::TCP));
    ZoReptileTest served(&vm);
    ZoReptile clientVm;
    Handler client;
    StartClient(clientVm, client);
    ZoReptileTest calling(&clientVm);
    calling.SetDefaultHandler(&client);
    calling.SetCallTimeout(5000000);

    std::atomic<bool> stop{false};
    auto loop = [&stop](ZoReptile& v) {
        return std::thread([&stop, &v] {
            while (!stop) {
                v.Process(ZoReptile::eProcessAll);
                std::this_thread::yield();
            }
        });
    };
    std::thread serving = loop(vm);
    std::thread receiving = loop(clientVm);
    auto const end = Clock::now() + std::chrono::seconds(10);
    while (!(client.IsConnected() && server.IsConnected(1)) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(client.IsConnected());

    constexpr uint32_t kThreads = 8, kCallsEach = 1250;  // 10,000 calls in all
    std::atomic<uint32_t> answered{0};
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < kThreads && client.IsConnected(); ++t) {
        callers.emplace_back([&, t] {
            for (uint32_t i = 0; i < kCallsEach; ++i) {
                uint32_t const tick = t << 16 | i;
                errno = 1234;
                // Stops at the first failure: each would wait out its time-out.
                if (calling.Ping<ZoReptileProxy::eOriginSync>(tick, nullptr) != tick || errno != 0)
                    return;
                ++answered;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), kThreads * kCallsEach);
    stop = true;
    serving.join();
    receiving.join();
    client.Exit();
    clientVm.Exit();
}

TEST_F(ReptileNetworkTest, Datagrams) {
    Handler::tConfiguration c = ServerConfig(ZoSocket::UDP);
    c.datagramsPerPoll = 0;  // reads one
    c.recvTimeout = 20000;
    StartServer(c);
    RawPeer peer(ZoSocket::UDP);
    peer.socket.Bind(Address(kLoopback, 0));
    Bytes const frame = Frame(ImageOf(12));

    peer.SendTo(port, Bytes(frame.begin(), frame.end() - 1));  // shorter than its total
    Pump([] { return false; }, 30);
    EXPECT_EQ(ReadyTiles(), 0);

    peer.SendTo(port, Concat(frame, Bytes{1, 2, 3}));  // longer: the first total bytes count
    peer.SendTo(port, frame);
    vm.Process(ZoReptile::eProcessHandlers);
    ASSERT_EQ(ReadyTiles(), 1) << "one datagram per pass";
    ASSERT_TRUE(Pump([&] { return ReadyTiles() == 2; }));
    tReplicativeTile* tile = ReadyTile(0);
    EXPECT_EQ(ImageOfTile(tile), ImageOf(12));
    EXPECT_EQ(tile->callerWord1, kLoopback);
    EXPECT_EQ(tile->callerWord2, peer.LocalPort());
    EXPECT_EQ(server.ExtractTileCallerIpv4(tile), kLoopback);
    EXPECT_EQ(server.ExtractTileCallerPort(tile), peer.LocalPort());

    tReplicativeTile* reply = vm.CreateTile(&server);
    reply->callerWord1 = tile->callerWord1;
    reply->callerWord2 = tile->callerWord2;
    vm.ForgeOp_Ret(-1, reply);
    vm.ScheduleTile(reply);
    Bytes received;
    ASSERT_GT(peer.Read(received, 1000), 0);
    EXPECT_EQ(received, (Bytes{0xCD, 0x00, 0x06, 0x01, 0x0A, 0x31}));
}

// A remote call travels as one frame of at most txBufferSize bytes. A call whose stream fills
// the frame goes out whole; one byte more fails the call at once with EMSGSIZE, sends nothing and
// holds no tile, instead of waiting out the time-out as if the peer had not answered. Over UDP,
// so that no connection is needed: the raw peer receives the frames and answers none.
TEST_F(ReptileNetworkTest, CallLongerThanAFrameFailsAtOnce) {
    RawPeer peer(ZoSocket::UDP);
    Handler client;
    StartUdpClient(client, peer);
    Handler::tConfiguration const& c = client.GetConfiguration();
    ZoReptileTest test(&vm);
    test.SetDefaultHandler(&client);
    test.SetCallTimeout(20000);
    constexpr auto kSync = ZoReptileProxy::eOriginSync;
    uint32_t const frameImage = c.txBufferSize - Handler::kFrameHeaderSize;

    struct Case {
        char const* name;
        uint32_t argc;
        std::function<uint32_t(ReptileStream&)> call;
    };
    Case const cases[] = {
        {"TestStream", 1, [&](ReptileStream& s) { return test.TestStream<kSync>(s, 7, nullptr); }},
        {"WriteRemoteFile", 0,
         [&](ReptileStream& s) { return test.WriteRemoteFile<kSync>(s, nullptr); }},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t const room = ZoReptileProxy::StreamRoom(frameImage, k.argc, kSync);
        Bytes data(room + 1, 'x');
        ReptileStream fits{data.data(), room};
        errno = 0;
        EXPECT_EQ(k.call(fits), 0u);
        EXPECT_EQ(errno, ETIMEDOUT) << "sent, and not answered";
        Bytes received;
        ASSERT_GT(peer.Read(received, 1000), 0);
        EXPECT_EQ(received.size(), c.txBufferSize) << "one whole frame";

        ReptileStream over{data.data(), room + 1};
        errno = 0;
        EXPECT_EQ(k.call(over), 0u);
        EXPECT_EQ(errno, EMSGSIZE);
        received.clear();
        EXPECT_EQ(peer.Read(received, 100), 0) << "nothing sent";
        EXPECT_EQ(FreeCount(), 64) << "no tile held";
    }
    vm.RemoveReptileHandler(&client);
}

// What one frame carries: txBufferSize, the 16-bit frame length and, over UDP, one datagram,
// less the header; tiles that run here or were sent are not bounded by it.
TEST_F(ReptileNetworkTest, MaxTileImageIsWhatOneFrameCarries) {
    struct Case {
        ZoSocket::eType protocol;
        uint32_t txBufferSize;
        uint32_t expected;
    };
    for (Case const c : {Case{ZoSocket::TCP, 2048, 2043}, Case{ZoSocket::UDP, 2048, 2043},
                         Case{ZoSocket::TCP, 70000, 65530}, Case{ZoSocket::UDP, 70000, 65502},
                         Case{ZoSocket::TCP, 4, 0}}) {
        SCOPED_TRACE(std::to_string(c.txBufferSize) +
                     (c.protocol == ZoSocket::TCP ? " tcp" : " udp"));
        Handler handler;
        Handler::tConfiguration config;
        config.protocol = c.protocol;
        config.txBufferSize = c.txBufferSize;
        ASSERT_TRUE(handler.Init(config));
        tReplicativeTile* tile = vm.CreateTile(&handler);
        EXPECT_EQ(handler.MaxTileImage(tile), c.expected);
        for (uint32_t flag : {tReplicativeTile::kReceived, tReplicativeTile::kSent}) {
            tile->flags = flag;
            EXPECT_EQ(handler.MaxTileImage(tile), UINT32_MAX);
        }
        vm.DestroyTile(tile);
    }
}

// A server object that answers each call with a large tile, so that replies fill the buffers of a
// peer that never reads.
class Flood : public ZoReptileProxy {
public:
    explicit Flood(ZoReptile* vm) : ZoReptileProxy(31, vm, nullptr) {}
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t,
                                              uint32_t*) override {
        tReplicativeTile* reply = ForgeTile(tile, tile->handler);
        if (reply == nullptr) return 0;
        Bytes filler(1900, 0);
        GetVM()->ForgeData(-1, reply, filler.data(), static_cast<uint32_t>(filler.size()));
        GetVM()->ScheduleTile(reply);
        return 0;
    }
};

TEST_F(ReptileNetworkTest, PeerThatStopsReadingDoesNotStallProcess) {
    StartServer(ServerConfig(ZoSocket::TCP));
    Flood flood(&vm);
    RawPeer peer(ZoSocket::TCP);
    int const small = 4096;
    setsockopt(static_cast<int>(peer.socket.m_Socket), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(Pump([&] { return server.IsConnected(1); }));
    int const sendBuffer = 4096;
    setsockopt(static_cast<int>(server.GetSlot(1)->socket->m_Socket), SOL_SOCKET, SO_SNDBUF,
               &sendBuffer, sizeof sendBuffer);

    Bytes const call = Frame(Image().cmi(31, 0, 0, {}).ret().bytes);
    auto longest = Clock::duration::zero();
    for (int i = 0; i < 400 && server.IsConnected(1); ++i) {
        peer.Write(call);
        auto const start = Clock::now();
        vm.Process(ZoReptile::eProcessAll);
        vm.Process(ZoReptile::eProcessAll);
        longest = std::max(longest, Clock::now() - start);
    }
    EXPECT_FALSE(server.IsConnected(1)) << "the stalled connection was given up";
    EXPECT_LT(longest, std::chrono::milliseconds(500));
    // The receive pass sees the connection end too and lets its descriptor go: the peer reads
    // what was sent, then the end.
    EXPECT_TRUE(Pump([&] { return server.GetSlot(1)->connection == nullptr; }));
    Bytes drained;
    bool ended = false;
    Pump([&] { return ended = peer.Read(drained, 1) < 0; });
    EXPECT_TRUE(ended);
}

// ---- peers that try to hold what the others need ------------------------------------------------

constexpr uint32_t kOtherLoopback = 0x7F000002;  // a second host on loopback (127.0.0.2)

// A tile that calls the genesis SignalReturnValue(id, value): the server answers with one frame.
Bytes PingImage(uint32_t id = 1) {
    return Image().cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue,
                       {id, 0x5A5A})
        .ret()
        .bytes;
}

// Stream arguments of a self-test member: r10 its position in the image, r11 its length.
Image& Stream(Image& image, uint32_t position, uint32_t length) {
    return image.op9(ZoReptile::eOpMovl, R(10), position).op9(ZoReptile::eOpMovl, R(11), length);
}

class ReptilePeerBoundsTest : public ReptileNetworkTest {
protected:
    // Runs the handlers and the tiles until the condition holds or the time is up.
    bool Serve(std::function<bool()> const& done, int ms = 5000) {
        return Pump(done, ms, ZoReptile::eProcessAll);
    }
    void ServeFor(int ms) { Serve([] { return false; }, ms); }
    std::unique_ptr<RawPeer> Caller(ZoSocket::eType type, uint32_t ipv4 = kLoopback) {
        auto peer = std::make_unique<RawPeer>(type);
        if (type == ZoSocket::TCP) {
            EXPECT_TRUE(peer->Connect(port));
        } else {
            EXPECT_TRUE(peer->socket.Bind(Address(ipv4, 0)));
        }
        return peer;
    }
    void Send(RawPeer& peer, Bytes const& frame) {
        if (peer.socket.m_Type == ZoSocket::TCP) {
            peer.Write(frame);
        } else {
            peer.SendTo(port, frame);
        }
    }
    // The first frame that comes back within the wait (empty when none).
    Bytes Answer(RawPeer& peer, int ms = 5000) {
        Bytes received;
        Serve([&] { return peer.Read(received, 1) < 0 || received.size() >= 5; }, ms);
        return received;
    }
    // A well-behaved caller: its ping is answered.
    bool Served(RawPeer& caller) {
        Send(caller, Frame(PingImage()));
        Bytes const answer = Answer(caller);
        return answer.size() >= 5 && answer[0] == 0xCD;
    }
    bool Served(ZoSocket::eType type) {
        auto caller = Caller(type);
        return Served(*caller);
    }
};

// Connections that never send a byte hold every client slot (seven of the default eight).
// Callers are served anyway: a newcomer takes the slot idle longest, or the silent ones are
// closed after the idle time-out (fewer slots there, so that all are taken before it passes).
TEST_F(ReptilePeerBoundsTest, SilentConnectionsGiveWay) {
    struct Case {
        char const* name;
        uint32_t idleTimeoutMs;
        uint32_t evictIdleMs;
        uint32_t slotCount;
    };
    for (Case const c :
         {Case{"idlest slot taken", 0, 300, 8}, Case{"idle closed", 3000, 600000, 4}}) {
        SCOPED_TRACE(c.name);
        Handler::tConfiguration config = ServerConfig(ZoSocket::TCP);
        config.idleTimeoutMs = c.idleTimeoutMs;
        config.evictIdleMs = c.evictIdleMs;
        config.slotCount = c.slotCount;
        StartServer(config);
        std::vector<std::unique_ptr<RawPeer>> silent;
        for (uint32_t slot = 1; slot < c.slotCount; ++slot) silent.push_back(ConnectedPeer(slot));
        auto const closedCount = [&] {
            int closed = 0;
            Bytes ignored;
            for (auto& peer : silent) closed += peer->Read(ignored, 0) < 0 ? 1 : 0;
            return closed;
        };
        if (c.idleTimeoutMs != 0) {
            EXPECT_TRUE(Serve([&] { return closedCount() == static_cast<int>(silent.size()); }))
                << "idle ones closed";
        } else {
            ServeFor(500);  // idle long enough to give way
        }

        auto first = Caller(ZoSocket::TCP);
        EXPECT_TRUE(Served(*first));
        auto second = Caller(ZoSocket::TCP);
        EXPECT_TRUE(Served(*second)) << "a further caller";
        EXPECT_TRUE(Served(*first)) << "a caller that spoke keeps its slot";
        EXPECT_GE(closedCount(), 2);
        vm.RemoveReptileHandler(&server);
        server.Exit();
    }
}

// A caller's tile is live long after its frame came: parked (until the test lets it reply) or
// running. Its connection is not idle meanwhile: neither the idle time-out nor a newcomer takes
// its slot (the only client slot). Once the tile ended (replied, or its life ran out) the
// connection is idle again and gives way.
TEST_F(ReptilePeerBoundsTest, ConnectionWithLiveTilesIsNotIdle) {
    struct Case {
        char const* name;
        uint32_t idleTimeoutMs;
        uint32_t evictIdleMs;
        bool parked;
    };
    for (Case const c : {Case{"idle time-out, parked tile", 300, 600000, true},
                         Case{"newcomer, running tile", 0, 300, false}}) {
        SCOPED_TRACE(c.name);
        config.receivedTileLifeMs = 4000;  // outlasts the checks below on a slow machine
        ASSERT_TRUE(vm.Init(config));
        Handler::tConfiguration hc = ServerConfig(ZoSocket::TCP);
        hc.idleTimeoutMs = c.idleTimeoutMs;
        hc.evictIdleMs = c.evictIdleMs;
        hc.slotCount = 2;
        StartServer(hc);
        auto caller = Caller(ZoSocket::TCP);
        ASSERT_TRUE(Serve([&] { return server.IsConnected(1); }));
        uint32_t const token = server.GetSlot(1)->token;
        uint64_t const key = ZoReptile::PeerKey(1, token);
        Bytes const ping = PingImage();
        Image parked;  // restart parks it at the ping
        parked.jump(ZoReptile::eOpRestart, 3);
        parked.bytes.insert(parked.bytes.end(), ping.begin(), ping.end());
        Send(*caller, Frame(c.parked ? parked.bytes : Image().jump(ZoReptile::eOpJmp, 0).bytes));
        ASSERT_TRUE(Serve([&] { return vm.PeerTileCount(key) == 1; }));

        ServeFor(1000);  // long past the bound that applies
        auto newcomer = Caller(ZoSocket::TCP);
        Bytes ignored;
        EXPECT_TRUE(Serve([&] { return newcomer->Read(ignored, 0) < 0; }, 3000))
            << "the newcomer is refused";
        EXPECT_TRUE(server.IsConnected(1) && server.GetSlot(1)->token == token)
            << "the caller keeps its slot";
        EXPECT_EQ(vm.PeerTileCount(key), 1u) << "and its tile";

        if (c.parked) {
            uint64_t const pending = vm.GetPendingMask();
            ASSERT_NE(pending, 0u);
            vm.FlagTileExecution(vm.GetTile(static_cast<uint32_t>(__builtin_ctzll(pending))));
            Bytes const answer = Answer(*caller);
            ASSERT_GE(answer.size(), 5u);
            EXPECT_EQ(answer[0], 0xCD) << "the reply comes";
        } else {
            EXPECT_TRUE(Serve([&] { return vm.PeerTileCount(key) == 0; })) << "its life ends";
            ServeFor(600);  // then it is idle long enough to give way
            newcomer = Caller(ZoSocket::TCP);
        }
        EXPECT_TRUE(Serve([&] { return caller->Read(ignored, 1) < 0; })) << "then it gives way";
        vm.RemoveReptileHandler(&server);
        server.Exit();
    }
}

// One peer sends 64 frames of `jmp 0`, enough for the whole tile pool. It holds at most its
// bound, a caller is served meanwhile, and once it has gone (TCP: its connection closed; UDP:
// its tiles' life ended) its tiles are free again.
TEST_F(ReptilePeerBoundsTest, OnePeerCannotHoldTheTilePool) {
    for (ZoSocket::eType const protocol : {ZoSocket::TCP, ZoSocket::UDP}) {
        SCOPED_TRACE(protocol == ZoSocket::TCP ? "tcp" : "udp");
        config.receivedTileLifeMs = protocol == ZoSocket::TCP ? 0 : 500;  // TCP: no life bound
        ASSERT_TRUE(vm.Init(config));
        Handler::tConfiguration c = ServerConfig(protocol);
        c.maxTilesPerPeer = 8;
        c.datagramsPerPoll = 64;
        StartServer(c);
        auto attacker = Caller(protocol, kOtherLoopback);
        Bytes const spin = Frame(Image().jump(ZoReptile::eOpJmp, 0).bytes);
        for (int i = 0; i < 64; ++i) Send(*attacker, spin);
        Serve([&] { return ReadyTiles() >= 8; }, 3000);
        ServeFor(200);
        EXPECT_LE(ReadyTiles(), 8) << "at most the bound per peer";
        EXPECT_GE(ReadyTiles(), 1);
        EXPECT_TRUE(Served(protocol)) << "during";

        attacker.reset();
        EXPECT_TRUE(Serve([&] { return FreeCount() == 64; }, 3000)) << "the tiles come back";
        EXPECT_TRUE(Served(protocol)) << "after";
        vm.RemoveReptileHandler(&server);
        server.Exit();
    }
}

// One datagram holding a tile that calls SignalReturnValue in a loop makes a bounded number of
// datagrams to its (possibly forged) sender, not a flood.
TEST_F(ReptilePeerBoundsTest, OneDatagramCannotBecomeAFlood) {
    StartServer(ServerConfig(ZoSocket::UDP));
    auto target = Caller(ZoSocket::UDP, kOtherLoopback);
    Image loop;
    loop.cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue, {1, 2})
        .jump(ZoReptile::eOpJmp, 0);
    Send(*target, Frame(loop.bytes));
    int datagrams = 0;
    uint8_t buffer[2048];
    auto const end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) {
        vm.Process(ZoReptile::eProcessAll);
        while (target->ReadFrom(buffer, sizeof buffer, 0) > 0) ++datagrams;
    }
    EXPECT_GE(datagrams, 1);
    EXPECT_LE(datagrams, static_cast<int>(config.tilesPerReceivedTile));
    EXPECT_TRUE(Served(ZoSocket::UDP)) << "a caller is served meanwhile";
}

// Remote files of the self-test class in a folder of their own.
class ReptileRemoteFilesTest : public ReptilePeerBoundsTest {
protected:
    void SetUp() override {
        ReptilePeerBoundsTest::SetUp();
        working = std::make_unique<WorkingFolder>();
        folder = working->Path();
        served = std::make_unique<ZoReptileTest>(&vm);
        StartServer(ServerConfig(ZoSocket::TCP));
    }
    void TearDown() override {
        served.reset();
        working.reset();
        ReptilePeerBoundsTest::TearDown();
    }
    // CreateRemoteFile(name) at the image's end of code; the name follows the code.
    static Image& Create(Image& image, uint32_t namePosition, std::string const& name) {
        Stream(image, namePosition, static_cast<uint32_t>(name.size() + 1));
        return image.cmi(ZoReptileTest::kClassHash, 0, ZoReptileTest::eCreateRemoteFile, {});
    }
    static constexpr uint32_t kCodeBytes = 27 + 1;  // one call and ret: its stream follows
    static Image& Write(Image& image, uint32_t dataPosition, uint32_t length) {
        Stream(image, dataPosition, length);
        return image.cmi(ZoReptileTest::kClassHash, 0, ZoReptileTest::eWriteRemoteFile, {});
    }
    static void Append(Image& image, std::string const& name) {
        image.bytes.insert(image.bytes.end(), name.begin(), name.end());
        image.u8(0);
    }
    // Frames of a program that logs: CreateRemoteFile(name), then `writes` asynchronous
    // WriteRemoteFile calls of numbered lines, which `expected` receives.
    static Bytes LoggingFrames(std::string const& name, int writes, std::string& expected) {
        Image create;
        Create(create, kCodeBytes, name).ret();
        Append(create, name);
        Bytes frames = Frame(create.bytes);
        for (int w = 0; w < writes; ++w) {
            std::string const line = "line " + std::to_string(w) + "\n";
            Image write;
            Write(write, kCodeBytes, static_cast<uint32_t>(line.size())).ret();
            write.bytes.insert(write.bytes.end(), line.begin(), line.end());
            frames = Concat(frames, Frame(write.bytes));
            expected += line;
        }
        return frames;
    }
    std::string Content(std::string const& name) const {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    uint64_t FolderBytes(size_t* files) const {
        uint64_t bytes = 0;
        *files = 0;
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            ++*files;
            bytes += entry.is_regular_file() ? entry.file_size() : 0;
        }
        return bytes;
    }

    std::unique_ptr<WorkingFolder> working;
    std::filesystem::path folder;
    std::unique_ptr<ZoReptileTest> served;
};

// One tile creates a file and appends to it in a loop; further frames create files: the number
// of files, the bytes of each and the bytes in all stay within their bounds.
TEST_F(ReptileRemoteFilesTest, FilesAndBytesAreBounded) {
    ZoReptileTest::tFileLimits limits;
    limits.maxFiles = 3;
    limits.maxFileBytes = 4096;
    limits.maxTotalBytes = 6000;
    served->SetFileLimits(limits);
    auto peer = Caller(ZoSocket::TCP);

    constexpr uint32_t kCreateBytes = 27, kLoopBytes = 30, kChunk = 1000;
    uint32_t const namePosition = kCreateBytes + kLoopBytes;
    Image writer;
    Create(writer, namePosition, "big");
    Write(writer, namePosition + 4, kChunk).jump(ZoReptile::eOpJmp, kCreateBytes);
    ASSERT_EQ(writer.size(), namePosition);
    Append(writer, "big");
    writer.bytes.resize(writer.bytes.size() + kChunk, 'x');
    Send(*peer, Frame(writer.bytes));
    ServeFor(300);
    for (int i = 0; i < 8; ++i) {
        std::string const name = "f" + std::to_string(i);
        Image create;
        Create(create, kCreateBytes + 1, name).ret();
        Append(create, name);
        Send(*peer, Frame(create.bytes));
    }
    ServeFor(1000);
    EXPECT_TRUE(Served(*peer)) << "the writing peer itself is still served";

    size_t files = 0;
    uint64_t const total = FolderBytes(&files);
    EXPECT_LE(files, 3u);
    EXPECT_GE(files, 1u);
    EXPECT_LE(total, limits.maxTotalBytes);
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        EXPECT_LE(entry.file_size(), limits.maxFileBytes) << entry.path();
    EXPECT_TRUE(Served(ZoSocket::TCP)) << "another caller";
}

// Three connections each send, in one write, a create and ten asynchronous writes of their
// own file: each file holds its lines in the order they were sent.
TEST_F(ReptileRemoteFilesTest, OneConnectionsCallsRunInTheOrderTheyCame) {
    constexpr int kConnections = 3, kWrites = 10;
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::string> expected(kConnections);
    for (int p = 0; p < kConnections; ++p) peers.push_back(Caller(ZoSocket::TCP));
    ASSERT_TRUE(Serve(
        [&] { return server.IsConnected(1) && server.IsConnected(2) && server.IsConnected(3); }));
    for (int p = 0; p < kConnections; ++p) {
        std::string const name = "c" + std::to_string(p);
        Image create;
        Create(create, kCodeBytes, name).ret();
        Append(create, name);
        Bytes frames = Frame(create.bytes);
        for (int w = 0; w < kWrites; ++w) {
            std::string const line = name + "w" + std::to_string(w) + ";";
            Image write;
            Write(write, kCodeBytes, static_cast<uint32_t>(line.size())).ret();
            write.bytes.insert(write.bytes.end(), line.begin(), line.end());
            frames = Concat(frames, Frame(write.bytes));
            expected[p] += line;
        }
        Send(*peers[p], frames);
    }
    auto const content = [&](int p) {
        std::ifstream in(folder / ("c" + std::to_string(p)), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(Serve([&] {
        for (int p = 0; p < kConnections; ++p)
            if (content(p).size() < expected[p].size()) return false;
        return true;
    }));
    for (int p = 0; p < kConnections; ++p) EXPECT_EQ(content(p), expected[p]) << p;
}

// WriteRemoteFile answers with the bytes that reached the file: all of them on a disk with
// room, none where nothing could be written (/dev/full behind a link in the folder: no regular
// file, so its create is refused and the write finds no file).
TEST_F(ReptileRemoteFilesTest, FullDiskReportsOnlyWhatReachedTheFile) {
    std::filesystem::create_symlink("/dev/full", folder / "full");
    struct Case {
        char const* name;
        uint32_t expected;
    };
    constexpr uint32_t kChunk = 1900;
    for (Case const c : {Case{"room", kChunk}, Case{"full", 0}}) {
        SCOPED_TRACE(c.name);
        auto peer = Caller(ZoSocket::TCP);
        // Create; write; mov [reply value], r0; reply: SignalReturnValue(7, value); ret.
        constexpr uint32_t kReply = 27 + 27 + 9;
        constexpr uint32_t kName = kReply + 17 + 1;
        std::string const name = c.name;
        uint32_t const data = kName + static_cast<uint32_t>(name.size()) + 1;
        Image tile;
        Create(tile, kName, name);
        Write(tile, data, kChunk).op9(ZoReptile::eOpMov, M(kReply + 13), R(0));
        ASSERT_EQ(tile.size(), kReply);
        tile.cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue, {7, 0})
            .ret();
        ASSERT_EQ(tile.size(), kName);
        Append(tile, name);
        tile.bytes.resize(tile.bytes.size() + kChunk, 'y');
        Send(*peer, Frame(tile.bytes));
        // The answer: ReturnValue(7, value), its value word at image position 13.
        Bytes const answer = Answer(*peer);
        ASSERT_GE(answer.size(), 5u + 17u);
        EXPECT_EQ(WordAt(answer.data() + 5, 9), 7u);
        EXPECT_EQ(WordAt(answer.data() + 5, 13), c.expected);
        EXPECT_TRUE(Served(*peer));
    }
    EXPECT_EQ(std::filesystem::file_size(folder / "room"), kChunk);
}


// Forty asynchronous writes sent back to back in one write: more than the peer's live tiles
// (16) and more than one receive pass takes. Every call runs, in the order sent: what the
// connection cannot take yet waits in its stream until its tiles finish.
TEST_F(ReptileRemoteFilesTest, BurstPastTheTileBoundIsHeldBackNotDropped) {
    auto peer = Caller(ZoSocket::TCP);
    ASSERT_TRUE(Serve([&] { return server.IsConnected(1); }));
    std::string const name = "burst";
    std::string expected;
    Bytes const frames = LoggingFrames(name, 40, expected);
    ASSERT_GT(frames.size(), 2 * Handler::tConfiguration().maxTilesPerPeer * 20u);
    Send(*peer, frames);
    Serve([&] { return Content(name).size() >= expected.size(); }, 3000);
    EXPECT_EQ(Content(name), expected);
    EXPECT_TRUE(Served(*peer)) << "the connection goes on";
}

// A peer that sends its calls and then ends its side of the connection (a program that logs and
// exits): every call it delivered still runs, in order, one alone as well as a burst past the tile
// bound, whether it only stopped sending (it still reads) or closed. Then its slot is free again.
TEST_F(ReptileRemoteFilesTest, CallsDeliveredBeforeThePeerEndedAllRun) {
    struct Case {
        char const* name;
        int writes;
        int how;  // SHUT_WR, or -1: close
    };
    for (Case const c : {Case{"one call, then close", 1, -1}, Case{"burst, then close", 40, -1},
                         Case{"burst, then stop sending", 40, SHUT_WR}}) {
        SCOPED_TRACE(c.name);
        std::string const name = std::string("ended") + std::to_string(c.writes) +
                                 (c.how < 0 ? "c" : "h");
        std::string expected;
        Bytes const frames = LoggingFrames(name, c.writes, expected);
        auto peer = Caller(ZoSocket::TCP);
        ASSERT_TRUE(Serve([&] { return server.IsConnected(1); }));
        Send(*peer, frames);
        int const fd = static_cast<int>(peer->socket.m_Socket);
        if (c.how < 0) {
            peer.reset();
        } else {
            ::shutdown(fd, c.how);
        }
        Serve([&] { return Content(name).size() >= expected.size(); }, 3000);
        EXPECT_EQ(Content(name), expected);
        peer.reset();
        EXPECT_TRUE(Serve([&] { return !server.IsConnected(1); }, 3000)) << "the slot is free";
    }
    EXPECT_TRUE(Served(ZoSocket::TCP)) << "callers go on being served";
}

// The same from a client program: forty asynchronous WriteRemoteFile calls made back to back
// through the proxy over TCP all run, in order, and each call said it went out.
TEST_F(ReptileRemoteFilesTest, AsynchronousBurstFromAClientAllRuns) {
    ZoReptile clientVm;
    Handler client;
    StartClient(clientVm, client);
    ZoReptileTest calling(&clientVm);
    calling.SetDefaultHandler(&client);
    ASSERT_TRUE(Serve(
        [&] {
            client.ClientConnectPass();
            return client.IsConnected() && server.IsConnected(1);
        },
        5000));
    constexpr auto kAsync = ZoReptileProxy::eOriginAsync;
    Bytes name{'l', 'o', 'g', 0};
    ReptileStream nameStream{name.data(), static_cast<uint32_t>(name.size())};
    errno = 0;
    calling.CreateRemoteFile<kAsync>(nameStream, nullptr);
    EXPECT_EQ(errno, 0);
    std::string expected;
    for (int w = 0; w < 40; ++w) {
        std::string const line = "call " + std::to_string(w) + "\n";
        Bytes data(line.begin(), line.end());
        ReptileStream stream{data.data(), static_cast<uint32_t>(data.size())};
        errno = 0;
        calling.WriteRemoteFile<kAsync>(stream, nullptr);
        EXPECT_EQ(errno, 0) << w;
        expected += line;
    }
    auto const content = [&] {
        std::ifstream in(folder / "log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    Serve([&] { return content().size() >= expected.size(); }, 3000);
    EXPECT_EQ(content(), expected);
    client.Exit();
    clientVm.Exit();
}

// A program writes its last lines asynchronously and quits: it sends a create and its writes in
// one go and closes its connection before the server has run them. Every call it delivered
// runs, in order, whether the burst stays under the tile bound or goes past it.
TEST_F(ReptileRemoteFilesTest, CallsSentBeforeTheClientClosedAllRun) {
    for (int const writes : {5, 40}) {
        SCOPED_TRACE(writes);
        std::string const name = "last" + std::to_string(writes);
        auto peer = Caller(ZoSocket::TCP);
        ASSERT_TRUE(Serve([&] { return server.IsConnected(1); }));
        std::string expected;
        Bytes const frames = LoggingFrames(name, writes, expected);
        Send(*peer, frames);
        peer.reset();  // closes: all was sent first
        auto const content = [&] {
            std::ifstream in(folder / name, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        Serve([&] { return content().size() >= expected.size(); }, 3000);
        EXPECT_EQ(content(), expected);
        EXPECT_TRUE(Serve([&] { return !server.IsConnected(1); })) << "the slot is given back";
    }
    EXPECT_TRUE(Served(ZoSocket::TCP)) << "another caller";
}

// Counts the calls that reach it (class 77, instance 0).
class Probe : public ZoReptileProxy {
public:
    explicit Probe(ZoReptile* vm) : ZoReptileProxy(77, vm, nullptr) {}
    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile*, uint32_t, uint32_t*) override {
        ++calls;
        return 0;
    }
    std::atomic<int> calls{0};
};

// A UDP client takes frames only from its server. A stranger that answers the client's waiting
// call with that call's own caller id (read off the wire), and calls the client's objects, is
// ignored, whether it sends from another address or from another port of the server's host;
// the server's own answer comes through.
TEST_F(ReptileNetworkTest, UdpClientTakesFramesOnlyFromItsServer) {
    RawPeer serverPeer(ZoSocket::UDP);
    Handler client;
    StartUdpClient(client, serverPeer);
    ZoReptileTest test(&vm);
    test.SetDefaultHandler(&client);
    test.SetCallTimeout(300000);
    Probe probe(&vm);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            vm.Process(ZoReptile::eProcessAll);
            usleep(100);
        }
    });

    // Makes a Ping(5) and answers it with `answer(id)` from `from`; the call's result and errno.
    auto const call = [&](RawPeer& from, std::function<Bytes(uint32_t)> const& answer) {
        std::atomic<uint32_t> result{0};
        std::atomic<int> error{0};
        std::thread caller([&] {
            errno = 0;
            result = test.Ping<ZoReptileProxy::eOriginSync>(5, nullptr);
            error = errno;
        });
        Bytes sent;
        EXPECT_GT(serverPeer.Read(sent, 2000), 0);
        uint32_t const id = sent.size() >= 14 ? WordAt(sent.data() + 5, 5) : 0;  // movl r1, id
        from.SendTo(client.LocalPort(), Frame(answer(id)));
        caller.join();
        return std::make_pair(result.load(), error.load());
    };
    auto const forged = [](uint32_t id) {
        return Image()
            .cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eReturnValue, {id, 999})
            .cmi(77, 0, 0, {})
            .ret()
            .bytes;
    };
    struct Case {
        char const* name;
        uint32_t address;
    };
    for (Case const k :
         {Case{"another address", kOtherLoopback}, Case{"another port", kLoopback}}) {
        SCOPED_TRACE(k.name);
        RawPeer stranger(ZoSocket::UDP);
        ASSERT_TRUE(stranger.socket.Bind(Address(k.address, 0)));
        auto const [result, error] = call(stranger, forged);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_EQ(probe.calls, 0) << "the stranger's frame never ran";
    }
    auto const [result, error] = call(serverPeer, [](uint32_t id) {
        return Image()
            .cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eReturnValue, {id, 42})
            .ret()
            .bytes;
    });
    EXPECT_EQ(result, 42u) << "the server's answer";
    EXPECT_EQ(error, 0);
    stop = true;
    loop.join();
    vm.RemoveReptileHandler(&client);
}

// A synchronous Ping(5) of the test object, made on a thread of its own.
class PingCall {
public:
    explicit PingCall(ZoReptileTest& test)
        : m_Thread([this, &test] {
              errno = 0;
              result = test.Ping<ZoReptileProxy::eOriginSync>(5, nullptr);
              error = errno;
              done = true;
          }) {}
    ~PingCall() { Join(); }
    PingCall(PingCall const&) = delete;
    PingCall& operator=(PingCall const&) = delete;
    bool EndsWithin(int seconds) const {
        auto const end = Clock::now() + std::chrono::seconds(seconds);
        while (!done && Clock::now() < end) usleep(1000);
        return done;
    }
    void Join() {
        if (m_Thread.joinable()) m_Thread.join();
    }

    std::atomic<bool> done{false};
    uint32_t result = 1;  // read after Join
    int error = 0;

private:
    std::thread m_Thread;
};

// A call made while the client's connection is not up cannot be sent: it ends at once with
// ENOTCONN, whatever its time-out (UINT64_MAX included), and holds no tile; an asynchronous call
// tells the same by errno.
TEST_F(ReptileNetworkTest, CallThatCannotBeSentEndsAtOnce) {
    Handler client;
    Handler::tConfiguration c;
    c.serverAddress = kLoopback;
    c.serverPort = 1;  // never connected: the test runs no connect pass
    ASSERT_TRUE(client.Init(c));
    vm.AddReptileHandler(&client);
    ZoReptileTest test(&vm);
    test.SetDefaultHandler(&client);
    uint32_t id = 0;  // the caller id each synchronous call takes
    for (uint64_t const timeoutUs : {uint64_t{0}, uint64_t{1000}, uint64_t{1000000}, UINT64_MAX}) {
        SCOPED_TRACE(timeoutUs);
        test.SetCallTimeout(timeoutUs);
        ++id;
        PingCall call(test);
        EXPECT_TRUE(call.EndsWithin(5)) << "still waiting for a reply nobody can send";
        if (!call.done) vm.SignalCallerId(id, 0);  // lets it end
        call.Join();
        EXPECT_EQ(call.result, 0u);
        EXPECT_EQ(call.error, ENOTCONN);
        EXPECT_EQ(FreeCount(), 64);
    }
    errno = 0;
    EXPECT_EQ(test.Ping<ZoReptileProxy::eOriginAsync>(5, nullptr), 0u);
    EXPECT_EQ(errno, ENOTCONN);
    vm.RemoveReptileHandler(&client);
}

// A synchronous call that went out, whose connection is then lost before the reply: no reply can
// come any more (the server drops what a closed connection sent, and a new connection is another
// peer), so the call ends with ENOTCONN once the client sees the loss, whatever its time-out,
// instead of waiting it out (for ever with UINT64_MAX). The client connects again afterwards.
TEST_F(ReptileNetworkTest, CallWhoseConnectionIsLostEndsAtOnce) {
    ZoSocket listener;
    ASSERT_TRUE(listener.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    ASSERT_TRUE(listener.Bind(Address(kLoopback, 0)));
    ASSERT_TRUE(listener.Listen(4));
    Handler client;
    Handler::tConfiguration c;
    c.serverAddress = kLoopback;
    c.serverPort = LocalPortOf(listener.m_Socket);
    ASSERT_TRUE(client.Init(c));
    vm.AddReptileHandler(&client);
    ZoReptileTest test(&vm);
    test.SetDefaultHandler(&client);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            vm.Process(ZoReptile::eProcessAll);
            usleep(100);
        }
    });
    auto const accept = [&] {
        std::unique_ptr<ZoSocket> accepted;
        auto const end = Clock::now() + std::chrono::seconds(10);
        while (accepted == nullptr && Clock::now() < end) {
            accepted.reset(listener.AsyncAccept(0));
            usleep(1000);
        }
        while (!client.IsConnected() && Clock::now() < end) usleep(1000);
        return accepted;
    };
    for (uint64_t const timeoutUs : {uint64_t{20000000}, UINT64_MAX}) {
        SCOPED_TRACE(timeoutUs);
        std::unique_ptr<ZoSocket> accepted = accept();
        ASSERT_NE(accepted, nullptr);
        ASSERT_TRUE(client.IsConnected());
        RawPeer server(std::move(accepted));
        test.SetCallTimeout(timeoutUs);
        PingCall call(test);
        Bytes sent;
        EXPECT_GT(server.Read(sent, 2000), 0) << "the call went out";
        uint32_t const id = sent.size() >= 14 ? WordAt(sent.data() + 5, 5) : 0;  // movl r1, id
        server.socket.Destroy();  // the connection is lost before any reply
        EXPECT_TRUE(call.EndsWithin(5)) << "still waiting for a reply that cannot come";
        if (!call.done) vm.SignalCallerId(id, 0);  // lets it end
        call.Join();
        EXPECT_EQ(call.result, 0u);
        EXPECT_EQ(call.error, ENOTCONN);
    }
    stop = true;
    loop.join();
    vm.RemoveReptileHandler(&client);
    client.Exit();
}

// Runs Process(eProcessAll) of the VMs on a thread of its own while it lives.
class Loop {
public:
    explicit Loop(std::vector<ZoReptile*> vms)
        : m_Thread([this, vms] {
              while (!m_Stop) {
                  for (ZoReptile* vm : vms) vm->Process(ZoReptile::eProcessAll);
                  usleep(100);
              }
          }) {}
    ~Loop() {
        m_Stop = true;
        m_Thread.join();
    }
    Loop(Loop const&) = delete;
    Loop& operator=(Loop const&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// A UDP server bound to every address answers a client that reached it through one of the host's
// other addresses (127.0.0.2): the answer comes from the address the client talks to, so the
// client, which takes datagrams from its server's address only, takes it. Were it to come from
// the address the routing picks (127.0.0.1), the client would drop it and the call time out.
TEST_F(ReptileNetworkTest, UdpServerOnEveryAddressAnswersFromTheAddressCalled) {
    Handler::tConfiguration c = ServerConfig(ZoSocket::UDP);
    c.localAddress = 0;  // every address
    StartServer(c);
    ZoReptileTest served(&vm);
    ZoReptile clientVm;
    ZoReptile::tVMConfiguration vmConfig;
    ASSERT_TRUE(clientVm.Init(vmConfig));
    Handler client;
    Handler::tConfiguration cc;
    cc.protocol = ZoSocket::UDP;
    cc.serverAddress = kOtherLoopback;
    cc.serverPort = port;
    ASSERT_TRUE(client.Init(cc));
    clientVm.AddReptileHandler(&client);
    ZoReptileTest calling(&clientVm);
    calling.SetDefaultHandler(&client);
    calling.SetCallTimeout(500000);
    {
        Loop const loop({&clientVm, &vm});
        errno = 0;
        EXPECT_EQ(calling.Ping<ZoReptileProxy::eOriginSync>(5, nullptr), 5u);
        EXPECT_EQ(errno, 0);
    }
    clientVm.RemoveReptileHandler(&client);
    client.Exit();
    clientVm.Exit();
}

// A field refresh made before the client's connection is up is not sent: it says so, and the
// fields stay modified, so the next refresh, once connected, delivers them.
TEST_F(ReptileNetworkTest, RefreshNotSentIsDeliveredByTheNextOne) {
    StartServer(ServerConfig(ZoSocket::TCP));
    ZoReptileTest served(&vm);
    ZoReptile clientVm;
    Handler client;
    StartClient(clientVm, client);
    ZoReptileTest calling(&clientVm);
    auto& fields = calling.Fields();
    fields.SetDefaultHandler(&client);
    fields.SetField(3, 0xABCDEF);
    EXPECT_FALSE(fields.SendModified(nullptr)) << "not connected";
    EXPECT_NE(fields.Field(3).modified, 0u);

    ASSERT_TRUE(Pump(
        [&] {
            client.ClientConnectPass();
            return client.IsConnected() && server.IsConnected(1);
        },
        5000));
    EXPECT_TRUE(fields.SendModified(nullptr));
    EXPECT_EQ(fields.Field(3).modified, 0u);
    EXPECT_TRUE(Pump([&] { return served.Fields().Field(3).value == 0xABCDEF; }, 3000,
                     ZoReptile::eProcessAll));
    client.Exit();
    clientVm.Exit();
}

// A peer names a FIFO of the working folder (one that a reader holds open without reading, and
// one without a reader), a device behind a link, or a folder: the create is refused at once,
// without waiting, and callers go on being served. Only a regular file is a remote file.
TEST_F(ReptileRemoteFilesTest, OnlyARegularFileIsARemoteFile) {
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    int const reader = ::open((folder / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::mkfifo((folder / "lonely").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/null", folder / "null");
    std::filesystem::create_directory(folder / "dir");
    for (std::string const name : {"pipe", "lonely", "null", "dir", "plain"}) {
        SCOPED_TRACE(name);
        auto peer = Caller(ZoSocket::TCP);
        // Create; mov [reply value], r0; reply: SignalReturnValue(7, value); ret; the name.
        constexpr uint32_t kReply = 27 + 9;
        Image tile;
        Create(tile, kReply + 17 + 1, name).op9(ZoReptile::eOpMov, M(kReply + 13), R(0));
        ASSERT_EQ(tile.size(), kReply);
        tile.cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue, {7, 0})
            .ret();
        Append(tile, name);
        Send(*peer, Frame(tile.bytes));
        Bytes const answer = Answer(*peer);
        ASSERT_GE(answer.size(), 5u + 17u);
        // Asserted: a create that succeeded on a FIFO would make the writes below wait.
        ASSERT_EQ(WordAt(answer.data() + 5, 13), name == "plain" ? 1u : 0u);
        EXPECT_TRUE(Served(ZoSocket::TCP)) << "another caller";
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "plain"));
    ::close(reader);
}

// The working folder is one that every local user may write (sticky, like /tmp), and another
// user (nobody) has put a link to a file of ours and a regular file of theirs there before the
// peer names them: neither create may write through what that user chose. A file of our own
// there stays a remote file.
TEST_F(ReptileRemoteFilesTest, AnotherUsersLinkOrFileInASharedFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    std::filesystem::path const secret = folder.parent_path() / (folder.filename().string() + ".secret");
    { std::ofstream(secret) << "ours\n"; }
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        bool const planted =
            ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
            ::symlink(secret.c_str(), (folder / "link").c_str()) == 0 &&
            ::close(::open((folder / "theirs").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0;
        ::_exit(planted ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0) << "the second user planted both";
    { std::ofstream(folder / "mine") << ""; }
    for (std::string const name : {"link", "theirs", "mine"}) {
        SCOPED_TRACE(name);
        auto peer = Caller(ZoSocket::TCP);
        // Create; mov [reply value], r0; reply: SignalReturnValue(7, value); then a write of
        // "PEER" whose count follows in a second reply; ret; the name; the text.
        constexpr uint32_t kReply = 27 + 9;
        constexpr uint32_t kSecond = kReply + 17 + 27 + 9;
        constexpr uint32_t kName = kSecond + 17 + 1;
        Image tile;
        Create(tile, kName, name).op9(ZoReptile::eOpMov, M(kReply + 13), R(0));
        ASSERT_EQ(tile.size(), kReply);
        tile.cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue, {7, 0});
        Write(tile, kName + static_cast<uint32_t>(name.size()) + 1, 4)
            .op9(ZoReptile::eOpMov, M(kSecond + 13), R(0));
        ASSERT_EQ(tile.size(), kSecond);
        tile.cmi(ZoReptileGenesis::kClassHash, 0, ZoReptileGenesis::eSignalReturnValue, {8, 0})
            .ret();
        Append(tile, name);
        for (char ch : std::string("PEER")) tile.u8(static_cast<uint8_t>(ch));
        Send(*peer, Frame(tile.bytes));
        Bytes answers;
        constexpr size_t kAnswer = 5 + 17 + 1;  // a frame of ReturnValue(id, value); ret
        Serve([&] { return peer->Read(answers, 1) < 0 || answers.size() >= 2 * kAnswer; });
        ASSERT_GE(answers.size(), 2 * kAnswer);
        bool const refused = name != "mine";
        EXPECT_EQ(WordAt(answers.data() + 5, 13), refused ? 0u : 1u) << "create";
        EXPECT_EQ(WordAt(answers.data() + kAnswer + 5, 13), refused ? 0u : 4u) << "write";
    }
    auto const content = [](std::filesystem::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(content(secret), "ours\n") << "nothing written through their link";
    EXPECT_EQ(content(folder / "theirs"), "") << "nothing written into their file";
    EXPECT_EQ(content(folder / "mine"), "PEER");
    std::filesystem::remove(secret);
}

}  // namespace
