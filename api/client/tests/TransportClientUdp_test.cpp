#include "api/client/TransportClientUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/tests/ClientTesting.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"

namespace Tamrix {
namespace Api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Testing::Inbox;
using Testing::ReconnectingCallback;
using Testing::Responses;
using Testing::ThreadsOfThisProcess;

// A device on loopback UDP. It answers nothing: the test reads what the client sent and sends
// datagrams back to the address the last one came from, or floods that address (flood()).
class UdpDevice {
public:
    UdpDevice() {
        fd = Testing::LoopbackSocket(SOCK_DGRAM, port);
        EXPECT_GE(fd, 0);
    }
    ~UdpDevice() {
        stopFlood();
        ::close(fd);
    }

    // The next datagram the client sent (waiting 10 s at most); empty when none came.
    std::string receive() {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return "";
        return take(0);
    }
    void send(std::string const& bytes) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr const*>(&peer),
                 sizeof peer);
    }

    // From the next datagram the client sends on, until stopFlood() (30 s at most): sends
    // `datagram` as fast as the system takes it to the address the client last sent from.
    void flood(std::string const& datagram) {
        flooder = std::thread([this, datagram] {
            if (receive().empty()) return;
            auto const end = Clock::now() + std::chrono::seconds(30);
            constexpr unsigned kBatch = 64;
            iovec part{const_cast<char*>(datagram.data()), datagram.size()};
            std::vector<mmsghdr> batch(kBatch);
            while (!stopping && Clock::now() < end) {
                // Requests that came meanwhile: the flood follows the last one's address.
                while (!take(MSG_DONTWAIT).empty()) {
                }
                for (mmsghdr& message : batch) {
                    message = mmsghdr{};
                    message.msg_hdr.msg_name = &peer;
                    message.msg_hdr.msg_namelen = sizeof peer;
                    message.msg_hdr.msg_iov = &part;
                    message.msg_hdr.msg_iovlen = 1;
                }
                int const sent = ::sendmmsg(fd, batch.data(), kBatch, 0);
                if (sent > 0) flooded += static_cast<uint64_t>(sent);
            }
        });
    }
    // Waits until the flood has begun (10 s at most).
    bool flooding() {
        auto const limit = Clock::now() + std::chrono::seconds(10);
        while (flooded.load() < 1000 && Clock::now() < limit) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        return flooded.load() >= 1000;
    }
    void stopFlood() {
        stopping = true;
        if (flooder.joinable()) flooder.join();
    }

    uint16_t port = 0;

private:
    std::string take(int flags) {
        char bytes[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t const count =
            ::recvfrom(fd, bytes, sizeof bytes, flags, reinterpret_cast<sockaddr*>(&from), &length);
        if (count < 0) return "";
        peer = from;
        return std::string(bytes, static_cast<size_t>(count));
    }

    int fd = -1;
    sockaddr_in peer{};  // of the last datagram taken
    std::thread flooder;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> flooded{0};
};

// Sends "hello", so that the device learns the transport's address.
void SayHello(TransportClientUdp& transport) {
    uint8_t* buffer = transport.getTxBuffer(5);
    std::copy_n("hello", 5, buffer);
    transport.send(reinterpret_cast<char const*>(buffer), 5);
}

// A transport without receive thread, connected to the device, which knows its address.
struct PolledLink {
    PolledLink() {
        EXPECT_TRUE(transport.connect("127.0.0.1", device.port));
        SayHello(transport);
        EXPECT_EQ(device.receive(), "hello");
    }

    UdpDevice device;
    TransportClientUdp transport{false};
};

TEST(TransportClientUdpTest, AStepDeliversABoundedNumberOfDatagrams) {
    PolledLink link;
    Inbox delivered;
    delivered.attach(link.transport);
    size_t const sent = 2 * TransportClientUdp::kDatagramsPerStep;
    for (size_t i = 0; i < sent; ++i) link.device.send("datagram " + std::to_string(i));
    std::this_thread::sleep_for(milliseconds(50));  // all of them wait in the socket
    EXPECT_EQ(link.transport.processReceive(1000000L), 0);
    size_t const first = delivered.count();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, TransportClientUdp::kDatagramsPerStep);
    for (int i = 0; i < 100 && delivered.count() < sent; ++i) {
        link.transport.processReceive(20000L);
    }
    ASSERT_EQ(delivered.count(), sent);
    for (size_t i = 0; i < sent; ++i) {
        EXPECT_EQ(delivered.frames[i], "datagram " + std::to_string(i));
    }
}

TEST(TransportClientUdpTest, ADisconnectFromTheCallbackEndsTheStep) {
    PolledLink link;
    Inbox delivered;
    link.transport.onMessage([&](char const* data, uint32_t length) {
        delivered.add(data, length);
        link.transport.disconnect();
    });
    for (int i = 0; i < 8; ++i) link.device.send("datagram");
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(link.transport.processReceive(1000000L), 0);
    EXPECT_EQ(delivered.count(), 1u);
    EXPECT_EQ(link.transport.processReceive(0L), ITransportClient::kNotRunning);
}

