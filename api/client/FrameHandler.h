// Tamrix::Api::FrameHandler: the application side's table of outstanding requests.
//
// A router client registers each request under its 16-bit message id before sending it, as
//   - a promise (IRouterClient::send returns its future),
//   - a response slot (a blocking caller's own record, filled in place), or
//   - a response function (sendWithCallback), with the handler's time-out or one of its own.
// manageReceivedMessage() delivers every response frame: it completes the promise or the slot
// with the frame, or with a ZDetailedException for an error response, or runs the response
// function.
//
// Ids are the messageId field of header word 1 (bits 15..0), held in 32-bit keys. The add*()
// registrations choose the id themselves: the one free for the longest time, found in O(1)
// amortised, so a late answer to an ended request meets a newer one as late as possible. With
// all 65536 ids pending they register nothing, touch nothing pending and return kNoFreeId.
// The register*() forms take the id from the caller.
//
// An add*() registration given the function uid of its request (service id << 16 | function id)
// takes only a response frame of that function: a frame under its id whose header names another
// service or function (a device's late answer to an ended request whose id came back), or that
// is not of type response (a request sent back by a reflecting peer), is not its answer; it is
// reported like a frame nobody waits for, and the registration waits on.
//
// Every registration ends exactly once. A response function is called once: with its response,
// or, when its time-out passed, with an error frame 2/131 (METHOD_TIMEOUT) by expireCallbacks(),
// or with the error given to abandonAll() or failCallback(). A promise of addPromise() expires
// the same way: its future then throws the ZDetailedException that error frame makes. Slots, and
// promises of registerMessage(), never expire here (the caller bounds its own wait and withdraws
// them); abandonAll() fails them. A registration being sent (add*() with `sending`) does not
// expire until its sender says it went out (sendEnded()); one that did not is failed by its
// sender (setMessageException(), failCallback()). A promise of registerMessage() left pending
// by a caller that gave up does not block its id: registering the id again replaces it (its
// future, if still held, reports a broken promise). An expiry entry ends with its registration, so it never
// touches a newer registration of the same id.
//
// Threads: any thread may call any operation; one mutex guards the tables. Futures, slots and
// response functions are completed after the mutex is released, on the thread that delivers
// the frame (or expires, fails or abandons the registration; response functions that failed, or
// were abandoned to the receiving side, on the thread of the next expireCallbacks()), so they
// may register more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/common/HeaderInfo.h"
#include "schemas/Error.pb.h"
#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {

// Expiry record of one registration (a response function or a promise).
struct CallbackTimeoutStruct {
    uint32_t timeoutMs = 0;
    // Registration time, truncated to a whole millisecond.
    std::chrono::steady_clock::time_point startTime;
};

// Where a blocking caller's answer lands. The caller owns it and keeps it alive until the slot
// is done or withdrawn.
struct ResponseSlot {
    Frame frame;               // the response, when it came without error
    std::exception_ptr error;  // otherwise what the request failed with
    // Run with a successful response on the delivering thread, before the slot is done and
    // before any later frame is delivered. May be null.
    std::function<void(Frame const&)> const* onAnswer = nullptr;
    std::atomic<bool> done{false};
};

class FrameHandler {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameHandler(uint32_t callbackTimeoutMs);
    ~FrameHandler();

    FrameHandler(FrameHandler const&) = delete;
    FrameHandler& operator=(FrameHandler const&) = delete;

    static constexpr uint32_t kNoFreeId = 0xFFFFFFFF;
    // The function uid of a registration that takes an answer of any function.
    static constexpr uint32_t kAnyFunction = 0xFFFFFFFF;

