// Arbitrary requests into the decoders of real generated stubs - Base (153 functions, 14 topics),
// Test, DeviceConfig, VisionConfig and Session - through the router, as peers on four
// connections send them, with topics published and sessions ended in between.
// Input: chunks of [op][function][length][payload]. op: bits 0-2 pick the service, bits 3-4 the
// connection, bit 5 publishes every topic after the request, bit 6 ends the connection's session
// after it, bit 7 opens the session before it.
// Whatever comes: every request gets exactly one answer that parses, answers carry the request's
// function and message id, and no connection holds more subscriptions of a service than its
// limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "api/common/HeaderWords.h"
#include "api/server/services/BaseServerRpc.h"
#include "api/server/services/DeviceConfigServerRpc.h"
#include "api/server/services/SessionServerRpc.h"
#include "api/server/services/TestServerRpc.h"
#include "api/server/services/VisionConfigServerRpc.h"
#include "api/server/source/ZoApiRouter.h"
#include "api/tests/InMemoryTransportServer.h"

namespace {

using namespace Tamrix::Api;
namespace HW = Tamrix::Api::HeaderWords;

constexpr uint32_t kSubscriptionLimit = 5;

struct Stubs {
    explicit Stubs(ZoApiRouter& router) {
        ZoApiService* const all[] = {&base, &test, &deviceConfig, &visionConfig, &session};
        for (ZoApiService* service : all)
            service->SetMaxSubscriptionsPerConnection(kSubscriptionLimit);
        base.Init(&router);
        test.Init(&router);
        deviceConfig.Init(&router);
        visionConfig.Init(&router);
        session.Init(&router);
    }
    void PublishEverything() {
        Base::ArmStateNotification arm;
        base.NotifyArmStateTopic(arm);
        Base::ConfigurationChangeNotification change;
        base.NotifyConfigurationChangeTopic(change);
        Test::TestNotification note;
        test.NotifyTestNotif(note);
        Test::SomethingChanged something;
        test.NotifySomethingChangeTopic(something);
        Common::SafetyNotification safety;
        deviceConfig.NotifySafetyTopic(safety);
        VisionConfig::VisionNotification vision;
        visionConfig.NotifyVisionTopic(vision);
    }

    BaseServer base{false};
    TestServer test{false};
    DeviceConfigServer deviceConfig{false};
    VisionConfigServer visionConfig{false};
    SessionServer session{true};
};

constexpr uint32_t kServiceIds[] = {2, 4080, 9, 5, 1, 2, 4080, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    InMemoryTransportServer transport;
    transport.SetBuffer(InMemoryTransportServer::Buffer::Growing);
    ZoApiRouter router(false);
    router.Init(&transport, [](ZError const& e) {
        if (e.toString().empty()) std::abort();
    });
    Stubs stubs(router);

    uint32_t messageId = 0;
    size_t at = 0;
    while (at + 2 < size) {
        uint8_t const op = data[at];
        uint32_t const function = data[at + 1];
        size_t length = data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        uint32_t const connection = ((op >> 3) & 3) + 1;
        uint32_t const service = kServiceIds[op & 7];

        if (op & 0x80) {
            transport.Deliver(connection, std::string());  // an empty frame makes the session
            ZoApiRouter::tSessionInfo open;
            open.connection = InMemoryTransportServer::Connection(connection);
            open.sessionOpened = true;
            router.UpdateUserSessionInfo(open);
        }
        Frame request;
        Header* header = request.mutable_header();
        header->set_frame_info(HW::ComposeFrameInfo(FRAME_TYPE_REQUEST, 0, 0, 0));
        header->set_message_info(HW::ComposeMessageInfo(connection, ++messageId));
        header->set_service_info(HW::ComposeServiceInfo(service, function));
        request.set_payload(std::string(reinterpret_cast<char const*>(data + at), length));
        at += length;

        size_t const before = transport.sent.size();
        transport.Deliver(connection, request);
        // Exactly one answer, a response to this very request (the empty frames above answer
        // 1/9 on their own).
        if (transport.sent.size() != before + 1) std::abort();
        Frame answer = transport.sent.back().frame();
        if (HW::FrameType(answer.header().frame_info()) != FRAME_TYPE_RESPONSE ||
            HW::MessageId(answer.header().message_info()) != (messageId & 0xFFFF) ||
            HW::FunctionId(answer.header().service_info()) != function) {
            std::abort();
        }
        if (op & 0x20) {
            // Each topic publishes once: a connection gets at most one frame per subscription.
            size_t const published = transport.sent.size();
            stubs.PublishEverything();
            std::map<std::pair<uint32_t, uint32_t>, uint32_t> frames;  // (connection, service)
            for (size_t i = published; i < transport.sent.size(); ++i) {
                Frame const note = transport.sent[i].frame();
                uint32_t const key = HW::ServiceId(note.header().service_info());
                if (++frames[{transport.sent[i].connectionId, key}] > kSubscriptionLimit)
                    std::abort();
            }
        }
        if (op & 0x40) router.RemoveSessionInfo(InMemoryTransportServer::Connection(connection));
    }

    for (auto const& sent : transport.sent) {
        Frame frame;
        if (!frame.ParseFromString(sent.bytes)) std::abort();
    }
    return 0;
}
