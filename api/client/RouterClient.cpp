#include "api/client/RouterClient.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <utility>

#include "api/client/ClientSocket.h"
#include "api/client/ReportException.h"
#include "api/common/FrameWire.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZBasicException.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {

namespace {

using Clock = std::chrono::steady_clock;

// The router client sending on this thread, if any: a connection loss its send reports ends the
// pending calls on the receiving side, never inside the send.
thread_local RouterClient const* sendingRouter = nullptr;
// The router client delivering a received frame or a loss report on this thread, if any.
thread_local RouterClient const* deliveringRouter = nullptr;

// Marks `self` in a thread-local slot for a scope and gives the outer mark back after it.
class Marking {
public:
    Marking(RouterClient const*& slot, RouterClient const* self) : slot(slot), outer(slot) {
        slot = self;
    }
    ~Marking() { slot = outer; }
    Marking(Marking const&) = delete;
    Marking& operator=(Marking const&) = delete;

private:
    RouterClient const*& slot;
    RouterClient const* const outer;
};

Error Fail(ErrorCodes code, SubErrorCodes subCode, std::string text) {
    return ZError::fillError(code, subCode, std::move(text));
}

Error NoFreeId() {
    return Fail(ERROR_PROTOCOL_CLIENT, NO_MORE_STORAGE_SPACE,
                "no free message id: 65536 requests are pending");
}

// A value a request narrows into a header field, and what refuses it when it does not fit.
struct Field {
    char const* name;
    uint64_t value;
    uint64_t max;
    SubErrorCodes refusal;
};

// Whether every value fits its field; otherwise `failure` names the first that does not.
// Narrowed, it would name another device, service, version or session.
bool FitsHeader(std::initializer_list<Field> fields, Error& failure) {
    for (Field const& field : fields) {
        if (field.value > field.max) {
            failure =
                Fail(ERROR_PROTOCOL_CLIENT, field.refusal,
                     std::string(field.name) + " " + std::to_string(field.value) +
                         " does not fit the frame header (0 to " + std::to_string(field.max) + ")");
            return false;
        }
    }
    return true;
}

Clock::time_point After(uint32_t milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

// One registered notification function. `running` is held while it runs, so a withdrawal can
// wait for a run in progress.
struct RouterClient::NotificationTarget {
    uint32_t registration = 0;
    std::function<Error(Frame&)> function;
    std::mutex running;
    bool withdrawn = false;
};

RouterClient::RouterClient(std::unique_ptr<ITransportClient> transport, uint32_t callbackTimeoutMs)
    : RouterClient(std::move(transport), RouterClientOptions{callbackTimeoutMs}) {}

RouterClient::RouterClient(std::unique_ptr<ITransportClient> transport,
                           RouterClientOptions const& options)
    : transportClient(std::move(transport)),
      frameHandler(options.callbackTimeoutMs),
      settings(options),
      turn(*transportClient, frameHandler) {
    transportClient->setTimeoutsMs(options.connectTimeoutMs, options.sendTimeoutMs);
    transportClient->onMessage(
        [this](char const* data, uint32_t length) { dispatch(data, length); });
    transportClient->onConnectionLost([this] { connectionLost(); });
}

RouterClient::~RouterClient() {
    enter(Life::kEnded);
    {
        // Closed for good before waiting for any thread: a connect() in progress gives up, the
        // one a function makes on the receiving thread included, and none can begin any more.
        std::unique_lock<std::timed_mutex> lifecycle(lifecycleMutex, std::defer_lock);
        cutUntilHeld(lifecycle);
    }
    // The calls pending now can no longer be answered: a blocking call a response function makes
    // on the receiving thread ends at once, and that thread with it.
    abandonPending();
    turn.stop();
    disconnect();
    // Nothing receives any more: the calls that the functions disconnect() ended made meanwhile
    // (they saw the client closed and wait among the ended ones) end here, until none adds
    // another.
    endLeftovers();
}

Error RouterClient::disconnectedError() const {
    return Fail(ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED,
                everConnected ? "connection to the device lost" : "not connected to a device");
}

bool RouterClient::connect(std::string const& host, uint32_t port) {
    auto const deadline = After(settings.connectTimeoutMs);
    uint64_t const closingsBefore = closings;
    if (!enter(Life::kReplacing)) return false;  // closed for good
    // The old connection's calls can no longer be answered: they end first, so that a blocking
    // call a response function makes on the receiving thread lets the turn go at once instead
    // of waiting out its time-out while pause() waits for that thread.
    abandonPending();
    // A disconnect() made meanwhile, while those functions ran, is the later call: this one
    // gives up like one without the pause.
    bool const closed = closings != closingsBefore;
    // No receive step may run on the old connection's state while the transport reconnects;
    // one that saw the loss has reported it once this returns. Once it returns no response
    // function runs on a receiving thread, so none can be waiting for the lifecycle lock below.
    bool const paused = !closed && turn.pause(deadline);
    bool connected = false;
    {
        // On the thread of a transport that keeps it, another thread's connect() or disconnect()
        // holding the lock waits for this thread: waiting here would only delay both. Without
        // the pause (a response function outlasted the bound, or a closing came), nothing waits
        // either.
        std::unique_lock<std::timed_mutex> lifecycle(lifecycleMutex, std::defer_lock);
        bool const wait = paused && !onTransportThread();
        if (wait ? lifecycle.try_lock_until(deadline) : lifecycle.try_lock()) {
            if (paused) {
                connected = reconnect(host, port, deadline, closingsBefore);
            } else {
                enter(Life::kClosed, Life::kReplacing);  // unless a nested connect() opened it
            }
        }  // else the connect() or disconnect() holding the lock decides the state
    }
    if (paused) turn.resume();
    return connected;
}

bool RouterClient::reconnect(std::string const& host, uint32_t port, Clock::time_point deadline,
                             uint64_t closingsBefore) {
    // Closed since the connect() began: that disconnect() held the lifecycle lock after it
    // closed, so the state it left stands. Checked under the lock: a closing from here on waits
    // for it, cutting the transport's connect short.
    if (closings != closingsBefore) return false;
    // Marked again: a connect() nested in a function that the abandoned calls ran may have opened
    // the client since; a send it started ends as cut off, not as refused.
    if (!enter(Life::kReplacing)) return false;
    // The transport is taken like a sender takes it, and kept while it reconnects: a sender
    // reports the loss it saw before it lets go, so a late report of the old connection never
    // reaches the new one. A sender in progress is woken by closing the old connection first.
    std::unique_lock<std::mutex> lock(lifeMutex);
    if (transmitting) {
        lock.unlock();
        transportClient->disconnect();
        lock.lock();
        // Only disconnect() or the destructor move the state meanwhile: the later call wins.
        bool const free = lifeChanged.wait_until(
            lock, deadline, [&] { return !transmitting || life != Life::kReplacing; });
        if (!free || life != Life::kReplacing) {
            lock.unlock();
            enter(Life::kClosed, Life::kReplacing);
            return false;
        }
    }
    transmitting = true;
    lock.unlock();
    bool const connected = transportClient->connectBefore(host, port, deadline);
    everConnected = everConnected || connected;
    // Before the client opens: no subscription of the new connection exists yet, and receiving
    // is paused (a transport keeping its thread joined the old one).
    if (connected) ++connections;
    // Calls sent on the connection just replaced end too, on the receiving side: no user
    // function runs under the lifecycle lock.
    abandonPending(FrameHandler::Functions::kOnReceivingSide);
    bool const opened = enter(connected ? Life::kOpen : Life::kClosed, Life::kReplacing);
    endTransmit();
    // A closing that began meanwhile waits for this to let go and closes after it.
    return connected && opened && closings == closingsBefore;
}

bool RouterClient::enter(Life next, Life from) {
    bool left = false;
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        if (life == Life::kEnded || (from != Life::kAny && life != from)) return false;
        left = life == Life::kOpen && next != Life::kOpen;
        life = next;
        turn.setOpen(next == Life::kOpen);
    }
    lifeChanged.notify_all();
    // A send in progress inside the transport ends too: the connection it waits on is shut down.
    if (left) transportClient->cutShort();
    return true;
}

RouterClient::Sent RouterClient::beginTransmit(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(lifeMutex);
    bool const free =
        lifeChanged.wait_until(lock, deadline, [&] { return life != Life::kOpen || !transmitting; });
    if (life != Life::kOpen) return Sent::kFailed;
    if (!free) return Sent::kNotSent;
    transmitting = true;
    return Sent::kOut;
}

RouterClient::Sent RouterClient::refused(char const* what, Error& failure) const {
    // Until this send lets the transport go, the client cannot open again: a send that finds it
    // no longer open was cut off by a loss, disconnect() or connect().
    failure = life == Life::kOpen ? Fail(ERROR_PROTOCOL_CLIENT, SEND_FAILED, what)
                                  : disconnectedError();
    return Sent::kFailed;
}

void RouterClient::endTransmit() {
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        transmitting = false;
    }
    lifeChanged.notify_all();
}

