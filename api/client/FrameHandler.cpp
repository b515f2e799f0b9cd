/*
 * Implements the request table behind the router clients. The add*() forms take ids from a ring of
 * 65536 free ids and register a promise, slot or response function; each timed registration stores
 * an iterator to its entry in a deadline-ordered multimap. manageReceivedMessage() looks the
 * frame's masked id up among response functions, slots and promises, in that order, and completes
 * it after the mutex is released. Every removal goes through takePromise(), takeCallback() or
 * takeSlot(), which erase the expiry entry and give the id back through release(). Expired or
 * failed response functions wait in `ending` under the mutex until Finish() runs them from
 * expireCallbacks() or abandonAll(); time-outs are noticed only inside add*(),
 * registerMessageCallback() and expireCallbacks().
 */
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

// Message ids are the low 16 bits of the message info word; kMessageIds sizes the ring and the
// per-id vectors, one entry per possible id.
constexpr uint32_t kMessageIdMask = 0xFFFF;
constexpr uint32_t kMessageIds = 0x10000;

// Truncated to whole milliseconds, so a deadline can fall up to a millisecond early: registered at
// 10.7 ms with a 100 ms time-out, it is due from 110 ms.
FrameHandler::Clock::time_point NowMs() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(FrameHandler::Clock::now());
}

Error MakeError(ErrorCodes code, SubErrorCodes subCode, std::string const& text) {
    return ZError::fillError(code, subCode, text);
}

// Prefix of every NotSentError() text. IsNotSent() compares against it, because an unanswered
// request's time-out carries the same code 2/131 and differs only in its text.
char const kNotSentText[] = "request not sent within ";

// Error for a request that got no answer in time, e.g. "no response within 500 ms" for timeoutMs
// 500.
Error TimeoutError(uint32_t timeoutMs) {
    return MakeError(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT,
                     "no response within " + std::to_string(timeoutMs) + " ms");
}

// Exception that abandonAll() puts into promises and slots; unlike ErrorOf(), it carries no header
// words.
std::exception_ptr Failure(Error const& error) {
    return std::make_exception_ptr(ZDetailedException(ZError(error)));
}

}  // namespace

// Every id starts listed as free and answering any function.
FrameHandler::FrameHandler(uint32_t callbackTimeoutMs)
    : callbackTimeoutMs(callbackTimeoutMs),
      freeIds(kMessageIds),
      listed(kMessageIds, true),
      answeringFunction(kMessageIds, kAnyFunction),
      freeCount(kMessageIds) {
    // 1, 2, ... 65535, then 0, as a counter from 0 would hand them out.
    for (uint32_t i = 0; i < kMessageIds; ++i) {
        // Slot i holds i + 1 masked, so slot 65535 holds 0 and the first takeFreeId() returns 1.
        freeIds[i] = static_cast<uint16_t>((i + 1) & kMessageIdMask);
    }
}

FrameHandler::~FrameHandler() = default;

Frame FrameHandler::ErrorFrame(uint32_t messageId, Error const& error) {
    Frame frame;
    Header* header = frame.mutable_header();
    header->set_frame_info(HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, error.error_code(),
                                                         error.sub_error_code()));
    // Masked to the 16-bit header field: id 0x10002 becomes 2.
    header->set_message_info(messageId & kMessageIdMask);
    frame.set_payload(error.SerializeAsString());
    return frame;
}

std::exception_ptr FrameHandler::ErrorOf(Frame const& frame) {
    HeaderInfo const header(frame.header());
    uint32_t const errorCode = HeaderWords::ErrorCode(header.frameInfo);
    // A zero error code in the frame info word means success, whatever the payload holds.
    if (errorCode == 0) return nullptr;
    Error error;
    // When the payload cannot be parsed or names no error code, the header's codes are used so the
    // caller still learns why the request failed.
    if (!error.ParseFromString(frame.payload()) || error.error_code() == 0) {
        error = MakeError(static_cast<ErrorCodes>(errorCode),
                          static_cast<SubErrorCodes>(HeaderWords::SubErrorCode(header.frameInfo)),
                          "Non-parsable payload received from device.");
    }
    return std::make_exception_ptr(ZDetailedException(ZError(header, error)));
}

Error FrameHandler::NotSentError(uint32_t timeoutMs) {
    return MakeError(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT,
                     kNotSentText + std::to_string(timeoutMs) + " ms");
}

