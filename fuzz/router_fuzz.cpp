// Arbitrary frames into ZoApiRouter::OnMessage with a registered service, under every router
// set-up. Input: one flag byte, then chunks of [connection id][length][bytes].
//   flags bit 0: a bridging callback that loops each bridged request back as its answer
//   flags bit 1: only opened sessions are valid
//   flags bit 2: a 100-byte transmit buffer (else a growing one)
// The service opens sessions, notifies, throws and removes its caller's session on request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/server/source/ZoApiRouter.h"
#include "api/server/source/ZoApiService.h"
#include "api/tests/InMemoryTransportServer.h"
#include "schemas/Common.pb.h"

namespace {
using namespace Tamrix::Api;

class FuzzService : public ZoApiService {
public:
    explicit FuzzService(bool allSessionsValid) : ZoApiService(allSessionsValid) {}

    void Init(ZoApiRouter* r) {
        ZoApiService::Init(r, 2);
        RegisterFunction(1, [](ZoApiRouter::tSessionInfo const&, std::string* payload) {
            Common::NotificationHandle handle;
            if (!handle.ParseFromString(*payload))
                return ErrorAnswer(ERROR_PROTOCOL_SERVER, PAYLOAD_DECODING_ERR, "bad payload",
                                   payload);
            handle.SerializeToString(payload);
            return ReturnStatus{};
        });
        RegisterFunction(2, [](ZoApiRouter::tSessionInfo const&, std::string*) -> ReturnStatus {
            throw std::runtime_error("handler failed");
        });
        RegisterFunction(3, [this](ZoApiRouter::tSessionInfo const& session, std::string* payload) {
            ZoApiRouter::tSessionInfo open = session;
            open.sessionOpened = true;
            open.connectionTimeoutMs = static_cast<uint32_t>(payload->size());
            open.sessionTimeoutMs = static_cast<uint32_t>(payload->size() * 2);
            router->UpdateUserSessionInfo(open);
            router->Notify(session.connection, static_cast<int>(router->GetNextNotificationId()),
                           payload, 1, 2, 7);
            return ReturnStatus{};
        });
        RegisterFunction(4, [this](ZoApiRouter::tSessionInfo const& session, std::string*) {
            router->RemoveSessionInfo(session.connection);
            return ReturnStatus{};
        });
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    uint8_t const flags = data[0];
    InMemoryTransportServer transport;
    transport.SetCapacity(100);
    if (!(flags & 4)) transport.SetBuffer(InMemoryTransportServer::Buffer::Growing);

    ZoApiRouter router((flags & 2) == 0);
    auto now = ZoApiRouter::Clock::time_point(std::chrono::hours(1));
    router.SetClock([&now] { return now; });
    router.Init(&transport, [](ZError const& e) {
        if (e.toString().empty()) std::abort();
    });
    if (flags & 1) {
        router.registerBridgingCallback(
            [&router](uint8_t, Frame& frame) { router.sendBridgedMsgFrame(frame); });
    }
    router.RegisterConnectionsInactivityCallback([](ZoApiRouter::tSessionInfo const&) {});
    router.RegisterSessionInactivityCallback(
        [&router](ZoApiRouter::tSessionInfo const& s) { router.RemoveSessionInfo(s.connection); });
    FuzzService service((flags & 2) == 0);
    service.Init(&router);

    size_t at = 1;
    while (at < size) {
        uint32_t const connection = data[at++] % 4 + 1;
        size_t length = at < size ? data[at++] : 0;
        if (length > size - at) length = size - at;
        transport.Deliver(connection,
                          std::string(reinterpret_cast<char const*>(data + at), length));
        at += length;
        now += std::chrono::milliseconds(length * 7);
        router.ProcessConnectionsSanity();
    }

    // Every answer the router sent is a frame that parses.
    for (auto const& sent : transport.sent) {
        Frame frame;
        if (!frame.ParseFromString(sent.bytes)) std::abort();
    }
    return 0;
}
