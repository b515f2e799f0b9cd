// Tamrix::Api::RouterClient: the router client applications link. It owns a client transport
// (TransportClientTcp or TransportClientUdp), matches responses to requests (FrameHandler) and
// hands notification frames to the functions the clients registered per service id.
//
// Requests
//   - Message ids are 16-bit. A request takes the id that has been free for the longest time and
//     never one still pending, so a late answer to an ended request completes a newer one only
//     after all other ids served in between. A request is registered before it is sent.
//   - A request takes only a response frame of its own function: a frame under its id whose
//     header names another service or function (a late answer to an ended request whose id came
//     back), or that is not a response (the request sent back by a reflecting peer), is dropped
//     (or goes to the bridged-frame function), and the request waits on.
//   - When all 65,536 ids are pending, a call fails at once with 2/20 (NO_MORE_STORAGE_SPACE),
//     and nothing pending is touched: a blocking call throws it, a future and a response
//     function end with it.
//   - Every call ends exactly once: with its answer, its error answer, its time-out, 2/50
//     (DEVICE_DISCONNECTED) when the connection is lost or was never made, 2/139 (SEND_FAILED)
//     when the transport refused the frame, 2/6 (TOO_LARGE_ENCODED_FRAME_BUFFER) when the frame
//     is larger than the transport takes, or 2/20 as above; at once, with nothing sent, when a
//     value does not fit the header field it goes into (checked in one place, never narrowed:
//     narrowed, it would reach another device or service): 2/52 (INVALID_DEVICE) for a device
//     id beyond 8 bits, 2/4 (UNSUPPORTED_SERVICE) for a function uid whose service id (uid >> 16)
//     is beyond 12 bits, 2/3 (INVALID_PARAM) for a service version beyond 4 bits, 2/12
//     (INVALID_SESSION) for a session id beyond 16 bits, 2/38 (TOO_LARGE_ENCODED_PAYLOAD_BUFFER)
//     for a payload beyond 24 bits of length. This holds for blocking calls (exchange, call)
//     and for asynchronous ones, which end with a 2/131 (METHOD_TIMEOUT) answer once their
//     time-out passed: send's future after options.timeoutMs, sendWithCallback's function after
//     callbackTimeoutMs, sendWithTimeout's after its own time-out. An abandoned future therefore frees its id too.
//   - Waits are bounded: a blocking call's time-out covers its send (the transport gives up at
//     the call's deadline); send() and sendWithTimeout() wait for their send at most their
//     time-out, sendWithCallback() for its turn and its first byte at most sendTimeoutMs (and
//     callbackTimeoutMs), and none of them waits for the answer; other sends give up after
//     sendTimeoutMs. A request none of whose bytes went out by then is never sent: its call
//     ends with 2/131 "request not sent within N ms", N the bound it waited, in every form (a
//     blocking call throws it), never as unanswered, also when that bound is its time-out. A request begun
//     cannot be taken back: it is sent on until its call's time-out, and the call waits for its
//     answer as for one sent whole (a rest still unsent then goes out before the next frame,
//     and the call ends unanswered, never as not sent).
//   - send(), sendWithCallback() and sendWithTimeout() run no response function inside
//     themselves, also when they are the first to see the connection lost: they then return at
//     once with 2/50 (send's future throws it), and every call the loss ended gets its 2/50 on
//     the receiving side, the way an answer comes: on the background thread, in a blocking call
//     that holds the receive turn, or in the owner's next processReceive(). So a caller may hold
//     a lock of its own across them that its response functions take.
//
// Lifecycle: one state that every path reads: closed (never connected, disconnected or lost),
// open, being replaced (connect() in progress), or closed for good once the destructor began.
// Leaving open wakes every wait it ends before waiting for any thread: it shuts the connection
// down (ITransportClient::cutShort), which ends a send waiting inside the transport, and
// connect(), disconnect() and the destructor end the calls pending on it with 2/50 first.
//   - A send goes out only while the client is open: one that finds it otherwise, or sees it
//     leave that state while waiting to transmit or sending, ends with 2/50, as does one the
//     transport turns away for want of a connection.
//   - connect() ends the calls pending on the old connection with 2/50 on its own thread and
//     waits for a response function running on another thread to return (that thread receives
//     on meanwhile for the function's blocking calls); that return, its turn (after a connect()
//     or disconnect() in progress, and a send in progress, which closing the old connection
//     wakes) and the new connection, its name lookup included, come within connectTimeoutMs of
//     its call, or it returns false. Calls sent on the old connection meanwhile end with 2/50
//     on the receiving side; its loss never closes the new one. The state follows the last of
//     connect() and disconnect().
//   - disconnect() cuts a connect() in progress short (its name lookup included; one still ending
//     the old connection's calls gives up once they ended) and leaves the client closed: that
//     connect() returns false. It waits only for it or a disconnect() in progress to let go (and
//     for the thread of a transport that keeps its own, below) and, like the destructor, ends the
//     pending response functions on its own thread. The destructor closes for good before it waits
//     for any thread: it cuts every connect() in progress short (its name lookup included),
//     whatever thread made it, a function's on the receiving thread too, and from then on connect()
//     returns false at once. A function it ends may call anything, every call made meanwhile ends
//     once before it returns, and no connection or transport thread outlives it. A name lookup
//     given up on finishes by itself within the resolver's time-out: connects to one name share the
//     lookup in flight, and at most 8 are in flight in the process (connect() fails at once,
//     printing why, beyond; a forked child starts with none in flight).
//
// Receiving (ReceiveTurn, for transports built with a receive thread, which this class takes
// over at construction, connected or not: the transport's thread ends and this class receives;
// a transport built without one is polled by its owner through processReceive()):
//   - A thread making a blocking call receives its own answer while no other thread receives,
//     dispatching whatever else it reads on the way and ending the time-outs that fall due: a
//     function run in its turn, for a frame or a time-out, delays its return by as long as it
//     runs. Other blocking callers wait for their answer or for their turn to receive.
//   - A background thread receives when no blocking call does: for response functions,
//     notifications and time-outs. It stays off the transport for a few milliseconds after a
//     blocking call, so that back-to-back calls receive their own answers.
//   - Response functions run on the receiving thread, which may make blocking calls of its own
//     from them; a slow one delays later frames. Notification functions (NotificationHandler::call)
//     must only queue: user callbacks run on each client's delivery thread.
//   - Nothing thrown while dispatching leaves the receiving thread, whatever its type: it is
//     printed and the frame dropped. The same holds for a function ended any other way.
//   - A transport of the application's own whose handOverReceiving() returns false keeps its
//     thread (ReceiveTurn's kTransportThread mode): response and notification functions run on
//     it, blocking calls from other threads wait for the answer it delivers, a blocking call made
//     on it (from such a function) is refused at once with a ZDetailedException 2/1
//     (METHOD_FAILED), since no answer could reach it, and disconnect() waits for that thread as
//     the transport's disconnect() does. On that thread (in functions run for an answer or for
//     the loss it saw; time-outs, and calls a sender's loss ended, end on the client's own
//     thread), connect() and disconnect() do not wait for another thread's connect(),
//     disconnect() or destructor, which may be waiting for this thread: connect() then returns
//     false at once; disconnect() closes the transport meanwhile and leaves the state to a
//     connect() in progress.
//     Such a transport may be handed over connected, its thread delivering (ITransportClient.h
//     says what it must allow for that); what it delivered before the constructor installed the
//     client's functions is not the client's.
//
// Notifications: several functions may be registered for one service id (several clients of a
// service); each gets every notification frame of the service. A registration made with
// addNotificationCallback is withdrawn with withdrawNotificationCallback, which returns once the
// function is not running. Frames nobody registered for, and answers nobody waits for, go to the
// bridged-frame function when one is set (a device's link to a sub-device). Notifications a
// client's delivery queue drops (NotificationHandler's bounds) are counted and reported.
//
// Threads: every operation may be called from any thread; the destructor only once no thread of
// the application is inside the client (the functions the client runs may still call the client
// meanwhile: the destructor waits for a receive step in progress, such as the owner's
// processReceive(), to return with the functions it runs), and never from a response or
// notification function of its own: the receiving thread cannot wait for itself (the process
// ends). A generated client, by contrast, may be destroyed there.
// connect() and disconnect() must not be called from a notification function.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/client/FrameHandler.h"
#include "api/client/IRouterClient.h"
#include "api/client/ITransportClient.h"
#include "api/client/ReceiveTurn.h"