bool FrameHandler::IsNotSent(Frame const& frame) {
    uint32_t const frameInfo = HeaderInfo(frame.header()).frameInfo;
    if (HeaderWords::ErrorCode(frameInfo) != ERROR_PROTOCOL_CLIENT ||
        HeaderWords::SubErrorCode(frameInfo) != METHOD_TIMEOUT) {
        return false;
    }
    Error error;
    // Both the codes and the description prefix must match. sizeof counts the terminating NUL,
    // hence the minus one.
    return error.ParseFromString(frame.payload()) &&
           error.description().compare(0, sizeof kNotSentText - 1, kNotSentText) == 0;
}

// An id counts as pending while any of the three tables holds it; register*() calls can put one id
// in more than one table.
bool FrameHandler::pending(uint32_t messageId) const {
    return messagePromises.count(messageId) != 0 || messageSlots.count(messageId) != 0 ||
           messageCallbacks.count(messageId) != 0;
}

bool FrameHandler::answeredBy(uint32_t messageId, Frame const& frame) const {
    uint32_t const expected = answeringFunction[messageId];
    // Registrations under a caller-chosen id, and add*() calls without a function uid, take any
    // frame.
    if (expected == kAnyFunction) return true;
    // A request sent back (a reflecting peer) names the same function: only a response answers.
    uint32_t const serviceInfo = frame.header().service_info();
    return HeaderWords::FrameType(frame.header().frame_info()) == FRAME_TYPE_RESPONSE &&
           expected == functionUid(HeaderWords::ServiceId(serviceInfo),
                                   HeaderWords::FunctionId(serviceInfo));
}

uint32_t FrameHandler::takeFreeId(uint32_t function) {
    cleanDanglingCallback();  // expired registrations give their ids back first
    // Each pass either returns or drops a listing that release() made: O(1) amortised.
    while (freeCount > 0) {
        uint32_t const id = freeIds[freeHead];
        // Advances the head with wrap-around, so head 65535 moves on to 0.
        freeHead = (freeHead + 1) & kMessageIdMask;
        --freeCount;
        listed[id] = false;
        // An id that is still pending was registered by a register*() call while listed. Its
        // listing is dropped here, and release() lists it again when that registration ends.
        if (!pending(id)) {
            answeringFunction[id] = function;
            return id;
        }
    }
    // Reached once the ring is empty; every id this loop dropped was pending.
    return kNoFreeId;
}

void FrameHandler::release(uint32_t messageId) {
    // Ids above 16 bits (register*() keys are not masked) are not added, nor are ids already
    // listed or still registered. So each id is in the ring at most once, and the 65536 slots
    // cannot overflow.
    if (messageId > kMessageIdMask || listed[messageId] || pending(messageId)) return;
    // Appended at the tail, so the id is handed out again only after every id freed before it:
    // with head 10 and count 3, it goes to slot 13.
    freeIds[(freeHead + freeCount) & kMessageIdMask] = static_cast<uint16_t>(messageId);
    ++freeCount;
    listed[messageId] = true;
}

FrameHandler::Expiries::iterator FrameHandler::addExpiry(uint32_t messageId, bool promise,
                                                         uint32_t timeoutMs, uint64_t* sending) {
    auto const now = NowMs();
    // The serial counts every expiry entry, so sendEnded() can tell this registration from a later
    // one under the same id.
    uint64_t const serial = ++lastSerial;
    if (sending != nullptr) *sending = serial;
    // The multimap keeps equal deadlines in insertion order, and emplace returns the iterator that
    // the registration stores.
    return callbackTimeouts.emplace(
        now + std::chrono::milliseconds(timeoutMs),
        TimeoutEntry{messageId, promise, {timeoutMs, now}, serial, sending != nullptr});
}

std::shared_ptr<std::promise<Frame>> FrameHandler::takePromise(Promises::iterator found) {
    uint32_t const id = found->first;
    std::shared_ptr<std::promise<Frame>> promise = std::move(found->second.promise);
    // Promises of registerMessage() carry end() because they have no entry.
    if (found->second.expiry != callbackTimeouts.end()) callbackTimeouts.erase(found->second.expiry);
    messagePromises.erase(found);
    // Released only after the erase, so pending() no longer counts this registration.
    release(id);
    return promise;
}

std::function<void(Frame const&)> FrameHandler::takeCallback(Callbacks::iterator found) {
    uint32_t const id = found->first;
    std::function<void(Frame const&)> function = std::move(found->second.function);
    // Every response function has an entry, because storeCallback() always adds one.
    callbackTimeouts.erase(found->second.expiry);
    messageCallbacks.erase(found);
    release(id);
    return function;
}

