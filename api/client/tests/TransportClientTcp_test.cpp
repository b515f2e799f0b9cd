/*
 * Tests of the TCP client transport against a loopback peer on the test's side: the test writes
 * stream units by hand (a 12-byte header, then the frame) and reads what the transport sends, in
 * either mode chosen at construction. In polled mode (false) the test drives reception itself with
 * processReceive, whose wait is given in microseconds. In thread mode (true) frames reach the
 * attached Inbox or callback on the transport's own thread. Covered are reassembly, skipping a bad
 * header, growing and shrinking of both buffers, losing, closing and reopening connections,
 * concurrent and stuck sends, and connect time-outs.
 */
#include "api/client/TransportClientTcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client/tests/ClientTesting.h"
#include "api/client/tests/TcpTransportTesting.h"
#include "api/common/ZDetailedException.h"

namespace Tamrix {
namespace Api {
namespace {

using std::chrono::milliseconds;
using namespace Testing;

TEST(TransportClientTcpTest, BeforeConnect) {
    TransportClientTcp transport(false);
    // 16777216 is 2^24; FramesAboveTheInitialBufferGrowIt checks that one byte more gets a null
    // buffer.
    EXPECT_EQ(transport.getMaxTxBufferSize(), 16777216u);
    std::string host = "x";
    uint32_t port = 7;
    // The host and port start as "x" and 7 so the test proves both are overwritten, not just left
    // alone, when there is no connection.
    EXPECT_EQ(transport.getHostAddress(host, port), 0u);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0u);
    // A transmit buffer is handed out even without a connection; only send refuses.
    uint8_t* buffer = transport.getTxBuffer(3);
    ASSERT_NE(buffer, nullptr);
    try {
        transport.send(reinterpret_cast<char*>(buffer), 3);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "not connected !!!");
    }
    // 30000 µs is 30 ms; checking for at least 25 ms lets a coarse clock through while still
    // proving the step waited instead of returning at once.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport.processReceive(30000L), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(25));
}

TEST(TransportClientTcpTest, FailedConnectsReturnFalseAndKeepNoDescriptor) {
    int closedPort;
    {
        PeerServer gone;
        closedPort = gone.port;
    }
    TransportClientTcp transport(true);
    // Counted after construction, so any descriptor left by either failed connect would show as a
    // difference.
    size_t const before = OpenDescriptors();
    EXPECT_FALSE(transport.connect("127.0.0.1", closedPort));
    EXPECT_FALSE(transport.connect("no.such.host.invalid", 10000));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_FALSE(transport.isConnected());
}

TEST(TransportClientTcpTest, SplitHeaderAndFrameAreReassembledStepByStep) {
    PeerServer server;
    Inbox inbox;
    TransportClientTcp transport(false);
    inbox.attach(transport);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    std::string host;
    uint32_t port = 0;
    EXPECT_EQ(transport.getHostAddress(host, port), server.port);
    EXPECT_EQ(host, "127.0.0.1");

    // The unit is 23 bytes: a 12-byte header and the 11 bytes of "hello frame".
    std::string const unit = Unit("hello frame");
    // Written as 5, 7, 4 and the last 7 bytes: the first two pieces complete the header exactly,
    // the next two split the frame.
    server.write(unit.substr(0, 5));
    EXPECT_EQ(StepUntilActivity(transport), 1);
    server.write(unit.substr(5, 7));
    EXPECT_EQ(StepUntilActivity(transport), 1);  // header complete, frame not yet there
    server.write(unit.substr(12, 4));
    EXPECT_EQ(StepUntilActivity(transport), 1);
    server.write(unit.substr(16));
    // One step takes the rest as soon as it is there (waiting 2 s at most), and returns 0.
    EXPECT_EQ(transport.processReceive(2000000L), 0);
    ASSERT_EQ(inbox.frames.size(), 1u);
    EXPECT_EQ(inbox.frames[0], "hello frame");
}

TEST(TransportClientTcpTest, BadTokenIsSkippedTwelveBytesAtATime) {
    PeerServer server;
    Inbox inbox;  // outlives the transport whose thread delivers to it
    TransportClientTcp transport(true);
    inbox.attach(transport);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    // Byte 3 of a header for 4 bytes is altered so the header no longer reads as valid; no 4 frame
    // bytes follow it.
    std::string bad = StreamHeader(4);
    bad[3] = 'x';
    // Skipping exactly 12 bytes lands on the empty unit, then on "good"; honouring the bad length
    // instead would misalign the stream, and frames[0] being "good" shows the empty unit delivers
    // nothing.
    server.write(bad + StreamHeader(0) + Unit("good"));
    ASSERT_TRUE(inbox.waitFrames(1));
    EXPECT_EQ(inbox.frames[0], "good");
    EXPECT_TRUE(transport.isConnected());
}

TEST(TransportClientTcpTest, FramesAboveTheInitialBufferGrowIt) {
    PeerServer server;
    Inbox inbox;  // outlives the transport whose thread delivers to it
    TransportClientTcp transport(true);
    inbox.attach(transport);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    // Two neighbouring sizes and one well above them; each is sent, checked at the server, then
    // echoed back for the receive side.
    for (uint32_t size : {65495u, 65496u, 200000u}) {
        // The fill character depends on the size, so the frames differ and a mix-up between them
        // would show.
        std::string const frame(size, static_cast<char>('a' + size % 26));
        uint8_t* buffer = transport.getTxBuffer(size);
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer, frame.data(), size);
        // Sent from its own thread because a large send can wait until the server reads it, which
        // happens only on this thread.
        std::thread sender([&] { transport.send(reinterpret_cast<char*>(buffer), size); });
        EXPECT_EQ(server.read(12 + size), Unit(frame));
        sender.join();
        server.write(Unit(frame));
    }
    ASSERT_TRUE(inbox.waitFrames(3));
    EXPECT_EQ(inbox.frames[1].size(), 65496u);
    EXPECT_EQ(inbox.frames[2], std::string(200000, static_cast<char>('a' + 200000 % 26)));
    // One byte above the 16777216 limit reported by getMaxTxBufferSize.
    EXPECT_EQ(transport.getTxBuffer(16777217u), nullptr);
}