namespace Tamrix {
namespace Api {

struct RouterClientOptions {
    uint32_t callbackTimeoutMs = 10000;  // response functions of sendWithCallback
    uint32_t sendTimeoutMs = 10000;      // sends without a time-out of their own
    uint32_t connectTimeoutMs = 5000;    // given to the transport (setTimeoutsMs) with sendTimeoutMs
};

class RouterClient : public IRouterClient {
public:
    // Takes the transport over, connected or not (see Receiving). Connect through connect().
    RouterClient(std::unique_ptr<ITransportClient> transport, uint32_t callbackTimeoutMs);
    RouterClient(std::unique_ptr<ITransportClient> transport, RouterClientOptions const& options);
    // Closes the client for good (see Lifecycle), stops receiving, disconnects and ends every
    // pending call with 2/50.
    ~RouterClient() override;

    RouterClient(RouterClient const&) = delete;
    RouterClient& operator=(RouterClient const&) = delete;

    // False, printing why, for a port beyond 65535 (never narrowed to another port); see
    // Lifecycle for the rest.
    bool connect(std::string const& host, uint32_t port);
    // Closes the connection and ends every pending call with 2/50.
    void disconnect();
    bool isConnected() const { return life == Life::kOpen; }

    // Session id written into header word 1 of every request (0 by default). One beyond the
    // field's 16 bits is not narrowed: the requests made with it end with 2/12 (INVALID_SESSION).
    void setSessionId(uint32_t sessionId);

