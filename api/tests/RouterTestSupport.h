// Shared set-up of the router and service tests: a router on an in-memory transport with a
// settable clock, request builders and decoders of the answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/common/HeaderWords.h"
#include "api/server/source/ZoApiRouter.h"
#include "api/tests/InMemoryTransportServer.h"

namespace routertest {

namespace HW = Tamrix::Api::HeaderWords;

// Builds a request frame from plain fields. Most tests rely on the defaults (service 2, function
// 1, message 9, session 7, device 0, header version 1) and set only the fields they vary.
struct Request {
    uint32_t serviceId = 2;
    uint32_t functionId = 1;
    uint32_t messageId = 9;
    uint32_t sessionId = 7;
    uint32_t deviceId = 0;
    uint32_t frameType = Tamrix::Api::FRAME_TYPE_REQUEST;
    uint32_t headerVersion = 1;
    std::string payload;

    Tamrix::Api::Frame frame() const {
        Tamrix::Api::Frame f;
        auto* h = f.mutable_header();
        // The header version is forced into the top four bits, and the composer's own top bits are
        // masked off, so version 2 always gives a word starting with 0x2.
        h->set_frame_info((headerVersion << 28) |
                          (HW::ComposeFrameInfo(frameType, deviceId, 0, 0) & 0x0FFFFFFFu));
        h->set_message_info(HW::ComposeMessageInfo(sessionId, messageId));
        h->set_service_info(HW::ComposeServiceInfo(serviceId, functionId));
        h->set_payload_info(HW::ComposePayloadInfo(payload.size()));
        f.set_payload(payload);
        return f;
    }
};

// A non-fatal check: on bytes that do not parse, the test is marked failed but goes on with a
// partly filled Error.
inline Tamrix::Api::Error ParseError(std::string const& bytes) {
    Tamrix::Api::Error e;
    EXPECT_TRUE(e.ParseFromString(bytes));
    return e;
}

class RouterFixture : public ::testing::Test {
protected:
    explicit RouterFixture(bool allSessionsValid = true) : router(allSessionsValid) {}

    // The clock is set before Init, so the first frame is already stamped with the test's time.
    // Every error the router reports is collected in errors.
    void SetUp() override {
        router.SetClock([this] { return now; });
        router.Init(&transport, [this](Tamrix::Api::ZError e) { errors.push_back(e); });
    }

    void Advance(std::chrono::milliseconds ms) { now += ms; }

    InMemoryTransportServer transport;
    ZoApiRouter router;
    std::vector<Tamrix::Api::ZError> errors;
    // Only Advance moves it, so every activity stamp and deadline in a test has an exact value.
    ZoApiRouter::Clock::time_point now{std::chrono::hours(1)};
};

}  // namespace routertest