TEST(TransportClientTcpTest, TheReceiveBufferShrinksBackAfterALargeFrame) {
    ConnectedTransport link(false);
    ASSERT_NO_FATAL_FAILURE(link.open());
    PeerServer& server = link.server;
    Inbox& inbox = link.inbox;
    TransportClientTcp& transport = link.transport;
    // Steps until `count` frames came (30 s at most), noting the largest buffer between steps.
    size_t peak = 0;
    // Stops at `count` frames, at the 30 s limit, or when a step fails with a negative result.
    auto const receiveFrames = [&](size_t count) {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (inbox.frames.size() < count && std::chrono::steady_clock::now() < limit &&
               transport.processReceive(20000L) >= 0) {
            peak = std::max(peak, transport.receiveCapacity());
        }
    };
    server.write(Unit("small"));
    receiveFrames(1);
    // The capacity after one small frame is the baseline the large frame must fall back to.
    size_t const base = transport.receiveCapacity();
    ASSERT_GT(base, 0u);

    // The largest frame there is, written aside: no socket buffer holds it whole.
    std::string const large(TransportClientTcp::kMaxFrameSize, 'L');
    // Written on another thread because the write cannot finish until the transport reads, and the
    // reading happens in receiveFrames here.
    std::thread writer([&] { server.write(Unit(large) + Unit("after")); });
    receiveFrames(3);
    writer.join();
    ASSERT_EQ(inbox.frames.size(), 3u);
    // EXPECT_TRUE on the comparison keeps a failure from printing both very large strings.
    EXPECT_TRUE(inbox.frames[1] == large);
    EXPECT_EQ(inbox.frames[2], "after");
    EXPECT_GE(peak, 12u + TransportClientTcp::kMaxFrameSize);  // it held the frame whole
    EXPECT_LE(transport.receiveCapacity(), base);              // and gave the memory back
}