    // Register under a free id (above) and return it, or kNoFreeId. The promise and the response
    // function expire timeoutMs after their registration. Given `sending`, they are being sent
    // until sendEnded() with the number stored there: meanwhile they do not expire (their sender
    // decides whether they end as not sent, or were sent and expire as unanswered).
    // `function` is the request's function uid (see above).
    uint32_t addPromise(uint32_t timeoutMs, std::future<Frame>& future,
                        uint64_t* sending = nullptr, uint32_t function = kAnyFunction);
    uint32_t addSlot(ResponseSlot* slot, uint32_t function = kAnyFunction);
    uint32_t addCallback(std::function<void(Frame const&)> const& callback, uint32_t timeoutMs,
                         uint64_t* sending = nullptr, uint32_t function = kAnyFunction);
    // The request registered with this `sending` number went out: its time-out applies again,
    // also when it passed meanwhile (the next expireCallbacks() ends it). A registration that
    // ended meanwhile, or a newer one under the id, is left alone.
    void sendEnded(uint32_t messageId, uint64_t sending);
    // Ends a response function that could not be registered with an error frame of `error`
    // (message id 0) at the next expireCallbacks(), like failCallback().
    void failUnregistered(std::function<void(Frame const&)> callback, Error const& error);

    // Creates the promise of a blocking request and returns its future. A promise still pending
    // under the id is stale (its caller stopped waiting) and is replaced.
    std::future<Frame> registerMessage(uint32_t messageId);

    // Registers a caller's slot; replaces a stale registration of the id like registerMessage.
    void registerSlot(uint32_t messageId, ResponseSlot* slot);

    // Records a response function with the handler's time-out, or with timeoutMs. An id that
    // already has a live response function keeps the first one.
    void registerMessageCallback(uint32_t messageId,
                                 std::function<void(Frame const&)> const& callback);
    void registerMessageCallback(uint32_t messageId,
                                 std::function<void(Frame const&)> const& callback,
                                 uint32_t timeoutMs);

    // Fails the promise of the header's message id with a ZDetailedException built from the
    // header words and the error. Throws ZBasicException "Tried accessing an unregistered
    // message." when no promise is pending under the id.
    void setMessageException(HeaderInfo& header, Error& error);

    // Ends a response function with an error frame of `error` at the next expireCallbacks()
    // (its send failed); false when none is registered under the id.
    bool failCallback(uint32_t messageId, Error const& error);

    // Delivers one received response. Returns code 0, or 2/14 (UNREGISTERED_FRAME_RECEIVED) when
    // nothing is registered under the frame's message id, or the frame is no answer of the
    // registration there (see above). A slot takes the frame over (the argument is left empty);
    // `completed`, when given, is set to the slot that was completed.
    // An exception from a response function leaves this call (the function has been removed).
    Error manageReceivedMessage(Frame& frame, ResponseSlot** completed = nullptr);

    // Removes the promise, slot or response function registered under the id, uncompleted.
    // False when there is none: its response (or failure) was taken, or is being delivered.
    bool withdraw(uint32_t messageId);

    // True while a promise, slot or response function is registered under the id.
    bool isPending(uint32_t messageId);
    // True while anything is registered (or an ended response function waits for its call).
    bool hasPending();
    // When the next promise or response function expires (Clock::time_point::min() when an
    // ended one waits for its call, max() when none waits).
    Clock::time_point nextExpiry();

    // Ends the promises and response functions whose time-out has passed, and those that
    // failCallback() or failUnregistered() ended, once each, with their error frame. Returns
    // how many were ended.
    size_t expireCallbacks();

    // Fails every pending promise and slot with a ZDetailedException of the error and ends
    // every response function once with an error frame of it: here, or, with kOnReceivingSide,
    // at the next expireCallbacks() (then no user function runs on the calling thread). Used when
    // the connection is lost, so that no caller waits in vain.
    enum class Functions { kHere, kOnReceivingSide };
    void abandonAll(Error const& error, Functions functions = Functions::kHere);