void RouterClient::disconnect() {
    {
        // A transport keeping its own receive thread joins it when another thread's connect()
        // replaces the connection: on that thread, waiting for the lifecycle lock could not end.
        std::unique_lock<std::timed_mutex> lifecycle(lifecycleMutex, std::defer_lock);
        // Without the lock, a connect() in progress on another thread is the last of the two.
        if (onTransportThread()) {
            enter(Life::kClosed, Life::kOpen);
        } else {
            enter(Life::kClosed);
            cutUntilHeld(lifecycle);
            enter(Life::kClosed);  // a connect() that just ended stays undone
        }
        transportClient->disconnect();
    }
    abandonPending();
}

void RouterClient::cutUntilHeld(std::unique_lock<std::timed_mutex>& lifecycle) {
    // A connect() in progress gives up: at its next step, or at once in the transport, its name
    // lookup included; cut again until it lets go, as it may have begun its wait just after a cut.
    ++closings;
    while (!lifecycle.try_lock_for(kCutCheckInterval)) transportClient->cutShort();
}

void RouterClient::connectionLost() {
    // Only the open connection is lost: a replacement in progress decides for itself.
    enter(Life::kClosed, Life::kOpen);
    // The sender may hold a lock of its own that the response functions take.
    if (sendingRouter == this) {
        abandonPending(FrameHandler::Functions::kOnReceivingSide);
        return;
    }
    // Reported by a receive step: the functions it ends run here, on the receiving thread. For a
    // transport that keeps its own thread that is the transport's thread, marked as for a frame,
    // so that what RouterClient.h says of functions run there holds for these too.
    Marking const delivering(deliveringRouter, this);
    abandonPending(FrameHandler::Functions::kHere);
}

