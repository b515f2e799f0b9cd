#include "api/client/ClientCall.h"

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <stdexcept>

#include "api/common/HeaderInfo.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {
namespace ClientCall {

char const kDeserializationText[] = "Deserialization error: the payload could not be deserialized.";
char const kNonParsableText[] = "non-parsable error received from server";
char const kNonDetailedText[] = "non-detailed error received from server";

void RegisterDispatcher(IRouterClient* router, uint32_t serviceId, NotificationHandler* handler) {
    router->registerNotificationCallback(serviceId,
                                         [handler](Frame& frame) { return handler->call(frame); });
}

namespace {

Frame Await(std::future<Frame> future, RouterClientSendOptions const& options,
            char const* timeoutText) {
    if (future.wait_for(std::chrono::milliseconds(options.timeoutMs)) !=
        std::future_status::ready) {
        throw std::runtime_error(timeoutText);
    }
    return future.get();
}

}  // namespace

Frame Exchange(IRouterClient* router, std::string const& payload, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText) {
    return Await(router->send(payload, 1, functionUid, deviceId, options), options, timeoutText);
}

Frame Exchange(IRouterClient* router, Message const& request, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText) {
    std::future<Frame> future;
    {
        std::string const payload = request.SerializeAsString();
        future = router->send(payload, 1, functionUid, deviceId, options);
    }
    return Await(std::move(future), options, timeoutText);
}

void ParseResult(Frame const& frame, Message* result) {
    if (!result->ParseFromString(frame.payload())) {
        throw ZDetailedException(
            ZError(ERROR_PROTOCOL_CLIENT, PAYLOAD_DECODING_ERR, kDeserializationText));
    }
}

void DecodeResponse(Frame const& frame, Error* error, Message* result) {
    HeaderInfo const header(frame.header());
    auto const code = static_cast<ErrorCodes>((header.frameInfo >> 12) & 0xF);
    auto const subCode = static_cast<SubErrorCodes>(header.frameInfo & 0xFFF);
    if (code == ERROR_NONE) {
        if (result != nullptr && !result->ParseFromString(frame.payload())) {
            *error = ZError::fillError(ERROR_PROTOCOL_CLIENT, PAYLOAD_DECODING_ERR,
                                       kDeserializationText);
        }
        return;
    }
    if (!error->ParseFromString(frame.payload())) {
        *error = ZError::fillError(code, subCode, kNonParsableText);
    } else if (error->error_code() == ERROR_NONE) {
        *error = ZError::fillError(code, subCode, kNonDetailedText);
    }
}

void SendWithCallback(IRouterClient* router, std::string const& payload, uint32_t functionUid,
                      uint32_t deviceId, std::function<void(Frame const&)> response) {
    router->sendWithCallback(payload, 1, functionUid, deviceId, std::move(response));
}

void SendWithCallback(IRouterClient* router, Message const& request, uint32_t functionUid,
                      uint32_t deviceId, std::function<void(Frame const&)> response) {
    std::string const payload = request.SerializeAsString();
    router->sendWithCallback(payload, 1, functionUid, deviceId, std::move(response));
}

void Unsubscribe(IRouterClient* router, NotificationHandler* handler,
                 Common::NotificationHandle const& handle, uint32_t functionUid, uint32_t deviceId,
                 RouterClientSendOptions const& options, char const* timeoutText) {
    Exchange(router, handle, functionUid, deviceId, options, timeoutText);
    // The device ended the subscription: its key must not reach these callbacks again when a
    // later subscription gets an identifier with the same low 16 bits.
    handler->clearIdKeyCallbacks(handle.identifier() & 0xFFFF);
}

}  // namespace ClientCall
}  // namespace Api
}  // namespace Tamrix