TEST(TransportClientTcpTest, TheTransmitBufferShrinksBackAfterALargeFrame) {
    TransportClientTcp transport(false);
    // No connection is needed: the transmit buffer grows and shrinks on getTxBuffer alone.
    uint32_t const base = transport.transmitCapacity();
    ASSERT_NE(transport.getTxBuffer(TransportClientTcp::kMaxFrameSize), nullptr);
    // The buffer holds the 12-byte header as well as the frame.
    EXPECT_EQ(transport.transmitCapacity(), 12u + TransportClientTcp::kMaxFrameSize);
    // A small request after the large one brings the capacity back to the baseline.
    ASSERT_NE(transport.getTxBuffer(100), nullptr);
    EXPECT_EQ(transport.transmitCapacity(), base);
}

TEST(TransportClientTcpTest, ServerCloseStopsTheTransportAndFailsFast) {
    for (bool threadMode : {false, true}) {
        SCOPED_TRACE(threadMode);
        PeerServer server;
        Inbox inbox;  // outlives the transport whose thread delivers to it
        TransportClientTcp transport(threadMode);
        inbox.attach(transport);
        // Counted before connect, so equality later shows the transport's own socket was closed.
        size_t const before = OpenDescriptors();
        ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
        server.accept();
        // The header promises 100 bytes but only the 7 of "partial" follow before the server
        // closes, so the connection is lost in the middle of a frame.
        server.write(StreamHeader(100) + "partial");
        server.closePeer();
        if (!threadMode) {
            int32_t result = 1;
            // At most 100 rounds of polling, each ending once the step reports anything, until the
            // result is no longer positive.
            for (int i = 0; i < 100 && result > 0; ++i) result = StepUntilActivity(transport);
            EXPECT_LT(result, 0);
            // Once the loss is reported, further steps are refused with kNotRunning rather than
            // waiting again.
            EXPECT_EQ(transport.processReceive(1000L), TransportClientTcp::kNotRunning);
        }
        ASSERT_TRUE(inbox.waitLost());
        EXPECT_EQ(inbox.lost, 1);
        EXPECT_TRUE(inbox.frames.empty());
        EXPECT_FALSE(transport.isConnected());
        EXPECT_EQ(OpenDescriptors(), before);  // ours is closed at once
        uint8_t* buffer = transport.getTxBuffer(1);
        EXPECT_THROW(transport.send(reinterpret_cast<char*>(buffer), 1), std::runtime_error);
    }
}

TEST(TransportClientTcpTest, OverlongLengthDisconnects) {
    PeerServer server;
    Inbox inbox;
    TransportClientTcp transport(false);
    inbox.attach(transport);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    // A length of 0xFFFFFFFF is above anything the transport accepts; it drops the connection,
    // reports -EMSGSIZE from the step, and counts one loss.
    server.write(StreamHeader(0xFFFFFFFFu));
    EXPECT_EQ(StepUntilActivity(transport), -EMSGSIZE);
    EXPECT_EQ(inbox.lost, 1);
    EXPECT_FALSE(transport.isConnected());
    EXPECT_EQ(server.read(1), "");  // the server sees the connection end
}

TEST(TransportClientTcpTest, DisconnectClosesAndReconnectReceivesAgain) {
    PeerServer server;
    Inbox inbox;  // outlives the transport whose thread delivers to it
    TransportClientTcp transport(true);
    inbox.attach(transport);
    size_t const before = OpenDescriptors();
    size_t connections = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A disconnect held up by a loaded machine spoils its try, not the round; a lost
        // wake-up makes every try sit out the transport's 500 ms wait.
        auto fastest = milliseconds::max();
        // An attempt ends the loop for its round once any disconnect of that round took less than
        // 400 ms; at most 5 attempts are made.
        for (int attempt = 0; attempt < 5 && fastest >= milliseconds(400); ++attempt) {
            ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
            server.accept();
            // A frame cut short by the previous connection must not swallow this one.
            std::string const text = "connection " + std::to_string(connections);
            server.write(Unit(text));
            ASSERT_TRUE(inbox.waitFrames(connections + 1));
            EXPECT_EQ(inbox.frames[connections], text);
            ++connections;
            // Leaves a unit with 50 bytes promised and only 3 written, so the transport holds a
            // partial frame when it disconnects.
            server.write(StreamHeader(50) + "cut");
            // Gives the receive thread time to take in the partial unit before the disconnect.
            std::this_thread::sleep_for(milliseconds(20));
            auto const start = std::chrono::steady_clock::now();
            transport.disconnect();
            fastest = std::min(fastest, std::chrono::duration_cast<milliseconds>(
                                            std::chrono::steady_clock::now() - start));
            // The server sees end of stream, so the disconnect closed the client socket.
            EXPECT_EQ(server.read(1), "");
            server.closePeer();
            EXPECT_EQ(OpenDescriptors(), before);
        }
        EXPECT_LT(fastest.count(), 400) << "no disconnect of a round was prompt";
    }
    EXPECT_EQ(inbox.lost, 0);  // a disconnect asked for is not a loss
    // In thread mode processReceive throws, whether or not a connection is open.
    EXPECT_THROW(transport.processReceive(1000L), ZDetailedException);
}