    // An error response frame for the message id, as the device would send it: header words
    // with the error's code and sub-code, the serialized error as payload.
    static Frame ErrorFrame(uint32_t messageId, Error const& error);
    // What a blocking call of a response frame throws: null for a response without error code,
    // otherwise a ZDetailedException carrying the payload's error (or the header's codes with
    // "Non-parsable payload received from device." when the payload holds no error code).
    static std::exception_ptr ErrorOf(Frame const& frame);
    // 2/131 (METHOD_TIMEOUT) "request not sent within N ms": a request none of which went out
    // within N ms, never sent, so a resend is safe; and whether an error frame reports one (an
    // unanswered request's time-out does not).
    static Error NotSentError(uint32_t timeoutMs);
    static bool IsNotSent(Frame const& frame);

private:
    struct TimeoutEntry {
        uint32_t messageId = 0;
        bool promise = false;  // the registration is a promise (else a response function)
        CallbackTimeoutStruct timeout;
        uint64_t serial = 0;   // tells registrations of one id apart
        bool sending = false;  // not expired until its sender ends that
    };
    using Expiries = std::multimap<Clock::time_point, TimeoutEntry>;  // by deadline
    // A registration and its expiry entry (Expiries::end() when it has none); the entry goes
    // with the registration.
    struct PendingPromise {
        std::shared_ptr<std::promise<Frame>> promise;
        Expiries::iterator expiry;
    };
    struct PendingCallback {
        std::function<void(Frame const&)> function;
        Expiries::iterator expiry;
    };
    using Promises = std::unordered_map<uint32_t, PendingPromise>;
    using Callbacks = std::unordered_map<uint32_t, PendingCallback>;
    // A registration that ends with an error frame (or its exception) once the mutex is released.
    struct Ending {
        uint32_t messageId;
        std::function<void(Frame const&)> function;
        std::shared_ptr<std::promise<Frame>> promise;
        Error error;
    };

    // The caller of these holds handlerMutex.
    // Moves the promises and response functions whose time-out has passed to `ending`.
    void cleanDanglingCallback();
    Expiries::iterator addExpiry(uint32_t messageId, bool promise, uint32_t timeoutMs,
                                 uint64_t* sending = nullptr);
    void storeCallback(uint32_t messageId, std::function<void(Frame const&)> const& callback,
                       uint32_t timeoutMs, uint64_t* sending = nullptr);
    // Remove a registration with its expiry entry and give its id back; return what it held.
    std::shared_ptr<std::promise<Frame>> takePromise(Promises::iterator found);
    std::function<void(Frame const&)> takeCallback(Callbacks::iterator found);
    ResponseSlot* takeSlot(std::unordered_map<uint32_t, ResponseSlot*>::iterator found);
    bool pending(uint32_t messageId) const;
    // Takes a free id for a registration that answers of `function` end.
    uint32_t takeFreeId(uint32_t function);
    // Whether the registration under the frame's message id takes this frame as its answer.
    bool answeredBy(uint32_t messageId, Frame const& frame) const;
    // Lists the id as free once nothing is registered under it any more.
    void release(uint32_t messageId);
    static void Finish(std::vector<Ending>& ending);

    std::mutex handlerMutex;
    uint32_t callbackTimeoutMs;
    Promises messagePromises;
    std::unordered_map<uint32_t, ResponseSlot*> messageSlots;
    Callbacks messageCallbacks;
    Expiries callbackTimeouts;
    uint64_t lastSerial = 0;
    std::vector<Ending> ending;  // expired or failed, waiting for expireCallbacks()
    // Free ids, longest free first: a ring holding each id at most once (`listed`). An id
    // registered by the caller's choice may still be listed; takeFreeId() passes over it.
    std::vector<uint16_t> freeIds;
    std::vector<bool> listed;
    // Per id, the function uid whose answer the registration there takes (kAnyFunction: any).
    std::vector<uint32_t> answeringFunction;
    uint32_t freeHead = 0;
    uint32_t freeCount = 0;
};

}  // namespace Api
}  // namespace Tamrix