void RouterClient::abandonPending(FrameHandler::Functions functions) {
    try {
        frameHandler.abandonAll(disconnectedError(), functions);
    } catch (...) {
        ReportCurrentException("A response function failed");
    }
    turn.wakeAll();
    if (functions == FrameHandler::Functions::kOnReceivingSide) {
        turn.expectBy(Clock::time_point::min());
    }
}

void RouterClient::endLeftovers() {
    for (;;) {
        try {
            if (frameHandler.expireCallbacks() == 0) return;
        } catch (...) {
            ReportCurrentException("A response function failed");
        }
    }
}

void RouterClient::setSessionId(uint32_t id) {
    sessionId = id;  // checked with the other header fields as each request is written
}

void RouterClient::registerBridgedFrameCallback(std::function<void(Frame&)> callback) {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    bridgedFrameCallback = std::move(callback);
}

void RouterClient::registerNotificationCallback(uint32_t serviceId,
                                                std::function<Error(Frame&)> callback) {
    addNotificationCallback(serviceId, std::move(callback));
}

uint32_t RouterClient::addNotificationCallback(uint32_t serviceId,
                                               std::function<Error(Frame&)> callback) {
    auto target = std::make_shared<NotificationTarget>();
    target->function = std::move(callback);
    std::lock_guard<std::mutex> lock(callbacksMutex);
    if (++lastRegistration == 0) ++lastRegistration;
    target->registration = lastRegistration;
    // The list is replaced, never changed: a dispatch in progress keeps the one it took.
    auto& entry = notificationTargets[serviceId];
    auto next = std::make_shared<Targets>(entry ? *entry : Targets());
    next->push_back(target);
    entry = std::move(next);
    return target->registration;
}

