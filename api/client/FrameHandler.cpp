#include "api/client/FrameHandler.h"

#include <string>
#include <utility>

#include "api/common/HeaderWords.h"
#include "api/common/ZBasicException.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {

namespace {

constexpr uint32_t kMessageIdMask = 0xFFFF;

FrameHandler::Clock::time_point NowMs() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(FrameHandler::Clock::now());
}

Error MakeError(ErrorCodes code, SubErrorCodes subCode, std::string const& text) {
    return ZError::fillError(code, subCode, text);
}

Error TimeoutError(uint32_t timeoutMs) {
    return MakeError(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT,
                     "no response within " + std::to_string(timeoutMs) + " ms");
}

std::exception_ptr Failure(Error const& error) {
    return std::make_exception_ptr(ZDetailedException(ZError(error)));
}

}  // namespace

FrameHandler::FrameHandler(uint32_t callbackTimeoutMs) : callbackTimeoutMs(callbackTimeoutMs) {}

FrameHandler::~FrameHandler() = default;

Frame FrameHandler::ErrorFrame(uint32_t messageId, Error const& error) {
    Frame frame;
    Header* header = frame.mutable_header();
    header->set_frame_info(HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, error.error_code(),
                                                         error.sub_error_code()));
    header->set_message_info(messageId & kMessageIdMask);
    frame.set_payload(error.SerializeAsString());
    return frame;
}

std::exception_ptr FrameHandler::ErrorOf(Frame const& frame) {
    HeaderInfo const header(frame.header());
    uint32_t const errorCode = HeaderWords::ErrorCode(header.frameInfo);
    if (errorCode == 0) return nullptr;
    Error error;
    if (!error.ParseFromString(frame.payload()) || error.error_code() == 0) {
        error = MakeError(static_cast<ErrorCodes>(errorCode),
                          static_cast<SubErrorCodes>(HeaderWords::SubErrorCode(header.frameInfo)),
                          "Non-parsable payload received from device.");
    }
    return std::make_exception_ptr(ZDetailedException(ZError(header, error)));
}

std::future<Frame> FrameHandler::registerMessage(uint32_t messageId) {
    auto promise = std::make_shared<std::promise<Frame>>();
    std::lock_guard<std::mutex> lock(handlerMutex);
    // A promise still stored here belongs to a caller that gave up waiting; dropping it lets the
    // id serve again once the 16-bit ids wrap.
    messagePromises[messageId] = promise;
    return promise->get_future();
}

void FrameHandler::registerSlot(uint32_t messageId, ResponseSlot* slot) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    messagePromises.erase(messageId);
    messageSlots[messageId] = slot;
}

void FrameHandler::registerMessageCallback(uint32_t messageId,
                                           std::function<void(Frame const&)> const& callback) {
    registerMessageCallback(messageId, callback, callbackTimeoutMs);
}

void FrameHandler::registerMessageCallback(uint32_t messageId,
                                           std::function<void(Frame const&)> const& callback,
                                           uint32_t timeoutMs) {
    auto const now = NowMs();
    auto const deadline = now + std::chrono::milliseconds(timeoutMs);
    std::lock_guard<std::mutex> lock(handlerMutex);
    cleanDanglingCallback(Clock::now());
    uint64_t const registration = nextRegistration++;
    callbackTimeouts.emplace(deadline, TimeoutEntry{messageId, registration, {timeoutMs, now}});
    messageCallbacks.emplace(messageId, PendingCallback{callback, registration});
}

void FrameHandler::cleanDanglingCallback(Clock::time_point now) {
    while (!callbackTimeouts.empty()) {
        auto const first = callbackTimeouts.begin();
        TimeoutEntry const& entry = first->second;
        auto found = messageCallbacks.find(entry.messageId);
        // Delivered, or the id now belongs to a later registration: the entry is spent.
        if (found == messageCallbacks.end() || found->second.registration != entry.registration) {
            callbackTimeouts.erase(first);
            continue;
        }
        if (now < first->first) break;
        ending.push_back({entry.messageId, std::move(found->second.function),
                          TimeoutError(entry.timeout.timeoutMs)});
        messageCallbacks.erase(found);
        callbackTimeouts.erase(first);
    }
}