ResponseSlot* FrameHandler::takeSlot(std::unordered_map<uint32_t, ResponseSlot*>::iterator found) {
    uint32_t const id = found->first;
    ResponseSlot* const slot = found->second;
    messageSlots.erase(found);
    release(id);
    return slot;
}

void FrameHandler::storeCallback(uint32_t messageId,
                                 std::function<void(Frame const&)> const& callback,
                                 uint32_t timeoutMs, uint64_t* sending) {
    cleanDanglingCallback();
    // A later response function for an already registered id is discarded without ever being
    // called.
    if (messageCallbacks.count(messageId) != 0) return;  // the first one stays
    messageCallbacks.emplace(
        messageId, PendingCallback{callback, addExpiry(messageId, false, timeoutMs, sending)});
}

uint32_t FrameHandler::addPromise(uint32_t timeoutMs, std::future<Frame>& future,
                                  uint64_t* sending, uint32_t function) {
    // Allocated before the mutex is taken. When no id is free, it is dropped and `future` is left
    // as it was.
    auto promise = std::make_shared<std::promise<Frame>>();
    std::lock_guard<std::mutex> lock(handlerMutex);
    uint32_t const id = takeFreeId(function);
    if (id == kNoFreeId) return id;
    future = promise->get_future();
    messagePromises.emplace(
        id, PendingPromise{std::move(promise), addExpiry(id, true, timeoutMs, sending)});
    return id;
}

uint32_t FrameHandler::addSlot(ResponseSlot* slot, uint32_t function) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    uint32_t const id = takeFreeId(function);
    if (id != kNoFreeId) messageSlots[id] = slot;
    return id;
}

uint32_t FrameHandler::addCallback(std::function<void(Frame const&)> const& callback,
                                   uint32_t timeoutMs, uint64_t* sending, uint32_t function) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    uint32_t const id = takeFreeId(function);
    if (id != kNoFreeId) storeCallback(id, callback, timeoutMs, sending);
    return id;
}

void FrameHandler::sendEnded(uint32_t messageId, uint64_t sending) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    Expiries::iterator expiry = callbackTimeouts.end();
    // A promise under the id is checked before a response function; slots have no expiry and are
    // not searched.
    if (auto promise = messagePromises.find(messageId); promise != messagePromises.end()) {
        expiry = promise->second.expiry;
    } else if (auto callback = messageCallbacks.find(messageId);
               callback != messageCallbacks.end()) {
        expiry = callback->second.expiry;
    }
    // The serial check leaves alone a newer registration of a reused id. The deadline is not
    // moved: if it already passed, the next cleanDanglingCallback() ends the registration.
    if (expiry != callbackTimeouts.end() && expiry->second.serial == sending) {
        expiry->second.sending = false;
    }
}

void FrameHandler::failUnregistered(std::function<void(Frame const&)> callback,
                                    Error const& error) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    // Id 0 only labels the error frame; nothing is registered or released under it.
    ending.push_back({0, std::move(callback), nullptr, error});
}

std::future<Frame> FrameHandler::registerMessage(uint32_t messageId) {
    auto promise = std::make_shared<std::promise<Frame>>();
    std::lock_guard<std::mutex> lock(handlerMutex);
    // A promise still stored here belongs to a caller that gave up waiting; dropping it lets the
    // id serve again once the 16-bit ids wrap.
    auto stale = messagePromises.find(messageId);
    // takePromise() lists the id as free again, but the emplace below makes it pending, so
    // takeFreeId() passes over it.
    if (stale != messagePromises.end()) takePromise(stale);
    // Overwrites any function uid left by an earlier add*() under the id, so this registration
    // takes any frame.
    answeringFunction[messageId & kMessageIdMask] = kAnyFunction;
    messagePromises.emplace(messageId, PendingPromise{promise, callbackTimeouts.end()});
    return promise->get_future();
}

void FrameHandler::registerSlot(uint32_t messageId, ResponseSlot* slot) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    auto stale = messagePromises.find(messageId);
    // Only a stale promise is dropped. An earlier slot under the id is overwritten, and a response
    // function there stays and is delivered first.
    if (stale != messagePromises.end()) takePromise(stale);
    answeringFunction[messageId & kMessageIdMask] = kAnyFunction;
    messageSlots[messageId] = slot;
}

void FrameHandler::registerMessageCallback(uint32_t messageId,
                                           std::function<void(Frame const&)> const& callback) {
    registerMessageCallback(messageId, callback, callbackTimeoutMs);
}

