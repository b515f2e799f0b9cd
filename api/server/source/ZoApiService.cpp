/*
 * Implements the base of the server stubs. Init registers a lambda with the router that forwards
 * each request of this service to OnMessage. OnMessage picks a decoder by function id, checks the
 * session with the validity test chosen in the constructor, runs the decoder with its exceptions
 * caught, and sends exactly one response through router->Send under the request's device, function
 * and message ids. requestDeviceId is saved and restored around each decoder call, so a nested
 * request leaves the outer request's id in place.
 */
#include "api/server/source/ZoApiService.h"

#include <google/protobuf/stubs/common.h>

#include <exception>
#include <utility>

#include "api/common/ZBasicException.h"
#include "api/common/ZError.h"

using namespace Tamrix::Api;

ZoApiService::ZoApiService(bool allSessionsValid) {
    // Checks that the protobuf headers this was compiled with match the library that is linked; a
    // mismatch aborts.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    if (allSessionsValid) {
        sessionValidity = [](ZoApiRouter::tSessionInfo const&) { return true; };
    } else {
        sessionValidity = [](ZoApiRouter::tSessionInfo const& s) { return s.sessionOpened; };
    }
}

ZoApiService::~ZoApiService() {
    Exit();
}

bool ZoApiService::Init(ZoApiRouter* newRouter, int newServiceId) {
    router = newRouter;
    serviceVersion = HeaderWords::kServiceVersion;
    serviceId = newServiceId;
    // The lambda captures this, so the router calls into this object as long as it polls; a taken
    // id throws here, before true is returned.
    router->RegisterService(static_cast<unsigned int>(newServiceId),
                            [this](ZoApiRouter::tSessionInfo const& session, int deviceId,
                                   int functionId, int messageId, std::string* payload) {
                                return OnMessage(session, deviceId, functionId, messageId, payload);
                            });
    return true;
}

void ZoApiService::RegisterFunction(unsigned short functionId, Decoder decoder) {
    // emplace alone would keep the old decoder without complaint; checking first makes a duplicate
    // id throw instead.
    if (functions.count(functionId) != 0)
        throw ZBasicException("There is already a function registered for function id " +
                              std::to_string(functionId));
    functions.emplace(functionId, std::move(decoder));
}

int ZoApiService::OnMessage(ZoApiRouter::tSessionInfo const& session, int deviceId, int functionId,
                            int messageId, std::string* payload) {
    auto send = [&](ReturnStatus const& status, std::string const* answer) {
        router->Send(session, FRAME_TYPE_RESPONSE, status, answer, deviceId, serviceVersion,
                     serviceId, functionId, messageId);
    };
    // Only the low 16 bits select the decoder: function id 65537 finds the decoder of id 1.
    auto decoder = functions.find(static_cast<uint16_t>(functionId));
    // The function id is checked before the session, so an unknown id is answered 1/5 even to a
    // session the validity test would refuse.
    if (decoder == functions.end()) {
        ReturnStatus status;
        status.error = ZError::fillError(ERROR_PROTOCOL_SERVER, UNSUPPORTED_METHOD, "");
        send(status, nullptr);
        return 0;
    }
    if (!sessionValidity(session)) {
        ReturnStatus status;
        status.error = ZError::fillError(ERROR_PROTOCOL_SERVER, INVALID_USER_SESSION_ACCESS, "");
        send(status, nullptr);
        return 0;
    }
    ReturnStatus status;
    // A handler may deliver a nested request of this service: the outer one's id comes back.
    int const outerDeviceId = requestDeviceId;
    requestDeviceId = deviceId;
    try {
        status = decoder->second(session, payload);
    } catch (std::exception const& e) {
        // ErrorAnswer overwrites the payload with the serialized Error, replacing anything the
        // decoder had half written.
        status = ErrorAnswer(ERROR_INTERNAL, METHOD_FAILED, e.what(), payload);
    } catch (...) {
        status = ErrorAnswer(ERROR_INTERNAL, METHOD_FAILED, "unknown exception", payload);
    }
    // Restored after the try/catch, so a decoder that throws still leaves the outer request's id,
    // or 0 outside any request, in place.
    requestDeviceId = outerDeviceId;
    send(status, payload);
    return 0;
}

void ZoApiService::Exit() {
    functions.clear();
}

// Matches by connectionId alone; the loop takes its iterator from erase so that it stays valid.
void ZoApiService::removeNotification(
    std::map<unsigned short, ClientConnectionHandle>& subscriptions,
    ClientConnectionHandle const& connection) {
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
        if (it->second.connectionId == connection.connectionId) {
            it = subscriptions.erase(it);
        } else {
            ++it;
        }
    }
}

ReturnStatus ZoApiService::ErrorAnswer(ErrorCodes code, SubErrorCodes subCode,
                                       std::string const& text, std::string* payload) {
    ReturnStatus status;
    status.error = ZError::fillError(code, subCode, text);
    // With a null payload the status still carries the error, but nothing is serialized.
    if (payload != nullptr) status.error.SerializeToString(payload);
    return status;
}
