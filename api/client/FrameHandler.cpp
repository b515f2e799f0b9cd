#include "api/client/FrameHandler.h"

#include <string>
#include <utility>
#include <vector>

#include "api/common/HeaderWords.h"
#include "api/common/ZBasicException.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {

namespace {

constexpr uint32_t kMessageIdMask = 0xFFFF;

std::chrono::steady_clock::time_point NowMs() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now());
}

Error MakeError(ErrorCodes code, SubErrorCodes subCode, std::string const& text) {
    Error error;
    error.set_error_code(code);
    error.set_sub_error_code(subCode);
    error.set_description(text);
    return error;
}

}  // namespace

FrameHandler::FrameHandler(uint32_t callbackTimeoutMs) : callbackTimeoutMs(callbackTimeoutMs) {}

FrameHandler::~FrameHandler() = default;

std::future<Frame> FrameHandler::registerMessage(uint32_t messageId) {
    auto promise = std::make_shared<std::promise<Frame>>();
    std::lock_guard<std::mutex> lock(handlerMutex);
    // A promise still stored here belongs to a caller that gave up waiting; dropping it lets the
    // id serve again once the 16-bit ids wrap.
    messagePromises[messageId] = promise;
    return promise->get_future();
}

void FrameHandler::registerMessageCallback(uint32_t messageId,
                                           std::function<void(Frame const&)> const& callback) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    cleanDanglingCallback();
    uint64_t const registration = nextRegistration++;
    callbackTimeouts.push_back({messageId, registration, {callbackTimeoutMs, NowMs()}});
    messageCallbacks.emplace(messageId, PendingCallback{callback, registration});
}

void FrameHandler::cleanDanglingCallback() {
    while (!callbackTimeouts.empty()) {
        TimeoutEntry const& entry = callbackTimeouts.front();
        auto found = messageCallbacks.find(entry.messageId);
        // Delivered, or the id now belongs to a later registration: the entry is spent.
        if (found == messageCallbacks.end() || found->second.registration != entry.registration) {
            callbackTimeouts.pop_front();
            continue;
        }
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - entry.timeout.startTime);
        if (static_cast<uint32_t>(elapsed.count()) < entry.timeout.timeoutMs) break;
        messageCallbacks.erase(found);
        callbackTimeouts.pop_front();
    }
}

void FrameHandler::setMessageException(HeaderInfo& header, Error& error) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    auto found = messagePromises.find(header.messageInfo & kMessageIdMask);
    if (found == messagePromises.end()) {
        throw ZBasicException("Tried accessing an unregistered message.");
    }
    found->second->set_exception(
        std::make_exception_ptr(ZDetailedException(ZError(header, error))));
    messagePromises.erase(found);
}

Error FrameHandler::manageReceivedMessage(Frame& frame) {
    Error result;
    HeaderInfo const header(frame.header());
    uint32_t const messageId = header.messageInfo & kMessageIdMask;

    std::unique_lock<std::mutex> lock(handlerMutex);
    auto callback = messageCallbacks.find(messageId);
    if (callback != messageCallbacks.end()) {
        std::function<void(Frame const&)> function = std::move(callback->second.function);
        messageCallbacks.erase(callback);
        lock.unlock();
        if (function) function(frame);
        return result;
    }

    auto promise = messagePromises.find(messageId);
    if (promise == messagePromises.end()) {
        return MakeError(ERROR_PROTOCOL_CLIENT, UNREGISTERED_FRAME_RECEIVED,
                         "Unregistered message received: messageId=" + std::to_string(messageId));
    }
    uint32_t const errorCode = HeaderWords::ErrorCode(header.frameInfo);
    if (errorCode == 0) {
        promise->second->set_value(frame);
    } else {
        Error error;
        if (!error.ParseFromString(frame.payload()) || error.error_code() == 0) {
            error =
                MakeError(static_cast<ErrorCodes>(errorCode),
                          static_cast<SubErrorCodes>(HeaderWords::SubErrorCode(header.frameInfo)),
                          "Non-parsable payload received from device.");
        }
        promise->second->set_exception(
            std::make_exception_ptr(ZDetailedException(ZError(header, error))));
    }
    messagePromises.erase(promise);
    return result;
}

bool FrameHandler::isPending(uint32_t messageId) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    return messagePromises.count(messageId) != 0 || messageCallbacks.count(messageId) != 0;
}

void FrameHandler::abandonAll(Error const& error) {
    std::unordered_map<uint32_t, PendingCallback> dropped;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        for (auto& entry : messagePromises) {
            entry.second->set_exception(std::make_exception_ptr(ZDetailedException(ZError(error))));
        }
        messagePromises.clear();
        callbackTimeouts.clear();
        dropped.swap(messageCallbacks);
    }
    // The functions (and whatever they captured) are released outside the lock.
}

}  // namespace Api
}  // namespace Tamrix