void FrameHandler::Finish(std::vector<Ending>& endings) {
    std::exception_ptr first;
    for (Ending& end : endings) {
        if (!end.function) continue;
        try {
            end.function(ErrorFrame(end.messageId, end.error));
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void FrameHandler::setMessageException(HeaderInfo& header, Error& error) {
    std::shared_ptr<std::promise<Frame>> promise;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        auto found = messagePromises.find(header.messageInfo & kMessageIdMask);
        if (found == messagePromises.end()) {
            throw ZBasicException("Tried accessing an unregistered message.");
        }
        promise = std::move(found->second);
        messagePromises.erase(found);
    }
    promise->set_exception(std::make_exception_ptr(ZDetailedException(ZError(header, error))));
}

bool FrameHandler::failCallback(uint32_t messageId, Error const& error) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    auto found = messageCallbacks.find(messageId);
    if (found == messageCallbacks.end()) return false;
    ending.push_back({messageId, std::move(found->second.function), error});
    messageCallbacks.erase(found);
    return true;
}

Error FrameHandler::manageReceivedMessage(Frame& frame, ResponseSlot** completed) {
    HeaderInfo const header(frame.header());
    uint32_t const messageId = header.messageInfo & kMessageIdMask;

    std::unique_lock<std::mutex> lock(handlerMutex);
    auto callback = messageCallbacks.find(messageId);
    if (callback != messageCallbacks.end()) {
        std::function<void(Frame const&)> function = std::move(callback->second.function);
        messageCallbacks.erase(callback);
        lock.unlock();
        if (function) function(frame);
        return Error();
    }

    auto slot = messageSlots.find(messageId);
    if (slot != messageSlots.end()) {
        ResponseSlot* const target = slot->second;
        messageSlots.erase(slot);
        lock.unlock();
        target->error = ErrorOf(frame);
        if (!target->error) {
            try {
                if (target->onAnswer != nullptr && *target->onAnswer) (*target->onAnswer)(frame);
                target->frame.Swap(&frame);
            } catch (...) {
                target->error = std::current_exception();
            }
        }
        target->done.store(true);
        if (completed != nullptr) *completed = target;
        return Error();
    }

    auto promise = messagePromises.find(messageId);
    if (promise == messagePromises.end()) {
        return MakeError(ERROR_PROTOCOL_CLIENT, UNREGISTERED_FRAME_RECEIVED,
                         "Unregistered message received: messageId=" + std::to_string(messageId));
    }
    std::shared_ptr<std::promise<Frame>> const target = std::move(promise->second);
    messagePromises.erase(promise);
    lock.unlock();
    if (std::exception_ptr error = ErrorOf(frame)) {
        target->set_exception(error);
    } else {
        target->set_value(frame);
    }
    return Error();
}

bool FrameHandler::withdraw(uint32_t messageId) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    return messageSlots.erase(messageId) + messagePromises.erase(messageId) +
               messageCallbacks.erase(messageId) >
           0;
}

bool FrameHandler::isPending(uint32_t messageId) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    return messagePromises.count(messageId) != 0 || messageSlots.count(messageId) != 0 ||
           messageCallbacks.count(messageId) != 0;
}

bool FrameHandler::hasPending() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    return !messagePromises.empty() || !messageSlots.empty() || !messageCallbacks.empty() ||
           !ending.empty();
}

FrameHandler::Clock::time_point FrameHandler::nextExpiry() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (!ending.empty()) return Clock::time_point::min();
    // Spent entries at the front are dropped on the way (as a cleaning does).
    cleanDanglingCallback(Clock::time_point::min());
    return callbackTimeouts.empty() ? Clock::time_point::max() : callbackTimeouts.begin()->first;
}

size_t FrameHandler::expireCallbacks() {
    std::vector<Ending> due;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        cleanDanglingCallback(Clock::now());
        due.swap(ending);
    }
    Finish(due);
    return due.size();
}

void FrameHandler::abandonAll(Error const& error) {
    std::unordered_map<uint32_t, std::shared_ptr<std::promise<Frame>>> promises;
    std::unordered_map<uint32_t, ResponseSlot*> slots;
    std::vector<Ending> endings;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        promises.swap(messagePromises);
        slots.swap(messageSlots);
        endings.swap(ending);
        for (auto& entry : messageCallbacks) {
            endings.push_back({entry.first, std::move(entry.second.function), error});
        }
        messageCallbacks.clear();
        callbackTimeouts.clear();
    }
    for (auto& entry : promises) entry.second->set_exception(Failure(error));
    for (auto& entry : slots) {
        entry.second->error = Failure(error);
        entry.second->done.store(true);
    }
    Finish(endings);
}

}  // namespace Api
}  // namespace Tamrix