void RouterClient::withdrawNotificationCallback(uint32_t serviceId, uint32_t registration) {
    std::shared_ptr<NotificationTarget> withdrawn;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        auto found = notificationTargets.find(serviceId);
        if (found == notificationTargets.end()) return;
        auto next = std::make_shared<Targets>();
        for (auto const& target : *found->second) {
            if (target->registration == registration) {
                withdrawn = target;
            } else {
                next->push_back(target);
            }
        }
        found->second = std::move(next);
    }
    if (withdrawn) {
        std::lock_guard<std::mutex> running(withdrawn->running);  // waits for a run in progress
        withdrawn->withdrawn = true;
    }
}

template <typename Write>
RouterClient::Sent RouterClient::transmit(size_t size, Write const& write, Bounds const& bounds,
                                          Error& failure) {
    if (life != Life::kOpen) {
        failure = disconnectedError();
        return Sent::kFailed;
    }
    if (size > transportClient->getMaxTxBufferSize()) {
        failure = Fail(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                       "frame of " + std::to_string(size) + " bytes is too large to send");
        return Sent::kFailed;
    }
    Sent sent = beginTransmit(bounds.startBy);
    if (sent == Sent::kFailed) failure = disconnectedError();
    if (sent != Sent::kOut) return sent;
    uint32_t const length = static_cast<uint32_t>(size);
    uint8_t* buffer = transportClient->getTxBuffer(length);
    if (buffer == nullptr) {
        failure = Fail(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                       "no transmit buffer for a frame of " + std::to_string(size) + " bytes");
        sent = Sent::kFailed;
    } else if (!write(buffer)) {
        failure = Fail(ERROR_PROTOCOL_CLIENT, FRAME_ENCODING_ERR, "frame could not be serialized");
        sent = Sent::kFailed;
    } else {
        Marking const sending(sendingRouter, this);
        try {
            // A frame begun cannot be taken back: it is out, whole or with its rest following.
            if (transportClient->sendWithin(reinterpret_cast<char const*>(buffer), length,
                                            bounds.startBy, bounds.finishBy) ==
                ITransportClient::Sent::kNothing) {
                sent = Sent::kNotSent;
            }
        } catch (TransportNotConnected const&) {
            // The connection is gone, whichever side sees it first: a loss, not a refusal.
            connectionLost();
            failure = disconnectedError();
            sent = Sent::kFailed;
        } catch (std::exception const& e) {
            sent = refused(e.what(), failure);
        } catch (...) {
            sent = refused("the transport's send failed", failure);
        }
    }
    endTransmit();
    return sent;
}

RouterClient::Sent RouterClient::sendRequest(std::string const& payload, uint32_t serviceVersion,
                                             uint32_t functionUid, uint32_t deviceId,
                                             uint32_t messageId, Bounds const& bounds,
                                             Error& failure) {
    uint32_t const session = sessionId;
    uint32_t const serviceId = functionUidServiceId(functionUid);
    // Every value narrowed into the header is checked here, where the header is written.
    if (!FitsHeader(
            {{"device id", deviceId, HeaderWords::kMaxDeviceId, INVALID_DEVICE},
             {"service id", serviceId, HeaderWords::kMaxServiceId, UNSUPPORTED_SERVICE},
             {"service version", serviceVersion, HeaderWords::kMaxServiceVersion, INVALID_PARAM},
             {"session id", session, HeaderWords::kMaxSessionId, INVALID_SESSION},
             {"payload length", payload.size(), HeaderWords::kMaxPayloadLength,
              TOO_LARGE_ENCODED_PAYLOAD_BUFFER}},
            failure)) {
        return Sent::kFailed;
    }
    Header header;
    header.set_frame_info(HeaderWords::ComposeFrameInfo(FRAME_TYPE_REQUEST, deviceId, 0, 0));
    header.set_message_info(HeaderWords::ComposeMessageInfo(session, messageId));
    header.set_service_info(HeaderWords::ComposeServiceInfo(
        serviceId, functionUidFunctionId(functionUid), serviceVersion));
    header.set_payload_info(HeaderWords::ComposePayloadInfo(payload.size()));
    // The frame's wire form written directly, which spares a Frame and a copy of the payload.
    FrameWire const wire(header, payload.data(), payload.size());
    auto const write = [&](uint8_t* out) {
        wire.Write(out);
        return true;
    };
    return transmit(wire.Size(), write, bounds, failure);
}

