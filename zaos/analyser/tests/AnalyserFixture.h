// A client connected to a FakeAnalyser, and the millisecond clock the tests hand to Process.
//
// Process takes the clock as an argument, so the tests step a clock of their own (starting at
// the real one when Init runs) instead of sleeping through the 500 ms and 2000 ms intervals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "zaos/os/ZoDelay.h"
#include "zaos/analyser/ZoProtocolSaleae.h"
#include "zaos/analyser/tests/FakeAnalyser.h"

using zaos::ZoProtocolSaleae;

constexpr long kConnectStepMs = 2001;  // just past the pause between connect attempts
constexpr long kProcessStepMs = 501;   // just past Process's own interval

// Inits `client` towards `port` on 127.0.0.1; returns the clock value of Init.
inline long InitClient(ZoProtocolSaleae& client, uint16_t port) {
    EXPECT_TRUE(client.Init("127.0.0.1", port));
    return static_cast<long>(ZoDelay::GetTickMs());
}

// Steps `now` through connect attempts until the client is connected (a few steps on loopback).
inline bool StepUntilConnected(ZoProtocolSaleae& client, long& now) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        client.Process(now += kConnectStepMs);
        for (int step = 0; step < 3 && client.Socket().m_State == ZoSocket::CONNECTING; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            client.Process(now += kProcessStepMs);
        }
        if (client.Socket().m_State == ZoSocket::CONNECTED) return true;
    }
    return false;
}

class ConnectedClient : public ::testing::Test {
protected:
    void SetUp() override {
        now = InitClient(client, peer.Port());
        ASSERT_TRUE(StepUntilConnected(client, now));
    }

    FakeAnalyser peer;
    ZoProtocolSaleae client;
    long now = 0;
};