TEST(TransportClientTcpTest, AReconnectFromTheCallbackLeavesOneReceiveThread) {
    PeerServer first;
    PeerServer second;
    ReconnectingCallback callback;  // outlives the transport whose thread calls it
    size_t const before = ThreadsOfThisProcess();
    {
        TransportClientTcp transport(true);
        // The callback disconnects and reconnects from the receive thread itself; the thread count
        // then shows no second receive thread was started.
        transport.onMessage(callback.function([&] {
            transport.disconnect();
            return transport.connect("127.0.0.1", second.port);
        }));
        ASSERT_TRUE(transport.connect("127.0.0.1", first.port));
        first.accept();
        // One thread more than before: the transport's receive thread.
        EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
        first.write(Unit("reconnect"));
        second.accept();
        ASSERT_TRUE(callback.waitReconnected());
        EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
        // All 40 frames must come through the callback on a single thread after the reconnect.
        for (int i = 0; i < 40; ++i) second.write(Unit("frame " + std::to_string(i)));
        EXPECT_TRUE(callback.waitFramesOnOneThread(40));
        EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before);  // none outlives the transport
}

TEST(TransportClientTcpTest, ProcessReceiveRefusesAfterDisconnectAndInThreadMode) {
    PeerServer server;
    TransportClientTcp polled(false);
    ASSERT_TRUE(polled.connect("127.0.0.1", server.port));
    polled.disconnect();
    // A polled transport refuses a step once disconnected instead of waiting.
    EXPECT_EQ(polled.processReceive(1000L), TransportClientTcp::kNotRunning);

    TransportClientTcp threaded(true);
    try {
        // Throws even with no connection: thread mode alone decides this.
        threaded.processReceive(1000L);
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().error_code(), ERROR_PROTOCOL_CLIENT);
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), METHOD_FAILED);
        EXPECT_EQ(e.getErrorRecord().getError().description(),
                  "client api transport initialized to use internal recv thread");
    }
}

TEST(TransportClientTcpTest, ConnectOnAConnectedTransportStartsAfresh) {
    PeerServer first;
    PeerServer second;
    Inbox inbox;  // outlives the transport whose thread delivers to it
    TransportClientTcp transport(true);
    inbox.attach(transport);
    ASSERT_TRUE(transport.connect("127.0.0.1", first.port));
    first.accept();
    // "localhost" checks that a host name, not just a numeric address, resolves on connect.
    ASSERT_TRUE(transport.connect("localhost", second.port));
    second.accept();
    // End of stream at the first server shows the second connect closed the first connection.
    EXPECT_EQ(first.read(1), "");  // the first connection was closed
    second.write(Unit("second"));
    ASSERT_TRUE(inbox.waitFrames(1));
    EXPECT_EQ(inbox.frames[0], "second");
}

TEST(TransportClientTcpTest, HandingOverAConnectedTransportEndsItsThreadAndKeepsTheConnection) {
    ConnectedTransport connected(true);
    // A frame received on the transport's thread shows the thread was running before the
    // hand-over.
    connected.open();
    connected.server.write(Unit("on its thread"));
    ASSERT_TRUE(connected.inbox.waitFrames(1));
    ExpectHandOverKeepsTheConnection(
        connected.transport, connected.inbox,
        [&](std::string const& frame) { connected.server.write(Unit(frame)); });
}