    void registerBridgedFrameCallback(std::function<void(Frame&)> callback) override;
    void registerNotificationCallback(uint32_t serviceId,
                                      std::function<Error(Frame&)> callback) override;
    uint32_t addNotificationCallback(uint32_t serviceId,
                                     std::function<Error(Frame&)> callback) override;
    void withdrawNotificationCallback(uint32_t serviceId, uint32_t registration) override;
    std::future<Frame> send(std::string const& payload, uint32_t serviceVersion,
                            uint32_t functionUid, uint32_t deviceId,
                            RouterClientSendOptions const& options) override;
    Error sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                           uint32_t functionUid, uint32_t deviceId,
                           std::function<void(Frame const&)> callback) override;
    Error sendBridgedFrame(Frame const& frame) override;
    bool exchange(std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
                  uint32_t deviceId, RouterClientSendOptions const& options, Frame& answer,
                  std::function<void(Frame const&)> const& onAnswer) override;
    Error sendWithTimeout(std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
                          uint32_t deviceId, uint32_t timeoutMs,
                          std::function<void(Frame const&)> callback) override;
    // Counts the connections connect() made; a new one counts before its first frame is
    // delivered.
    uint64_t connectionNumber() const override { return connections.load(); }
    // Counts the CloseSession answers without error (service 1, function 2) per device id, as
    // each is delivered, before anything waiting on it learns of it, and those answered 2/50 (a
    // sub-device that did not answer in time may have closed it all the same); not those handed
    // to the bridged-frame function (a sub-device's clients' sessions are not this client's).
    uint64_t sessionClosings(uint32_t deviceId) const override;
    // This thread receives for the client: the background thread, the holder of the receive
    // turn (the owner in processReceive(), a blocking caller receiving), or the transport's own
    // thread delivering.
    bool receivesHere() const override;
    // On the background thread or the holder of the receive turn, receives on until `done`
    // holds (for a waiting response function's sake, such as a client's destructor waiting for
    // its notification function); with a transport its owner polls, on any thread, receiving
    // while no other thread does (as a blocking call). False elsewhere, on a transport's own
    // thread included.
    bool receiveUntil(std::atomic<bool> const& done) override;

    // Blocking call: throws ZDetailedException 2/131 "Request timed out" when no answer comes
    // within options.timeoutMs, or what the answer or the failure carries.
    Frame call(std::string const& payload, uint32_t functionUid,
               RouterClientSendOptions const& options, uint32_t deviceId = 0);

    // One receive step of at most waitUs (beyond the clock's range, as LONG_MAX: an hour at
    // most), for the owner of a transport built without receive thread; also ends the calls
    // whose time-out passed. While a blocking call receives its
    // answer, it first waits for that call to let go: 0 when it did not within waitUs, otherwise
    // the transport's step result for the time left.
    int32_t processReceive(long waitUs);

    // Notifications that a client's delivery queue had to drop so far.
    uint64_t droppedNotifications() const { return notificationsDropped.load(); }