std::future<Frame> RouterClient::send(std::string const& payload, uint32_t serviceVersion,
                                      uint32_t functionUid, uint32_t deviceId,
                                      RouterClientSendOptions const& options) {
    auto const deadline = After(options.timeoutMs);
    std::future<Frame> future;
    uint64_t sending = 0;  // until the send ends, the send decides how the request ends
    uint32_t const messageId = frameHandler.addPromise(options.timeoutMs, future, &sending, functionUid);
    if (messageId == FrameHandler::kNoFreeId) {
        std::promise<Frame> refused;
        refused.set_exception(std::make_exception_ptr(ZDetailedException(ZError(NoFreeId()))));
        return refused.get_future();
    }
    Error failure;
    Sent const sent = sendRequest(payload, serviceVersion, functionUid, deviceId, messageId,
                                  {deadline, deadline}, failure);
    if (sent == Sent::kOut) {
        frameHandler.sendEnded(messageId, sending);
        turn.expectBy(Clock::time_point::min());  // the future's owner does not receive
        return future;
    }
    if (sent == Sent::kNotSent) failure = FrameHandler::NotSentError(options.timeoutMs);
    HeaderInfo header;
    header.messageInfo = messageId;
    try {
        frameHandler.setMessageException(header, failure);
    } catch (ZBasicException const&) {
        // Already ended by the connection loss or its time-out.
    }
    return future;
}

Error RouterClient::registerCallback(std::string const& payload, uint32_t serviceVersion,
                                     uint32_t functionUid, uint32_t deviceId, uint32_t timeoutMs,
                                     uint32_t sendTimeoutMs,
                                     std::function<void(Frame const&)> callback) {
    auto const now = Clock::now();
    auto const deadline = now + std::chrono::milliseconds(timeoutMs);
    uint64_t sending = 0;  // until the send ends, the send decides how the request ends
    uint32_t const messageId = frameHandler.addCallback(callback, timeoutMs, &sending, functionUid);
    Error failure;
    if (messageId == FrameHandler::kNoFreeId) {
        failure = NoFreeId();
        frameHandler.failUnregistered(std::move(callback), failure);
        turn.expectBy(Clock::time_point::min());
        return failure;
    }
    // The send waits for its turn and first byte at most the send bound; a request begun goes on
    // until the call's deadline.
    uint32_t const startMs = std::min(timeoutMs, sendTimeoutMs);
    Sent const sent =
        sendRequest(payload, serviceVersion, functionUid, deviceId, messageId,
                    {now + std::chrono::milliseconds(startMs), deadline}, failure);
    if (sent == Sent::kOut) {
        frameHandler.sendEnded(messageId, sending);
        turn.expectBy(deadline);
        return Error();
    }
    if (sent == Sent::kNotSent) failure = FrameHandler::NotSentError(startMs);
    // Ended on the receiving side, never on this thread.
    frameHandler.failCallback(messageId, failure);
    turn.expectBy(Clock::time_point::min());
    return failure;
}

Error RouterClient::sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                                     uint32_t functionUid, uint32_t deviceId,
                                     std::function<void(Frame const&)> callback) {
    return registerCallback(payload, serviceVersion, functionUid, deviceId,
                            settings.callbackTimeoutMs, settings.sendTimeoutMs,
                            std::move(callback));
}