TEST(TransportClientTcpTest, ConcurrentSendersKeepUnitsWhole) {
    PeerServer server;
    TransportClientTcp transport(false);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    std::mutex frameLock;  // held across getTxBuffer, writing and send
    constexpr int kPerThread = 200;
    auto sender = [&](char fill) {
        for (int i = 0; i < kPerThread; ++i) {
            std::lock_guard<std::mutex> lock(frameLock);
            // getTxBuffer hands back the same transport buffer to both threads, so filling and
            // sending must not interleave.
            uint8_t* buffer = transport.getTxBuffer(100);
            std::memset(buffer, fill, 100);
            transport.send(reinterpret_cast<char*>(buffer), 100);
        }
    };
    std::thread a(sender, 'a');
    std::thread b(sender, 'b');
    // No early return before a and b are joined.
    for (int i = 0; i < 2 * kPerThread; ++i) {
        // Each unit is 112 bytes: a header for 100 bytes and 100 copies of one fill character, so
        // bytes mixed from both senders would show as a unit of mixed characters.
        std::string const unit = server.read(112);
        // ADD_FAILURE and break instead of ASSERT, so the loop ends without returning before the
        // senders are joined.
        if (unit.size() != 112) {
            ADD_FAILURE() << "the client closed after " << i << " units";
            break;
        }
        EXPECT_EQ(unit.substr(0, 12), StreamHeader(100));
        EXPECT_EQ(unit.substr(12), std::string(100, unit[12]));
    }
    a.join();
    b.join();
}

TEST(TransportClientTcpTest, WaitsAreNormalisedNotRefused) {
    PeerServer server;
    Inbox inbox;
    TransportClientTcp transport(false);
    inbox.attach(transport);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    std::thread late([&] {
        // The frame arrives 30 ms into the 1.5 s wait, so the step must wake for it and not fail
        // on the odd time value.
        std::this_thread::sleep_for(milliseconds(30));
        server.write(Unit("late"));
    });
    // 1.5 s written as microseconds alone, then a negative wait: neither is an error.
    int32_t const result = transport.processReceive(timeval{0, 1500000});
    late.join();
    EXPECT_GE(result, 0);
    EXPECT_TRUE(transport.isConnected());
    // A negative wait is treated as no wait, not refused.
    EXPECT_GE(transport.processReceive(timeval{0, -5}), 0);
    // One more step of up to 1 s in case the first steps did not yet deliver the frame.
    if (inbox.frames.empty()) transport.processReceive(1000000L);
    ASSERT_EQ(inbox.frames.size(), 1u);
    EXPECT_EQ(inbox.frames[0], "late");
}

TEST(TransportClientTcpTest, FramesReadTogetherMayBeReceivedFromTheCallback) {
    PeerServer server;
    TransportClientTcp transport(false);
    std::vector<std::string> order;
    transport.onMessage([&](char const* data, uint32_t length) {
        std::string const frame(data, length);
        order.push_back(frame);
        // A nested step delivers the held frames at once, before this one is finished.
        if (frame == "first") {
            // A step with no wait delivers the other frames already read, so "second" and "third"
            // finish inside the callback for "first".
            EXPECT_EQ(transport.processReceive(0L), 0);
        }
        order.push_back("end of " + frame);
    });
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    server.write(Unit("first") + Unit("second") + Unit("third"));
    for (int i = 0; i < 100 && order.size() < 6; ++i) transport.processReceive(20000L);
    // The expected order traced: first starts, second and third are delivered and finish in the
    // nested step, then first finishes.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "end of second", "third",
                                               "end of third", "end of first"}));
}

