// Connection pacing, reply collection and tracing of the analyser client.
#include "zaos/analyser/ZoProtocolSaleae.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <string>

#include "zaos/analyser/tests/AnalyserFixture.h"
#include "zaos/log/ZoTracer.h"
#include "zaos/tests/ReadFile.h"

ZoTracer Tracer;

namespace {

using Say = FakeAnalyser::Reply (*)(std::string);
Say const say = &FakeAnalyser::Say;

zaos::string Bytes(std::string const& text) {
    zaos::string result;
    result.CopyFromBin(text.data(), 0, static_cast<int>(text.size()));
    return result;
}

std::string Text(zaos::string const& s) {
    return std::string(s.buffer, static_cast<size_t>(s.length));
}

// For the replies that must fail before their time-out: a wait this long says the client waited
// the time-out out (the bound is far above any loopback delay).
constexpr unsigned long kLongTimeoutMs = 20000;
constexpr uint64_t kWellBeforeTimeoutMs = kLongTimeoutMs / 2;

// ---- replies ------------------------------------------------------------------------------

using SaleaeConnected = ConnectedClient;

TEST_F(SaleaeConnected, RecognisedByTheirEnd) {
    struct {
        char const* what;
        FakeAnalyser::Reply reply;
        bool accepted;  // GetResponse
        std::string text;
        int bytes;  // ReadString
        bool ok;
    } const cases[] = {
        {"ACK alone", say("ACK"), true, "", 3, true},
        {"refused", say("no such command\nNAK"), false, "no such command\n", 19, false},
        {"in pieces", {{{0, "12"}, {20, "3\nA"}, {20, "C"}, {20, "K"}}}, true, "123\n", 7, true},
        {"NUL first", say(std::string("\0junk", 5)), false, "", 0, true},
        {"NUL mid-reply", say(std::string("abc\0def", 7)), true, "abc", 3, true},
        {"NUL in a later piece", {{{0, "ab"}, {20, std::string("c\0", 2)}}}, true, "abc", 3, true},
    };
    for (auto const& c : cases) {
        peer.Script("Q", {c.reply});
        zaos::string reply("before");
        EXPECT_EQ(client.SendString("Q", 500), 2) << c.what;  // the text and its NUL
        EXPECT_EQ(client.GetResponse(reply, 2000), c.accepted) << c.what;
        EXPECT_EQ(Text(reply), c.text) << c.what;

        reply = "before";
        bool ok = !c.ok;
        client.SendString("Q", 500);
        EXPECT_EQ(client.ReadString(reply, 2000, ok), c.bytes) << c.what;
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(Text(reply), c.text) << c.what;
    }
}

TEST_F(SaleaeConnected, LateBytesStartTheNextReply) {
    // The first answer comes a second late; the second command is not answered at all.
    peer.Script("GET_PERFORMANCE", {{{{1000, "12\nACK"}}}, FakeAnalyser::Silence()});
    EXPECT_EQ(client.GetPerformanceOption(), 0);  // its 500 ms pass first
    zaos::string reply;
    client.SendString("GET_PERFORMANCE", 500);
    ASSERT_TRUE(client.GetResponse(reply, kLongTimeoutMs));
    EXPECT_EQ(Text(reply), "12\n");

    // A time-out leaves the reply and the verdict as they were.
    peer.Script("Q", {FakeAnalyser::Silence()});
    reply = "unchanged";
    bool ok = true;
    client.SendString("Q", 500);
    EXPECT_EQ(client.ReadString(reply, 50, ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Text(reply), "unchanged");
}

// Waiting out a silent reply: the thread sleeps in one wait for the reply's deadline instead of
// waking for every short read (the wake-ups are the thread's voluntary context switches; a wait
// that polls makes thousands of them in 300 ms).
TEST_F(SaleaeConnected, SilentReplyIsWaitedOutAsleep) {
    peer.Script("Q", {FakeAnalyser::Silence()});
    client.SendString("Q", 500);
    ASSERT_TRUE(peer.WaitForCommands(1));
    zaos::string reply("unchanged");
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    uint64_t const start = ZoDelay::GetTickMs();
    EXPECT_FALSE(client.GetResponse(reply, 300));
    uint64_t const waited = ZoDelay::GetTickMs() - start;
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_GE(waited, 300u);
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 30);
    EXPECT_EQ(Text(reply), "unchanged");
}

// Time-outs up to the largest value are waited as given: none wraps into one already passed.
TEST_F(SaleaeConnected, LongestTimeOutsWaitForTheReply) {
    for (unsigned long const timeoutMs : {ULONG_MAX, ULONG_MAX / 1000, 1ul << 53}) {
        peer.Script("Q", {{{{50, "late\nACK"}}}});
        zaos::string reply;
        client.SendString("Q", 500);
        EXPECT_TRUE(client.GetResponse(reply, timeoutMs)) << timeoutMs;
        EXPECT_EQ(Text(reply), "late\n") << timeoutMs;
    }
}

TEST_F(SaleaeConnected, OverfullBufferFailsWithoutReadingPastIt) {
    peer.Script("BIG", {say(std::string(ZoProtocolSaleae::kReceiveBufferSize + 100, 'x'))});
    zaos::string reply("unchanged");
    client.SendString("BIG", 500);
    uint64_t const start = ZoDelay::GetTickMs();
    EXPECT_FALSE(client.GetResponse(reply, kLongTimeoutMs));
    EXPECT_LT(ZoDelay::GetTickMs() - start, kWellBeforeTimeoutMs);
    EXPECT_EQ(Text(reply), "unchanged");
}

TEST_F(SaleaeConnected, PeerClosingFailsTheReply) {
    peer.Script("BYE", {{{}, true}});
    zaos::string reply;
    client.SendString("BYE", 500);
    uint64_t const start = ZoDelay::GetTickMs();
    EXPECT_FALSE(client.GetResponse(reply, kLongTimeoutMs));
    EXPECT_LT(ZoDelay::GetTickMs() - start, kWellBeforeTimeoutMs);
    EXPECT_NE(client.Socket().m_State, ZoSocket::CONNECTED);
    bool ok = false;
    EXPECT_EQ(client.ReadString(reply, 5000, ok), -1);
}

TEST_F(SaleaeConnected, ReconnectsAfterThePeerCloses) {
    peer.Script("GET_PERFORMANCE", {{{{0, "5\nACK"}}, true}, say("7\nACK")});
    EXPECT_EQ(client.GetPerformanceOption(), 5);
    EXPECT_EQ(client.GetPerformanceOption(), 0);  // finds the connection closed
    EXPECT_NE(client.Socket().m_State, ZoSocket::CONNECTED);

    ASSERT_TRUE(StepUntilConnected(client, now));
    EXPECT_EQ(client.GetPerformanceOption(), 7);
    EXPECT_EQ(peer.Connections(), 2);
}

TEST(SaleaeReplies, WithoutAConnectionEverythingFailsAtOnce) {
    ZoProtocolSaleae client;
    zaos::string reply("kept");
    bool ok = true;
    EXPECT_EQ(client.SendString("CAPTURE", 500), -1);
    EXPECT_EQ(client.SendString("", 500), 0);
    EXPECT_FALSE(client.GetResponse(reply, 60000));
    EXPECT_EQ(client.ReadString(reply, 60000, ok), -1);
    EXPECT_EQ(Text(reply), "kept");
    EXPECT_EQ(client.GetPerformanceOption(), 0);
    int count = 3;
    client.GetConnectedDevices(nullptr, count);
    EXPECT_EQ(count, 0);
}

// A peer that stops reading: the send gives up after its 100 tolerated time-outs and reports
// the bytes that went out.
TEST(SaleaeReplies, StalledSendEndsAfterItsRetries) {
    FakeAnalyser peer(FakeAnalyser::kNotReading);
    ZoProtocolSaleae client;
    long now = InitClient(client, peer.Port());
    ASSERT_TRUE(StepUntilConnected(client, now));
    zaos::string const huge = Bytes(std::string(32 << 20, 'x'));  // more than loopback buffers
    int const sent = client.SendString(huge, 200);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, huge.length + 1);
}