Error RouterClient::sendWithTimeout(std::string const& payload, uint32_t serviceVersion,
                                    uint32_t functionUid, uint32_t deviceId, uint32_t timeoutMs,
                                    std::function<void(Frame const&)> callback) {
    return registerCallback(payload, serviceVersion, functionUid, deviceId, timeoutMs, timeoutMs,
                            std::move(callback));
}

Error RouterClient::sendBridgedFrame(Frame const& frame) {
    size_t const size = frame.ByteSizeLong();
    auto const write = [&](uint8_t* out) {
        return frame.SerializeToArray(out, static_cast<int>(size));
    };
    Error failure;
    auto const deadline = After(settings.sendTimeoutMs);
    Sent const sent = transmit(size, write, {deadline, deadline}, failure);
    if (sent == Sent::kNotSent) return FrameHandler::NotSentError(settings.sendTimeoutMs);
    return sent == Sent::kOut ? Error() : failure;
}

bool RouterClient::exchange(std::string const& payload, uint32_t serviceVersion,
                            uint32_t functionUid, uint32_t deviceId,
                            RouterClientSendOptions const& options, Frame& answer,
                            std::function<void(Frame const&)> const& onAnswer) {
    if (onTransportThread()) {
        throw ZDetailedException(ZError(
            Fail(ERROR_PROTOCOL_CLIENT, METHOD_FAILED,
                 "a blocking call cannot be made on the transport's own receive thread: its answer "
                 "could only arrive on this thread; send it with sendWithCallback instead")));
    }
    auto const deadline = After(options.timeoutMs);
    ResponseSlot slot;
    if (onAnswer) slot.onAnswer = &onAnswer;
    uint32_t const messageId = frameHandler.addSlot(&slot, functionUid);
    if (messageId == FrameHandler::kNoFreeId) throw ZDetailedException(ZError(NoFreeId()));
    Error failure;
    Sent const sent = sendRequest(payload, serviceVersion, functionUid, deviceId, messageId,
                                  {deadline, deadline}, failure);
    if (sent != Sent::kOut && frameHandler.withdraw(messageId)) {
        if (sent == Sent::kNotSent) failure = FrameHandler::NotSentError(options.timeoutMs);
        throw ZDetailedException(ZError(failure));
    }
    bool done = sent == Sent::kOut ? turn.await(slot.done, deadline) : slot.done.load();
    if (!done) {
        if (frameHandler.withdraw(messageId)) return false;
        turn.await(slot.done, Clock::time_point::max());  // its answer is being delivered now
    }
    if (slot.error) std::rethrow_exception(slot.error);
    answer.Swap(&slot.frame);
    return true;
}

Frame RouterClient::call(std::string const& payload, uint32_t functionUid,
                         RouterClientSendOptions const& options, uint32_t deviceId) {
    Frame answer;
    if (!exchange(payload, 1, functionUid, deviceId, options, answer, {})) {
        throw ZDetailedException(
            ZError(Fail(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT, "Request timed out")));
    }
    return answer;
}

int32_t RouterClient::processReceive(long waitUs) {
    return turn.poll(waitUs);
}

bool RouterClient::receivesHere() const {
    return onTransportThread() || turn.receivesHere();
}

bool RouterClient::receiveUntil(std::atomic<bool> const& done) {
    if (onTransportThread()) return false;
    // Beside an owner that polls, nobody else would receive while this thread waits.
    if (!turn.receivesHere() && turn.mode() != ReceiveTurn::Mode::kOwner) return false;
    // In slices: whoever sets `done` does not wake this thread.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    while (!turn.await(done, Clock::now() + kSlice)) {
    }
    return true;
}

bool RouterClient::onTransportThread() const {
    return turn.mode() == ReceiveTurn::Mode::kTransportThread && deliveringRouter == this;
}