void FrameHandler::registerMessageCallback(uint32_t messageId,
                                           std::function<void(Frame const&)> const& callback,
                                           uint32_t timeoutMs) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    // An existing response function keeps its function uid, just as storeCallback() keeps the
    // first function.
    if (messageCallbacks.count(messageId) == 0) {
        answeringFunction[messageId & kMessageIdMask] = kAnyFunction;
    }
    storeCallback(messageId, callback, timeoutMs);
}

void FrameHandler::cleanDanglingCallback() {
    if (callbackTimeouts.empty()) return;  // spares the clock read
    auto const now = Clock::now();
    // Walks the due entries in deadline order and stops at the first one not yet due; `now` is not
    // truncated, unlike the deadlines.
    for (auto due = callbackTimeouts.begin(); due != callbackTimeouts.end() && now >= due->first;) {
        TimeoutEntry const entry = due->second;
        ++due;                        // the entry goes with its registration below
        if (entry.sending) continue;  // its sender decides: not sent, or sent and expired
        Ending end{entry.messageId, nullptr, nullptr, TimeoutError(entry.timeout.timeoutMs)};
        // The entry lives exactly as long as its registration: the lookup finds it.
        if (entry.promise) {
            end.promise = takePromise(messagePromises.find(entry.messageId));
        } else {
            end.function = takeCallback(messageCallbacks.find(entry.messageId));
        }
        // Queued rather than run, because callers of this method hold the mutex and a response
        // function may register again.
        ending.push_back(std::move(end));
    }
}

// Every ending runs even when an earlier one throws; the first exception is rethrown afterwards
// and any later ones are lost.
void FrameHandler::Finish(std::vector<Ending>& endings) {
    std::exception_ptr first;
    for (Ending& end : endings) {
        try {
            // The promise's exception is built from this frame's header words, so it matches what
            // a device's error response would produce.
            Frame const frame = ErrorFrame(end.messageId, end.error);
            if (end.promise) {
                end.promise->set_exception(std::make_exception_ptr(
                    ZDetailedException(ZError(HeaderInfo(frame.header()), end.error))));
                // Let go at once: the future's holder then most likely drops the result (and
                // the exception in it) on its own thread, not this one after it was read.
                end.promise.reset();
            } else if (end.function) {
                end.function(frame);
            }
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
        // The id is masked as on every delivery path; the throw happens before any table changes.
        auto found = messagePromises.find(header.messageInfo & kMessageIdMask);
        if (found == messagePromises.end()) {
            throw ZBasicException("Tried accessing an unregistered message.");
        }
        promise = takePromise(found);
    }
    promise->set_exception(std::make_exception_ptr(ZDetailedException(ZError(header, error))));
}

bool FrameHandler::failCallback(uint32_t messageId, Error const& error) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    auto found = messageCallbacks.find(messageId);
    if (found == messageCallbacks.end()) return false;
    // The response function is removed and its id freed now; its error frame reaches it only at
    // the next expireCallbacks().
    ending.push_back({messageId, takeCallback(found), nullptr, error});
    return true;
}

Error FrameHandler::manageReceivedMessage(Frame& frame, ResponseSlot** completed) {
    HeaderInfo const header(frame.header());
    uint32_t const messageId = header.messageInfo & kMessageIdMask;

    std::unique_lock<std::mutex> lock(handlerMutex);
    // Checked before any table lookup. answeringFunction keeps its uid after a registration ends,
    // so a stray frame under an id last taken by a function-bound add*() gets this text instead of
    // the unregistered one; both carry 2/14.
    if (!answeredBy(messageId, frame)) {
        return MakeError(ERROR_PROTOCOL_CLIENT, UNREGISTERED_FRAME_RECEIVED,
                         "Answer of another function received: messageId=" +
                             std::to_string(messageId));
    }
    // A response function takes precedence over a slot or promise under the same id.
    auto callback = messageCallbacks.find(messageId);
    if (callback != messageCallbacks.end()) {
        std::function<void(Frame const&)> function = takeCallback(callback);
        // Unlocked before the call so the function may register again; an exception from it leaves
        // this call.
        lock.unlock();
        if (function) function(frame);
        return Error();
    }

    auto slot = messageSlots.find(messageId);
    if (slot != messageSlots.end()) {
        ResponseSlot* const target = takeSlot(slot);
        lock.unlock();
        // An error response sets the slot's error and skips onAnswer; the frame argument is then
        // left intact.
        target->error = ErrorOf(frame);
        if (!target->error) {
            try {
                if (target->onAnswer != nullptr && *target->onAnswer) (*target->onAnswer)(frame);
                // Swapped in only after onAnswer returns, so a throwing onAnswer leaves the frame
                // with the caller.
                target->frame.Swap(&frame);
            } catch (...) {
                target->error = std::current_exception();
            }
        }
        // Set last, so a waiter that sees `done` finds the frame or error already written, since
        // the atomic store is sequentially consistent.
        target->done.store(true);
        if (completed != nullptr) *completed = target;
        return Error();
    }

    auto promise = messagePromises.find(messageId);
    if (promise == messagePromises.end()) {
        return MakeError(ERROR_PROTOCOL_CLIENT, UNREGISTERED_FRAME_RECEIVED,
                         "Unregistered message received: messageId=" + std::to_string(messageId));
    }
    std::shared_ptr<std::promise<Frame>> const target = takePromise(promise);
    lock.unlock();
    if (std::exception_ptr error = ErrorOf(frame)) {
        target->set_exception(error);
    } else {
        // set_value copies the frame; the argument stays unchanged.
        target->set_value(frame);
    }
    return Error();
}