TEST(SaleaeReplies, FindReplyEnd) {
    struct {
        std::string bytes;
        ZoProtocolSaleae::eReplyEnd end;
        int textLength;
    } const cases[] = {
        {"", ZoProtocolSaleae::REPLY_PENDING, -1},
        {"AC", ZoProtocolSaleae::REPLY_PENDING, -1},
        {"abc", ZoProtocolSaleae::REPLY_PENDING, -1},
        {"ACK", ZoProtocolSaleae::REPLY_ACK, 0},
        {"x\nNAK", ZoProtocolSaleae::REPLY_NAK, 2},
        {std::string("\0ACK", 4), ZoProtocolSaleae::REPLY_ACK, 1},  // the marker decides first
        {std::string("\0", 1), ZoProtocolSaleae::REPLY_EMPTY, 0},
        {std::string("ab\0cd", 5), ZoProtocolSaleae::REPLY_TEXT, 2},
        {std::string(ZoProtocolSaleae::kReceiveBufferSize - 1, 'x'),
         ZoProtocolSaleae::REPLY_PENDING, -1},
        {std::string(ZoProtocolSaleae::kReceiveBufferSize, 'x'), ZoProtocolSaleae::REPLY_OVERFULL,
         -1},
    };
    for (auto const& c : cases) {
        int32_t textLength = -1;
        EXPECT_EQ(ZoProtocolSaleae::FindReplyEnd(
                      c.bytes.data(), static_cast<int32_t>(c.bytes.size()), 0, textLength),
                  c.end)
            << c.bytes.size();
        EXPECT_EQ(textLength, c.textLength) << c.bytes.size();
    }
}

// ---- tracing ------------------------------------------------------------------------------