void RouterClient::dispatch(char const* data, uint32_t length) {
    Marking const delivering(deliveringRouter, this);
    try {
        Frame frame;
        if (!frame.ParseFromArray(data, static_cast<int>(length))) {
            std::printf("Dropped a received frame that does not parse (%u bytes)\n", length);
            return;
        }
        if (HeaderWords::FrameType(frame.header().frame_info()) == FRAME_TYPE_NOTIFICATION) {
            deliverNotification(frame);
            return;
        }
        noteSessionClosing(frame);
        ResponseSlot* completed = nullptr;
        Error const result = frameHandler.manageReceivedMessage(frame, &completed);
        if (completed != nullptr) {
            turn.answered(completed->done);
            return;
        }
        if (result.sub_error_code() == UNREGISTERED_FRAME_RECEIVED) {
            std::function<void(Frame&)> bridged;
            {
                std::lock_guard<std::mutex> lock(callbacksMutex);
                bridged = bridgedFrameCallback;
            }
            // Answers to frames bridged for a sub-device carry their original client's ids.
            if (bridged) bridged(frame);
        }
    } catch (...) {
        ReportCurrentException("Exception while dispatching a received frame");
    }
}

uint64_t RouterClient::sessionClosings(uint32_t deviceId) const {
    if (deviceId >= closedSessions.size()) return 0;
    uint64_t const own = closedSessions[deviceId].load();
    return deviceId == 0 ? own : own + closedSessions[0].load();
}

void RouterClient::noteSessionClosing(Frame const& frame) {
    constexpr uint32_t kSessionService = 1;
    constexpr uint32_t kCloseSession = 2;
    uint32_t const info = frame.header().frame_info();
    uint32_t const service = frame.header().service_info();
    // A 2/50 answer is the main device's for a sub-device whose answer did not come: the
    // sub-device may have closed the session all the same, and its subscriptions with it.
    bool const lost = HeaderWords::ErrorCode(info) == ERROR_PROTOCOL_CLIENT &&
                      HeaderWords::SubErrorCode(info) == DEVICE_DISCONNECTED;
    if (HeaderWords::FrameType(info) != FRAME_TYPE_RESPONSE ||
        (HeaderWords::ErrorCode(info) != ERROR_NONE && !lost) ||
        HeaderWords::ServiceId(service) != kSessionService ||
        HeaderWords::FunctionId(service) != kCloseSession) {
        return;
    }
    // An answer nobody here waits for goes to the bridged-frame function when there is one: it
    // closed a session of a sub-device's client, not ours. (A late answer to our own call, with
    // no such function, closed ours all the same.)
    bool bridging = false;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        bridging = static_cast<bool>(bridgedFrameCallback);
    }
    if (bridging &&
        !frameHandler.isPending(HeaderWords::MessageId(frame.header().message_info()))) {
        return;
    }
    ++closedSessions[HeaderWords::DeviceId(info)];
}

void RouterClient::deliverNotification(Frame& frame) {
    std::shared_ptr<Targets const> targets;
    std::function<void(Frame&)> bridged;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        auto found =
            notificationTargets.find(HeaderWords::ServiceId(frame.header().service_info()));
        if (found != notificationTargets.end()) targets = found->second;
        if (targets == nullptr || targets->empty()) bridged = bridgedFrameCallback;
    }
    if (targets == nullptr || targets->empty()) {
        if (bridged) bridged(frame);
        return;
    }
    for (auto const& target : *targets) {
        std::lock_guard<std::mutex> running(target->running);
        if (target->withdrawn) continue;
        Error const result = target->function(frame);
        if (result.sub_error_code() == NO_MORE_STORAGE_SPACE) {
            uint64_t const dropped = ++notificationsDropped;
            if ((dropped & (dropped - 1)) == 0) {  // 1, 2, 4, 8, ...: a clear trace, no flood
                std::printf(
                    "%llu notifications dropped so far: notification callbacks do not "
                    "keep up\n",
                    static_cast<unsigned long long>(dropped));
                std::fflush(stdout);
            }
        }
    }
}

}  // namespace Api
}  // namespace Tamrix
