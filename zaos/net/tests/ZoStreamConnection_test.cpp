#include "zaos/net/ZoStreamConnection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Units of a 4-byte big-endian length and that many bytes (only sending is shown here).
class LengthPrefix final : public ZiStreamFraming {
public:
    uint32_t HeaderSize() const override { return 4; }
    tHeader Judge(uint8_t const* header, uint32_t) const override {
        tHeader verdict;
        verdict.verdict = eVerdict::kUnit;
        verdict.unitBytes = 4 + (uint64_t{header[0]} << 24 | uint64_t{header[1]} << 16 |
                                 uint64_t{header[2]} << 8 | header[3]);
        return verdict;
    }
    uint32_t MaxFrameBytes() const override { return 1u << 24; }
};

// A unit none of whose bytes went out can be taken back whole, and never reaches the peer; one
// that began cannot.
TEST(ZoStreamConnectionTest, AUnitIsTakenBackOnlyWhileNoneOfItWentOut) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LengthPrefix const rule;
    ZoStreamConnection::tLimits limits;
    limits.maxQueuedBytes = 4u << 20;
    ZoStreamConnection stream(fds[0], rule, limits);

    std::vector<uint8_t> const first(2u << 20, 'a');  // more than the socket takes at once
    std::vector<uint8_t> const second(100, 'b');
    std::vector<uint8_t> const third(10, 'c');
    ASSERT_EQ(stream.Send(first.data(), first.size()), ZoStreamConnection::eSend::kQueued);
    size_t const rest = stream.Queued();
    ASSERT_LT(rest, first.size());
    EXPECT_FALSE(stream.TakeBack(first.size()));  // part of it went out
    EXPECT_EQ(stream.Queued(), rest);
    ASSERT_EQ(stream.Send(second.data(), second.size()), ZoStreamConnection::eSend::kQueued);
    EXPECT_TRUE(stream.TakeBack(second.size()));  // it waited behind the rest
    EXPECT_EQ(stream.Queued(), rest);

    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t buffer[65536];
        while (received.size() < first.size() + third.size()) {
            ssize_t const n = ::recv(fds[1], buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    for (int i = 0; i < 10000 && stream.Queued() > 0; ++i) {
        ASSERT_TRUE(stream.Flush());
        pollfd writable{fds[0], POLLOUT, 0};
        ::poll(&writable, 1, 100);
    }
    ASSERT_EQ(stream.Queued(), 0u);
    EXPECT_NE(stream.Send(third.data(), third.size()), ZoStreamConnection::eSend::kFailed);
    ASSERT_TRUE(stream.Flush());
    reader.join();
    std::vector<uint8_t> expected(first);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(received, expected);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A receiver that cannot take a frame yet keeps it: Receive stops there, reads nothing more, and
// the next Receive hands the same frame out first, then the rest in order.
TEST(ZoStreamConnectionTest, AKeptFrameComesFirstNextTime) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LengthPrefix const rule;
    ZoStreamConnection stream(fds[0], rule, ZoStreamConnection::tLimits{});
    std::vector<uint8_t> const units{0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 0, 0, 1, 'c'};
    ASSERT_EQ(::send(fds[1], units.data(), units.size(), 0), static_cast<ssize_t>(units.size()));

    std::vector<char> taken;
    size_t room = 1;  // frames taken before the receiver keeps one
    auto const take = [&](uint8_t const* frame, uint32_t length) {
        if (room == 0) {
            stream.KeepFrame();
            return false;
        }
        --room;
        taken.push_back(static_cast<char>(frame[length - 1]));
        return true;
    };
    EXPECT_EQ(stream.Receive(1024, take, [] {}), ZoStreamConnection::eReceive::kStopped);
    EXPECT_EQ(taken, std::vector<char>{'a'});
    EXPECT_EQ(stream.Receive(1024, take, [] {}), ZoStreamConnection::eReceive::kStopped);
    EXPECT_EQ(taken, std::vector<char>{'a'}) << "still kept";
    room = 10;
    EXPECT_EQ(stream.Receive(1024, take, [] {}), ZoStreamConnection::eReceive::kOpen);
    EXPECT_EQ(taken, (std::vector<char>{'a', 'b', 'c'}));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