    ITransportClient& transport() { return *transportClient; }

private:
    using Clock = std::chrono::steady_clock;
    // A request out (whole, or begun with its rest following: it cannot be taken back), not sent
    // at all by its start bound, or failed.
    enum class Sent { kOut, kNotSent, kFailed };
    // A send waits for its turn and its first byte until startBy, for the rest until finishBy.
    struct Bounds {
        Clock::time_point startBy;
        Clock::time_point finishBy;
    };
    // See Lifecycle; kEnded is closed for good, kAny only a `from` of enter().
    enum class Life { kClosed, kOpen, kReplacing, kEnded, kAny };
    struct NotificationTarget;
    using Targets = std::vector<std::shared_ptr<NotificationTarget>>;

    // Builds the request frame in the transport's buffer and sends it within the bounds; a value
    // that does not fit its header field fails (see Requests) before anything is sent.
    Sent sendRequest(std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
                     uint32_t deviceId, uint32_t messageId, Bounds const& bounds, Error& failure);
    // Writes `size` bytes with `write` into the transport's buffer and sends them.
    template <typename Write>
    Sent transmit(size_t size, Write const& write, Bounds const& bounds, Error& failure);
    // A call ending with its response function after timeoutMs; its send starts within
    // sendTimeoutMs (at most timeoutMs).
    Error registerCallback(std::string const& payload, uint32_t serviceVersion,
                           uint32_t functionUid, uint32_t deviceId, uint32_t timeoutMs,
                           uint32_t sendTimeoutMs, std::function<void(Frame const&)> callback);

    // Delivers a received frame, noting this thread as the one delivering for this client.
    void dispatch(char const* data, uint32_t length);
    // This thread is the own receive thread of a transport that kept it, delivering for us.
    bool onTransportThread() const;
    void deliverNotification(Frame& frame);
    // Counts the answer when it tells that a session of ours closed (see sessionClosings).
    void noteSessionClosing(Frame const& frame);
    // Replaces the transport's connection once no send is in progress (before the deadline).
    // False without it once a closing followed closingsBefore (see `closings`).
    bool reconnect(std::string const& host, uint32_t port, Clock::time_point deadline,
                   uint64_t closingsBefore);
    // Moves the lifecycle to `next` (only from `from`, unless kAny) and wakes every wait on it;
    // never out of kEnded. False when it did not move.
    bool enter(Life next, Life from = Life::kAny);
    // Takes the transport for one send: waits until no other send holds it, before the
    // deadline, and gives up (kFailed) once the client is not open.
    Sent beginTransmit(Clock::time_point deadline);
    void endTransmit();
    // The failure of a send the transport refused with `what`.
    Sent refused(char const* what, Error& failure) const;
    // Counts a closing, which every connect() in progress gives up for, and cuts the
    // transport's connect() in progress short until the connect() or disconnect() holding the
    // lifecycle lock lets go; `lifecycle` (of lifecycleMutex) then holds it.
    void cutUntilHeld(std::unique_lock<std::timed_mutex>& lifecycle);
    void connectionLost();
    void abandonPending(FrameHandler::Functions functions = FrameHandler::Functions::kHere);
    // Ends every ended call still waiting for its function, here, until none is left.
    void endLeftovers();
    Error disconnectedError() const;

    std::unique_ptr<ITransportClient> transportClient;
    FrameHandler frameHandler;
    RouterClientOptions settings;

    std::atomic<uint32_t> sessionId{0};
    // Held by connect() and disconnect() while they use the transport and set the connection
    // state: one at a time, so that the state follows the last of them. Timed: connect() is
    // bounded.
    std::timed_mutex lifecycleMutex;
    // disconnect() and the destructor made from another thread than a transport's own: a
    // connect() that sees it change since its call began returns false at its next step and
    // leaves the state to the closing.
    std::atomic<uint64_t> closings{0};
    // Guards `life` and `transmitting`; lifeChanged tells of every change of either.
    std::mutex lifeMutex;
    std::condition_variable lifeChanged;
    std::atomic<Life> life{Life::kClosed};
    // A send, or connect() replacing the connection, holds the transport's transmit buffer.
    bool transmitting = false;
    std::atomic<bool> everConnected{false};
    std::atomic<uint64_t> connections{0};
    // CloseSession answers without error, by device id (the header's 8 bits).
    std::array<std::atomic<uint64_t>, 256> closedSessions{};

    std::mutex callbacksMutex;
    std::unordered_map<uint32_t, std::shared_ptr<Targets const>> notificationTargets;
    uint32_t lastRegistration = 0;
    std::function<void(Frame&)> bridgedFrameCallback;
    std::atomic<uint64_t> notificationsDropped{0};

    ReceiveTurn turn;  // declared last: its background thread uses the members above
};

}  // namespace Api
}  // namespace Tamrix