// Fills the connection until a send gives up; returns the units handed over before.
std::vector<std::string> SendUntilStuck(TransportClientTcp& transport, milliseconds wait) {
    std::vector<std::string> sent;
    // Up to 10000 units of 50000 bytes, about 500 MB, far more than any socket window holds before
    // the peer reads.
    for (int i = 0; i < 10000; ++i) {
        std::string const frame(50000, static_cast<char>('a' + i % 26));
        uint8_t* buffer = transport.getTxBuffer(static_cast<uint32_t>(frame.size()));
        std::memcpy(buffer, frame.data(), frame.size());
        auto const start = std::chrono::steady_clock::now();
        // Returns false when the unit was not handed over whole by the deadline start + wait.
        bool const whole = transport.sendBefore(reinterpret_cast<char*>(buffer),
                                                static_cast<uint32_t>(frame.size()), start + wait);
        if (!whole) {
            auto const took = std::chrono::steady_clock::now() - start;
            // A failed send must have waited out the deadline (less 1 ms for clock rounding) and
            // not much longer than that.
            EXPECT_GE(took, wait - milliseconds(1));
            EXPECT_LT(took, wait + milliseconds(2000));
            sent.push_back(frame);  // cut short: its rest goes before the next unit
            return sent;
        }
        sent.push_back(frame);
    }
    ADD_FAILURE() << "the peer's window never filled";
    return sent;
}

TEST(TransportClientTcpTest, SendsToAPeerThatStopsReadingGiveUpAndKeepTheStreamInStep) {
    PeerServer server;
    TransportClientTcp transport(false);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    // The server reads nothing during this call, so its window fills and one send gives up after
    // 100 ms.
    std::vector<std::string> sent = SendUntilStuck(transport, milliseconds(100));
    ASSERT_FALSE(sent.empty());
    // The peer reads again: every unit arrives whole, the cut one completed before the next.
    std::thread reader([&] {
        // Every unit, including the cut one, must arrive whole and in order.
        for (auto const& frame : sent) EXPECT_EQ(server.read(12 + frame.size()), Unit(frame));
        EXPECT_EQ(server.read(12 + 3), Unit("end"));
    });
    uint8_t* buffer = transport.getTxBuffer(3);
    std::memcpy(buffer, "end", 3);
    // This send completes the rest of the cut unit before its own, and it waits for the reader
    // thread to make room.
    EXPECT_NO_THROW(transport.send(reinterpret_cast<char*>(buffer), 3));
    reader.join();
    EXPECT_TRUE(transport.isConnected());
}

TEST(TransportClientTcpTest, DisconnectReturnsWhileASendWaits) {
    PeerServer server;
    TransportClientTcp transport(false);
    // A send could wait a whole minute, so a prompt end can only come from the disconnect.
    transport.setSendTimeoutMs(60000);
    ASSERT_TRUE(transport.connect("127.0.0.1", server.port));
    server.accept();
    // Fills the window first so the next send cannot finish.
    SendUntilStuck(transport, milliseconds(50));
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        // More than any socket buffer takes, however the system sizes them.
        uint32_t const size = TransportClientTcp::kMaxFrameSize;
        uint8_t* buffer = transport.getTxBuffer(size);
        try {
            transport.send(reinterpret_cast<char*>(buffer), size);
        } catch (std::runtime_error const&) {
            failed = true;
        }
    });
    // Lets the sender get into its waiting send before the disconnect.
    std::this_thread::sleep_for(milliseconds(50));
    auto const start = std::chrono::steady_clock::now();
    transport.disconnect();
    // The disconnect must not wait out the 60 s send time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
    // The waiting send ends with a runtime_error once the connection is gone.
    EXPECT_TRUE(failed);
    EXPECT_FALSE(transport.isConnected());
}

TEST(TransportClientTcpTest, ConnectGivesUpAfterItsTimeOut) {
    FullAcceptQueue device;
    TransportClientTcp transport(false);
    // With a 200 ms time-out, the connect is expected to give up between 150 ms and 3 s.
    transport.setConnectTimeoutMs(200);
    auto const start = std::chrono::steady_clock::now();
    bool const connected = transport.connect("127.0.0.1", device.port);
    auto const took = std::chrono::steady_clock::now() - start;
    // If the kernel completes the connection anyway, the time-out cannot be tested here.
    if (connected) GTEST_SKIP() << "this kernel answered a connection beyond the accept queue";
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(3000));
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
