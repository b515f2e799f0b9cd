#include "api/client/NotificationHandler.h"

#include <cstdio>

namespace Tamrix {
namespace Api {

namespace detail {

Error NotificationPayloadError(Frame const& frame) {
    uint32_t const serviceId = (frame.header().service_info() >> 16) & 0xFFF;
    Error error;
    error.set_error_code(ERROR_PROTOCOL_CLIENT);
    error.set_sub_error_code(PAYLOAD_DECODING_ERR);
    error.set_description(
        "The data payload could not be deserialized : notification for serviceId=" +
        std::to_string(serviceId) + " \n");
    return error;
}

void ReportCallbackException(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "notification callback threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "notification callback threw a non-standard exception\n");
    }
}

}  // namespace detail

NotificationHandler::~NotificationHandler() {
    clearAll();
}

Error NotificationHandler::call(Frame& frame) {
    Error result;
    uint32_t const key = frame.header().message_info() & 0xFFFF;
    std::lock_guard<std::mutex> lock(callbacksMutex);
    auto found = callbacks.find(key);
    if (found == callbacks.end()) {
        result.set_error_code(ERROR_PROTOCOL_CLIENT);
        result.set_sub_error_code(UNREGISTERED_NOTIFICATION_RECEIVED);
        result.set_description("Unregistered notification has been received. id: " +
                               std::to_string(key));
        return result;
    }
    for (auto const& object : found->second) object->call(frame);
    return result;
}

void NotificationHandler::clearIdKeyCallbacks(uint32_t notificationId) {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    callbacks.erase(notificationId);
}

void NotificationHandler::clearAll() {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    callbacks.clear();
}

}  // namespace Api
}  // namespace Tamrix