TEST_F(SaleaeConnected, TraceLinesOnChannel1024) {
    std::string const path = std::string(::testing::TempDir()) + "saleae_trace.txt";
    std::remove(path.c_str());
    Tracer.SetTraceFile(path.c_str());
    Tracer.SetChannelsActive(1);  // channel 1024 is bit 0

    peer.Script("GET_PERFORMANCE", {say("50\nACK")});
    peer.Script("Q", {say("refused NAK"), say(std::string("\0", 1))});
    client.GetPerformanceOption();
    zaos::string reply;
    client.SendString("Q", 500);
    client.GetResponse(reply, 2000);
    client.SendString("Q", 500);
    client.GetResponse(reply, 2000);  // a bare NUL is not traced
    client.SendString("Q", 500);
    bool ok = false;
    client.ReadString(reply, 2000, ok);  // ReadString traces nothing

    Tracer.SetChannelsInactive(1);
    Tracer.SetTraceFile("");
    EXPECT_EQ(ReadFile(path),
              "[1024] SendString : GET_PERFORMANCE\n"
              "[1024] GetResponse : 50\n\n"
              "[1024] SendString : Q\n"
              "[1024] GetResponse : refused \n"
              "[1024] SendString : Q\n"
              "[1024] SendString : Q\n");
    std::remove(path.c_str());
}

// ---- connection pacing --------------------------------------------------------------------

bool KeepAliveSet(int64_t handle) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    return value != 0;
}

void MarkSocket(int64_t handle) {
    int const one = 1;
    setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

TEST(SaleaePacing, ProcessGatesAt500AndConnectsEvery2000) {
    FakeAnalyser absent(FakeAnalyser::kNotListening);
    ZoProtocolSaleae client;
    client.Process(static_cast<long>(ZoDelay::GetTickMs()) + 100000);  // before Init: nothing
    EXPECT_EQ(client.ConnectFailures(), 0);

    long const t0 = InitClient(client, absent.Port());
    client.Process(t0 + 1500);  // the first 2000 ms after Init pass without an attempt
    EXPECT_EQ(client.ConnectFailures(), 0);
    long const first = t0 + 2001;
    client.Process(first);
    EXPECT_EQ(client.ConnectFailures(), 1);

    client.Process(first + 500);   // within 500 ms of the last Process
    client.Process(first + 2000);  // runs, but the 2000 ms pause is not over
    client.Process(first + 2400);  // 2400 ms after the attempt, but only 400 after Process
    EXPECT_EQ(client.ConnectFailures(), 1);
    long const second = first + 2501;
    client.Process(second);
    EXPECT_EQ(client.ConnectFailures(), 2);

    // ManageConnection alone: no 500 ms gate.
    client.ManageConnection(second + 2000);
    EXPECT_EQ(client.ConnectFailures(), 2);
    client.ManageConnection(second + 2001);
    EXPECT_EQ(client.ConnectFailures(), 3);

    // An earlier clock value, however far back, is no time passed.
    client.Process(0);
    client.Process(LONG_MIN);
    client.ManageConnection(LONG_MIN);
    EXPECT_EQ(client.ConnectFailures(), 3);
}

TEST(SaleaePacing, EverySixteenthFailedAttemptRecreatesTheSocket) {
    FakeAnalyser absent(FakeAnalyser::kNotListening);
    ZoProtocolSaleae client;
    long now = InitClient(client, absent.Port());
    MarkSocket(client.Socket().m_Socket);
    for (int attempt = 1; attempt <= 15; ++attempt) {
        client.Process(now += kConnectStepMs);
        EXPECT_EQ(client.ConnectFailures(), attempt);
        EXPECT_NE(client.Socket().m_State, ZoSocket::CONNECTED);
    }
    EXPECT_TRUE(KeepAliveSet(client.Socket().m_Socket));  // still the first socket

    client.Process(now += kConnectStepMs);  // the 16th
    EXPECT_EQ(client.ConnectFailures(), 0);
    ASSERT_GE(client.Socket().m_Socket, 0);
    EXPECT_FALSE(KeepAliveSet(client.Socket().m_Socket));  // a fresh socket
    MarkSocket(client.Socket().m_Socket);

    client.Process(now += kConnectStepMs);
    EXPECT_EQ(client.ConnectFailures(), 1);
    EXPECT_TRUE(KeepAliveSet(client.Socket().m_Socket));
}

TEST(SaleaePacing, ExitStopsConnecting) {
    FakeAnalyser peer;
    ZoProtocolSaleae client;
    long now = InitClient(client, peer.Port());
    ASSERT_TRUE(StepUntilConnected(client, now));
    ASSERT_TRUE(peer.WaitForConnections(1));
    client.Exit();
    EXPECT_FALSE(client.IsInitialised());
    EXPECT_LT(client.Socket().m_Socket, 0);
    client.Process(now += kConnectStepMs);
    client.Process(now += kConnectStepMs);
    EXPECT_LT(client.Socket().m_Socket, 0);
    EXPECT_FALSE(peer.WaitForConnections(2, 50));
}

}  // namespace
