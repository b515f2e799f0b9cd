// ZoApiService: base of every server stub. Registers one service with the router, keeps the
// decoders by function id, applies the session-validity test and sends exactly one response
// frame per request:
//   - unregistered function id: codes 1/5 (UNSUPPORTED_METHOD), no payload;
//   - session refused by the validity test: codes 1/54 (INVALID_USER_SESSION_ACCESS), no payload;
//   - otherwise the decoder's status with the bytes it left in the payload. A decoder that throws
//     is answered 4/1 (ERROR_INTERNAL / METHOD_FAILED) with the exception's what() as text.
// A decoder replaces the request bytes with the serialized response, or with the serialized
// Error when its status's code is not 0 (ErrorAnswer builds both at once).
//
// Thread rules: OnMessage runs on the router's polling thread; RegisterFunction, Exit and
// destruction must not run while the router may dispatch to the service.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "api/server/source/ClientConnectionHandle.h"
#include "api/server/source/ReturnStatus.h"
#include "api/server/source/ZoApiRouter.h"
#include "api/server/source/ZoSubscriptionLimit.h"

class ZoApiService {
public:
    using Decoder = std::function<ReturnStatus(ZoApiRouter::tSessionInfo const&, std::string*)>;

    // allSessionsValid false: only sessions opened through the router pass.
    explicit ZoApiService(bool allSessionsValid);
    virtual ~ZoApiService();

    ZoApiService(ZoApiService const&) = delete;
    ZoApiService& operator=(ZoApiService const&) = delete;

    // Registers this service under serviceId; a taken id throws ZBasicException from the router.
    bool Init(ZoApiRouter* router, int serviceId);
    // Throws ZBasicException when the function id already has a decoder.
    void RegisterFunction(unsigned short functionId, Decoder decoder);
    // Called by the router for each request of this service; returns 0.
    int OnMessage(ZoApiRouter::tSessionInfo const& session, int deviceId, int functionId,
                  int messageId, std::string* payload);
    // Removes every decoder; later requests are answered 1/5.
    void Exit();
    // The device id of the request being served: valid while a handler runs (also after a
    // request nested in it ended), 0 otherwise.
    int RequestDeviceId() const { return requestDeviceId; }
    // Live subscriptions one connection may hold in this service (all its topics together);
    // beyond it a subscription is refused 1/20 NO_MORE_STORAGE_SPACE. Default 256.
    void SetMaxSubscriptionsPerConnection(uint32_t limit) {
        subscriptionLimit.SetPerConnection(limit);
    }

    // Erases every subscription of `connection` (by connection id) from a topic's map.
    static void removeNotification(std::map<unsigned short, ClientConnectionHandle>& subscriptions,
                                   ClientConnectionHandle const& connection);

    // A failing status {code, subCode, text} with the serialized Error written to *payload.
    static ReturnStatus ErrorAnswer(Tamrix::Api::ErrorCodes code,
                                    Tamrix::Api::SubErrorCodes subCode, std::string const& text,
                                    std::string* payload);

protected:
    ZoApiRouter* router = nullptr;
    int serviceId = 0;
    int serviceVersion = 0;
    std::unordered_map<uint16_t, Decoder> functions;
    ZoApiRouter::SessionValidity sessionValidity;
    // Stubs with topics count their subscriptions here, with the identifier each holds its key
    // by (ZoServiceStub::Subscribe records it, Unsubscribe matches it).
    zoapi::ZoSubscriptionLimit subscriptionLimit;

private:
    int requestDeviceId = 0;
};
