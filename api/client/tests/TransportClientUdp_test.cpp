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
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
using Testing::ReconnectingCallback;
using Testing::ThreadsOfThisProcess;

// A device on loopback UDP. It answers nothing: the test reads what the client sent and sends
// datagrams back to the address the last one came from.
class UdpDevice {
public:
    UdpDevice() {
        fd = Testing::LoopbackSocket(SOCK_DGRAM, port);
        EXPECT_GE(fd, 0);
    }
    ~UdpDevice() { ::close(fd); }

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
};

TEST(TransportClientUdpTest, AReconnectFromTheCallbackLeavesOneReceiveThread) {
    UdpDevice device;
    ReconnectingCallback callback;  // outlives the transport whose thread calls it
    size_t const before = ThreadsOfThisProcess();
    {
        TransportClientUdp transport(true);
        auto const hello = [&] {  // the device learns the transport's address
            uint8_t* buffer = transport.getTxBuffer(5);
            std::copy_n("hello", 5, buffer);
            transport.send(reinterpret_cast<char const*>(buffer), 5);
        };
        transport.onMessage(callback.function([&] {
            transport.disconnect();
            bool const connected = transport.connect("127.0.0.1", device.port);
            if (connected) hello();
            return connected;
        }));
        ASSERT_TRUE(transport.connect("127.0.0.1", device.port));
        hello();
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

}  // namespace
}  // namespace Api
}  // namespace Tamrix