TEST(TransportClientUdpTest, AReconnectFromTheCallbackLeavesOneReceiveThread) {
    UdpDevice device;
    ReconnectingCallback callback;  // outlives the transport whose thread calls it
    size_t const before = ThreadsOfThisProcess();
    {
        TransportClientUdp transport(true);
        transport.onMessage(callback.function([&] {
            transport.disconnect();
            bool const connected = transport.connect("127.0.0.1", device.port);
            if (connected) SayHello(transport);
            return connected;
        }));
        ASSERT_TRUE(transport.connect("127.0.0.1", device.port));
        SayHello(transport);
        ASSERT_EQ(device.receive(), "hello");
        EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
        device.send("reconnect");
        ASSERT_EQ(device.receive(), "hello");
        ASSERT_TRUE(callback.waitReconnected());
        EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
        for (int i = 0; i < 40; ++i) device.send("datagram");
        EXPECT_TRUE(callback.waitFramesOnOneThread(40));
        EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before);  // none outlives the transport
}

TEST(TransportClientUdpTest, HandingOverAConnectedTransportEndsItsThreadAndKeepsTheSocket) {
    UdpDevice device;
    Inbox inbox;  // outlives the transport whose thread delivers to it
    TransportClientUdp transport(true);
    inbox.attach(transport);
    ASSERT_TRUE(transport.connect("127.0.0.1", device.port));
    SayHello(transport);
    ASSERT_EQ(device.receive(), "hello");
    device.send("on its thread");
    ASSERT_TRUE(inbox.waitFrames(1));
    Testing::ExpectHandOverKeepsTheConnection(
        transport, inbox, [&](std::string const& frame) { device.send(frame); });
}

// Under a flood of answers to an id nobody uses, a router client over UDP: calls end by their
// time-out plus a margin, connect, disconnect and the destructor stay prompt. The margin leaves
// room for a loaded machine; a call or thread the flood starves stays stuck until the flood ends
// (30 s), far beyond it.
constexpr uint32_t kService = 0xFF0;
constexpr auto kMargin = milliseconds(5000);

std::string FloodDatagram() {
    Frame frame;
    frame.mutable_header()->set_frame_info(
        HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, 0, 0));
    frame.mutable_header()->set_message_info(40000);
    return frame.SerializeAsString();
}

// A router client over UDP whose device floods it (start()).
struct FloodedClient {
    ~FloodedClient() { device.stopFlood(); }

    void start() {
        RouterClientOptions options;
        options.callbackTimeoutMs = 500;
        options.connectTimeoutMs = 2000;
        client = std::make_unique<RouterClient>(std::make_unique<TransportClientUdp>(), options);
        // A bridge that takes a while per frame keeps the socket full also while the flooding
        // thread waits for a processor.
        client->registerBridgedFrameCallback(
            [](Frame&) { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
        ASSERT_TRUE(client->connect("127.0.0.1", device.port));
        device.flood(FloodDatagram());
        // The request that starts the flood; it ends with its time-out like any other.
        client->sendWithTimeout("", 1, functionUid(kService, 1), 0, 60000, nullptr);
        ASSERT_TRUE(device.flooding());
        std::this_thread::sleep_for(milliseconds(50));  // a receiving thread is in the flood
    }

    UdpDevice device;
    Responses ended;  // outlives the client that ends its calls
    std::unique_ptr<RouterClient> client;
};

// How long `action` takes, in milliseconds.
long long Duration(std::function<void()> const& action) {
    auto const start = Clock::now();
    action();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(UdpFloodTest, EveryCallFormEndsByItsTimeOut) {
    FloodedClient flooded;
    ASSERT_NO_FATAL_FAILURE(flooded.start());
    RouterClient& client = *flooded.client;
    constexpr int kEach = 4;
    RouterClientSendOptions options;
    options.timeoutMs = 500;
    auto const start = Clock::now();
    std::vector<std::future<Frame>> futures;
    for (int i = 0; i < kEach; ++i) {
        futures.push_back(client.send("", 1, functionUid(kService, 2), 0, options));
        client.sendWithTimeout("", 1, functionUid(kService, 3), 0, 500, flooded.ended.function());
        client.sendWithCallback("", 1, functionUid(kService, 4), 0, flooded.ended.function());
    }
    options.timeoutMs = 300;
    long long const blocking = Duration([&] {
        EXPECT_THROW(client.call("", functionUid(kService, 5), options), ZDetailedException);
    });
    EXPECT_LT(blocking, 300 + kMargin.count());
    auto const due = start + milliseconds(500) + kMargin;
    for (auto& future : futures) {
        ASSERT_EQ(future.wait_until(due), std::future_status::ready);
        EXPECT_THROW(future.get(), ZDetailedException);
    }
    EXPECT_TRUE(flooded.ended.waitUntil(2 * kEach, due));
}

TEST(UdpFloodTest, ConnectDisconnectAndTheDestructorStayPrompt) {
    struct Case {
        char const* name;
        std::function<void(FloodedClient&)> action;
    };
    Case const cases[] = {
        {"connect",
         [](FloodedClient& flooded) {
             EXPECT_TRUE(flooded.client->connect("127.0.0.1", flooded.device.port));
         }},
        {"disconnect", [](FloodedClient& flooded) { flooded.client->disconnect(); }},
        {"destructor", [](FloodedClient& flooded) { flooded.client.reset(); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FloodedClient flooded;
        ASSERT_NO_FATAL_FAILURE(flooded.start());
        EXPECT_LT(Duration([&] { c.action(flooded); }), kMargin.count());
    }
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
