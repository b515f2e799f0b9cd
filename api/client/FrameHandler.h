// Tamrix::Api::FrameHandler: the application side's table of outstanding requests.
//
// A router client registers each request under its 16-bit message id before sending it, either
// as a promise (blocking calls: the future is what IRouterClient::send returns) or as a response
// function (sendWithCallback). manageReceivedMessage() delivers every response frame: it completes
// the promise with the frame, or with a ZDetailedException for an error response, or runs the
// response function.
//
// Ids are the messageId field of header word 1 (bits 15..0), held in 32-bit keys.
//
// Expiry: response functions expire callbackTimeoutMs after registration and are discarded
// uncalled, at the next registration of a response function. Promises never expire here: the
// caller bounds its own wait. A promise left pending by a caller that gave up does not block its
// id: registering the id again replaces the stale promise (its future, if still held, reports a
// broken promise). Expiry is tracked per registration, so an old expired entry never removes a
// newer registration of the same id after the ids wrap.
//
// Threads: any thread may call any operation; one mutex guards the tables. Futures are completed
// under the mutex; response functions run on the caller of manageReceivedMessage after the mutex
// is released, so they may register further requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api/common/HeaderInfo.h"
#include "schemas/Error.pb.h"
#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {

// Expiry record of one response-function registration.
struct CallbackTimeoutStruct {
    uint32_t timeoutMs = 0;
    // Registration time, truncated to a whole millisecond.
    std::chrono::steady_clock::time_point startTime;
};

class FrameHandler {
public:
    explicit FrameHandler(uint32_t callbackTimeoutMs);
    ~FrameHandler();

    FrameHandler(FrameHandler const&) = delete;
    FrameHandler& operator=(FrameHandler const&) = delete;

    // Creates the promise of a blocking request and returns its future. A promise still pending
    // under the id is stale (its caller stopped waiting) and is replaced.
    std::future<Frame> registerMessage(uint32_t messageId);

    // Records a response function with the handler's time-out. An id that already has a live
    // response function keeps the first one.
    void registerMessageCallback(uint32_t messageId,
                                 std::function<void(Frame const&)> const& callback);

    // Fails the promise of the header's message id with a ZDetailedException built from the
    // header words and the error. Throws ZBasicException "Tried accessing an unregistered
    // message." when no promise is pending under the id.
    void setMessageException(HeaderInfo& header, Error& error);

    // Delivers one received response. Returns code 0, or 2/14 (UNREGISTERED_FRAME_RECEIVED) when
    // nothing is registered under the frame's message id. An exception from a response function
    // leaves this call (the function has been removed first).
    Error manageReceivedMessage(Frame& frame);

    // True while a promise or a response function is registered under the id.
    bool isPending(uint32_t messageId);

    // Fails every pending promise with a ZDetailedException of the error and drops every response
    // function uncalled. Used when the connection is lost, so that no caller waits in vain.
    void abandonAll(Error const& error);

private:
    struct PendingCallback {
        std::function<void(Frame const&)> function;
        uint64_t registration = 0;  // serial of the registration that owns the expiry entry
    };
    struct TimeoutEntry {
        uint32_t messageId = 0;
        uint64_t registration = 0;
        CallbackTimeoutStruct timeout;
    };

    // Discards expired response functions. The caller holds handlerMutex.
    void cleanDanglingCallback();

    std::mutex handlerMutex;
    uint32_t callbackTimeoutMs;
    std::unordered_map<uint32_t, std::shared_ptr<std::promise<Frame>>> messagePromises;
    std::deque<TimeoutEntry> callbackTimeouts;
    std::unordered_map<uint32_t, PendingCallback> messageCallbacks;
    uint64_t nextRegistration = 1;
};

}  // namespace Api
}  // namespace Tamrix
