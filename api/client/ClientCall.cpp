#include "api/client/ClientCall.h"

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "api/client/FrameHandler.h"
#include "api/common/HeaderInfo.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {
namespace ClientCall {

char const kDeserializationText[] = "Deserialization error: the payload could not be deserialized.";
char const kNonParsableText[] = "non-parsable error received from server";
char const kNonDetailedText[] = "non-detailed error received from server";

NotificationHandler::Origin Here(IRouterClient* router, uint32_t deviceId) {
    return {deviceId, router->connectionNumber(), router->sessionClosings(deviceId)};
}

uint32_t RegisterDispatcher(IRouterClient* router, uint32_t serviceId,
                            NotificationHandler* handler) {
    // The frame's connection is read as it is delivered, and again as its run begins: an ended
    // connection's subscriptions never get it, nor run what they had queued.
    handler->followConnections([router] { return router->connectionNumber(); });
    handler->followSessions(
        [router](uint32_t deviceId) { return router->sessionClosings(deviceId); });
    return router->addNotificationCallback(serviceId, [handler, router](Frame& frame) {
        uint32_t const deviceId = HeaderWords::DeviceId(frame.header().frame_info());
        return handler->call(frame, router->connectionNumber(), router->sessionClosings(deviceId));
    });
}

void WithdrawDispatcher(IRouterClient* router, uint32_t serviceId, uint32_t registration,
                        NotificationHandler* handler) {
    router->withdrawNotificationCallback(serviceId, registration);
    // A user function still running may be waiting for an answer that only this thread can
    // receive (the receiving thread, or any thread beside an owner that polls): it receives on
    // while that function ends, where the router client lets it.
    if (handler != nullptr) router->receiveUntil(handler->stopDelivery());
}

Frame Exchange(IRouterClient* router, std::string const& payload, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               std::function<void(Frame const&)> const& onAnswer) {
    Frame answer;
    if (!router->exchange(payload, 1, functionUid, deviceId, options, answer, onAnswer)) {
        throw std::runtime_error(timeoutText);
    }
    return answer;
}

Frame Exchange(IRouterClient* router, Message const& request, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               std::function<void(Frame const&)> const& onAnswer) {
    return Exchange(router, request.SerializeAsString(), functionUid, deviceId, options,
                    timeoutText, onAnswer);
}

std::exception_ptr DeserializationError() {
    return std::make_exception_ptr(ZDetailedException(
        ZError(ERROR_PROTOCOL_CLIENT, PAYLOAD_DECODING_ERR, kDeserializationText)));
}

void ParseResult(Frame const& frame, Message* result) {
    if (!result->ParseFromString(frame.payload())) std::rethrow_exception(DeserializationError());
}

void SendAsync(IRouterClient* router, std::string const& payload, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               AsyncResponse response) {
    if (router->receivesHere()) {
        // Only this thread could complete the future, and it may wait on it: the call is made as
        // the blocking one (which receives meanwhile), so the future is ready when it returns.
        try {
            Frame const answer =
                Exchange(router, payload, functionUid, deviceId, options, timeoutText);
            response(&answer, nullptr);
        } catch (...) {
            response(nullptr, std::current_exception());
        }
        return;
    }
    // Whole milliseconds, as a router client counts its time-outs: its answer 2/131 never comes
    // before this deadline.
    auto const deadline =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()) +
        std::chrono::milliseconds(options.timeoutMs);
    auto const complete = [response, deadline, timeoutText](Frame const& frame) {
        uint32_t const frameInfo = HeaderInfo(frame.header()).frameInfo;
        // A request never sent says so, also when its send waited until the deadline.
        bool const timedOut = HeaderWords::ErrorCode(frameInfo) == ERROR_PROTOCOL_CLIENT &&
                              HeaderWords::SubErrorCode(frameInfo) == METHOD_TIMEOUT &&
                              std::chrono::steady_clock::now() >= deadline &&
                              !FrameHandler::IsNotSent(frame);
        std::exception_ptr error = timedOut
                                       ? std::make_exception_ptr(std::runtime_error(timeoutText))
                                       : FrameHandler::ErrorOf(frame);
        response(&frame, std::move(error));
    };
    try {
        Error const failure =
            router->sendWithTimeout(payload, 1, functionUid, deviceId, options.timeoutMs, complete);
        // The response function gets this failure later, on the receiving side; the future has
        // it now (the later one is ignored). A function that disconnect() or connect() ends on
        // an owner's thread may wait on it there, where no receive step could complete it.
        if (failure.error_code() != ERROR_NONE) complete(FrameHandler::ErrorFrame(0, failure));
    } catch (...) {
        response(nullptr, std::current_exception());
    }
}