bool FrameHandler::withdraw(uint32_t messageId) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    bool removed = false;
    // All three tables are checked, since register*() calls can put one id in more than one of
    // them.
    if (auto slot = messageSlots.find(messageId); slot != messageSlots.end()) {
        takeSlot(slot);
        removed = true;
    }
    if (auto promise = messagePromises.find(messageId); promise != messagePromises.end()) {
        takePromise(promise);
        removed = true;
    }
    if (auto callback = messageCallbacks.find(messageId); callback != messageCallbacks.end()) {
        takeCallback(callback);
        removed = true;
    }
    return removed;
}

bool FrameHandler::isPending(uint32_t messageId) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    return pending(messageId);
}

bool FrameHandler::hasPending() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    return !messagePromises.empty() || !messageSlots.empty() || !messageCallbacks.empty() ||
           !ending.empty();
}

FrameHandler::Clock::time_point FrameHandler::nextExpiry() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    // Returning min() tells the receiving side to call expireCallbacks() at once.
    if (!ending.empty()) return Clock::time_point::min();
    // Registrations being sent wait for their senders (sendEnded() is followed by a receive).
    for (auto const& entry : callbackTimeouts) {
        // Entries are in deadline order, so the first one not being sent is the earliest that can
        // expire.
        if (!entry.second.sending) return entry.first;
    }
    return Clock::time_point::max();
}

size_t FrameHandler::expireCallbacks() {
    std::vector<Ending> due;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        cleanDanglingCallback();
        due.swap(ending);
    }
    // Runs after the mutex is released. If a response function throws, the exception leaves here
    // and no count is returned.
    Finish(due);
    return due.size();
}

void FrameHandler::abandonAll(Error const& error, Functions functions) {
    Promises promises;
    std::unordered_map<uint32_t, ResponseSlot*> slots;
    std::vector<Ending> endings;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        promises.swap(messagePromises);
        slots.swap(messageSlots);
        endings.swap(ending);
        std::vector<uint32_t> ids;
        for (auto& entry : messageCallbacks) {
            endings.push_back({entry.first, std::move(entry.second.function), nullptr, error});
            ids.push_back(entry.first);
        }
        messageCallbacks.clear();
        // The promises' stored iterators point into this cleared map; they are not used again,
        // because those promises have left the table.
        callbackTimeouts.clear();
        for (auto const& entry : promises) ids.push_back(entry.first);
        for (auto const& entry : slots) ids.push_back(entry.first);
        // Released only after every table is emptied, so pending() is false and every id goes back
        // onto the ring.
        for (uint32_t id : ids) release(id);
        if (functions == Functions::kOnReceivingSide) {
            // `ending` was emptied by the swap above, so `endings` becomes empty and Finish()
            // below has nothing to run; promises and slots are still failed here.
            ending.swap(endings);  // nextExpiry() is now min(): the receiving side ends them
        }
    }
    for (auto& entry : promises) {
        entry.second.promise->set_exception(Failure(error));
        entry.second.promise.reset();  // see Finish()
    }
    for (auto& entry : slots) {
        entry.second->error = Failure(error);
        // `done` is set after the error, as in manageReceivedMessage().
        entry.second->done.store(true);
    }
    Finish(endings);
}

}  // namespace Api
}  // namespace Tamrix