void SendAsync(IRouterClient* router, Message const& request, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               AsyncResponse response) {
    SendAsync(router, request.SerializeAsString(), functionUid, deviceId, options, timeoutText,
              std::move(response));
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

Common::NotificationHandle SubscribeWith(IRouterClient* router, Message const& request,
                                         uint32_t functionUid, uint32_t deviceId,
                                         RouterClientSendOptions const& options,
                                         char const* timeoutText, Install const& install) {
    std::function<void(Frame const&)> onAnswer;
    if (install) {
        // Runs before any notification received after the reply is dispatched, so none of the
        // subscription's first notifications finds its key empty; and on the reply's connection.
        onAnswer = [&install, router, deviceId](Frame const& frame) {
            Common::NotificationHandle handle;
            if (handle.ParseFromString(frame.payload())) {
                install(handle.identifier(), Here(router, deviceId));
            }
        };
    }
    Frame const frame =
        Exchange(router, request, functionUid, deviceId, options, timeoutText, onAnswer);
    Common::NotificationHandle handle;
    ParseResult(frame, &handle);  // a reply that is no handle registered nothing: throws
    return handle;
}

namespace {

// What an Unsubscribe that failed with `error` tells of its subscription on the device.
enum class Unanswered { kLives, kMayHaveEnded, kNone };

Unanswered Classify(std::exception_ptr const& error, char const* timeoutText) {
    try {
        std::rethrow_exception(error);
    } catch (ZDetailedException const& e) {
        Error const& answer = e.getErrorRecord().getError();
        if (answer.error_code() == ERROR_PROTOCOL_SERVER &&
            answer.sub_error_code() == UNREGISTERED_NOTIFICATION_RECEIVED) {
            return Unanswered::kNone;  // the device holds no such subscription of ours
        }
        // The answer lost: the connection, or the main device's link to its sub-device.
        bool const lost = answer.error_code() == ERROR_PROTOCOL_CLIENT &&
                          answer.sub_error_code() == DEVICE_DISCONNECTED;
        return lost ? Unanswered::kMayHaveEnded : Unanswered::kLives;
    } catch (std::runtime_error const& e) {
        // No answer in time: the device may only be slow.
        return std::strcmp(e.what(), timeoutText) == 0 ? Unanswered::kMayHaveEnded
                                                       : Unanswered::kLives;
    } catch (...) {
        return Unanswered::kLives;
    }
}

}  // namespace

void Unsubscribe(IRouterClient* router, NotificationHandler* handler,
                 Common::NotificationHandle const& handle, uint32_t functionUid, uint32_t deviceId,
                 RouterClientSendOptions const& options, char const* timeoutText) {
    // Taken out as the answer is delivered, before a reconnection could give the identifier to
    // a new subscription; released here, on the caller's thread.
    NotificationHandler::Released released;
    try {
        Exchange(router, handle, functionUid, deviceId, options, timeoutText, [&](Frame const&) {
            released = handler->takeSubscription(handle.identifier(), Here(router, deviceId));
        });
    } catch (...) {
        // A subscription the device may have ended keeps its functions, as the device may still
        // send; they go once the device gives their key to another subscription.
        switch (Classify(std::current_exception(), timeoutText)) {
            case Unanswered::kNone:
                released = handler->takeSubscription(handle.identifier(), Here(router, deviceId));
                break;
            case Unanswered::kMayHaveEnded:
                released = handler->markEnding(handle.identifier(), Here(router, deviceId));
                break;
            case Unanswered::kLives:
                break;
        }
        throw;
    }
}

}  // namespace ClientCall
}  // namespace Api
}  // namespace Tamrix
