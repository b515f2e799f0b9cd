// Tamrix::Api::NotificationHandler routes notification frames to the callbacks an application
// subscribed, keyed by device id and notification id: a frame's key is its device id (header
// word 0; a bridged sub-device's id, 0 for the device itself) times 65536 plus its message id
// (the low 16 bits of the subscription id). Each device counts its subscriptions apart, so only
// the device id tells two devices' subscriptions of one identifier apart.
//
// Each generated client owns one handler and registers its call() with the router client for its
// service id. A subscription stores a CallbackFunction<T> (T: the topic's notification message)
// under the key of the device and of the id the device returned (addSubscription), and only its
// own callback objects go when it ends (takeSubscription): a later subscription whose id has the
// same low 16 bits keeps its own. The handler holds the subscriptions of one connection of the
// router client (numbered as IRouterClient::connectionNumber counts them): the first call(),
// addSubscription() or takeSubscription() that names a newer connection releases every callback
// object installed before, and one that names an older connection (an ended one) dispatches,
// installs and takes nothing. Sessions closed on a connection end their subscriptions as well
// (counted per device by IRouterClient::sessionClosings): the first of those calls that names a
// device with more closed sessions than the handler saw releases that device's callback
// objects, and one that names fewer acts on nothing. For each notification, every callback
// object of its key
// parses the payload into T on the calling (receiving) thread and queues a run of the user's
// function with its own copy of the message for the handler's delivery thread. That one thread,
// started with the first delivery, runs the user functions one at a time in arrival order, never
// on the receiving thread; a user function may make blocking calls. Once followConnections()
// told it where to read the router client's current connection, a run waiting when its
// connection ended does not begin (it is dropped as its turn comes); likewise, once
// followSessions() did, a run waiting when its device's session closed. Every run calls the one
// function the application gave (never a copy of it), so state it keeps carries from run to run.
// An exception a user function throws is printed to stderr and ends only that run.
//
// Dropping callback objects (clearIdKeyCallbacks, clearAll, takeSubscription, a newer connection)
// drops their waiting runs with them:
// once the drop returns, no run of theirs begins. A run already in progress on the delivery
// thread may still finish; the drop does not wait for it, so a user function may drop its own.
//
// Bounds: at most deliveryLimit() runs wait (default kDefaultDeliveryLimit), holding at most
// deliveryByteLimit() bytes of notification messages (default kDefaultDeliveryBytes; one run of
// any size is taken when none waits). A run beyond either bound is dropped: call() returns 2/20
// (NO_MORE_STORAGE_SPACE) for its notification, droppedNotifications() counts it, and the runs
// already queued are kept.
//
// Destruction drops what still waits and waits for a user function that is running (unless it
// is the delivery thread itself that destroys the handler). stopDelivery() does the same without
// the wait, for a caller that waits its own way.
//
// Threads: call() runs on the router client's receiving thread; subscriptions and the clear
// operations on application threads (or on the delivery thread). callbacksMutex guards the table;
// call() holds it while the callback objects parse and queue (they never touch the table).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "schemas/Error.pb.h"
#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {

// A queue of user functions and the one thread that runs them in order (see above).
class NotificationDelivery {
public:
    static constexpr size_t kDefaultLimit = 16384;
    static constexpr size_t kDefaultByteLimit = 4u << 20;
    // Nothing in particular: the connection or session count of whatever comes.
    static constexpr uint64_t kAny = UINT64_MAX;

    // Where a notification was received, or a subscription confirmed: the device (a frame's
    // device id), the router client's connection (IRouterClient::connectionNumber) and how many
    // sessions of that device had closed by then (IRouterClient::sessionClosings).
    struct Origin {
        uint32_t deviceId = 0;
        uint64_t connection = kAny;
        uint64_t sessionClosings = kAny;
    };

    explicit NotificationDelivery(size_t limit = kDefaultLimit,
                                  size_t byteLimit = kDefaultByteLimit);
    ~NotificationDelivery();

    NotificationDelivery(NotificationDelivery const&) = delete;
    NotificationDelivery& operator=(NotificationDelivery const&) = delete;

    // Takes no task any more and drops those waiting (the destructor then only joins). Returns
    // what holds once no task runs any more: at once when none runs (or when called from the
    // delivery thread's own task, which cannot wait for itself), otherwise once the task in
    // progress returned; it lives as long as this object.
    std::atomic<bool> const& stop();
    // Queues the task of `owner`, which holds `bytes` of memory until it runs. False (and the
    // task dropped) when `limit` tasks already wait, or when tasks wait and the waiting bytes
    // would exceed `byteLimit`. The task belongs to the origin set by setPosting().
    bool post(std::function<void()> task, size_t bytes, void const* owner = nullptr);
    // The origin of the tasks posted from now on (kAny: none in particular).
    void setPosting(uint64_t connection) { setPosting(Origin{0, connection, kAny}); }
    void setPosting(Origin const& origin);
    // Reads the current connection as each task begins: a task of another connection is
    // dropped instead of run. Empty (the default): every task runs.
    void followConnections(std::function<uint64_t()> current);
    // Reads the closed sessions of a task's device as it begins: a task posted before another
    // closing of its device is dropped instead of run. Empty (the default): every task runs.
    void followSessions(std::function<uint64_t(uint32_t deviceId)> closings);
    // Takes the waiting tasks of the owners out of the queue (no owners given: every task) and
    // returns them, for the caller to release outside its locks: once this returns, none of
    // them begins. A task already taken by the delivery thread runs on.
    std::vector<std::function<void()>> withdraw(std::vector<void const*> const& owners);
    void setLimit(size_t limit);
    size_t limit();
    void setByteLimit(size_t byteLimit);
    size_t byteLimit();

private:
    struct Task;
    struct State;
    static void Run(std::shared_ptr<State> state);

    std::shared_ptr<State> state;  // shared with the thread, which may outlive this object
    std::thread thread;
};

class AbstractCallbackFunction {
public:
    virtual ~AbstractCallbackFunction() = default;
    // Parses the frame's payload and starts the user's function; the result reports a payload
    // that does not parse (code 2/13).
    virtual Error call(Frame& frame) = 0;
};

template <typename T>
class CallbackFunction : public AbstractCallbackFunction {
public:
    // `delivery` runs the user's function; it outlives this object. The queued runs share the
    // function with this object (their owner, for NotificationDelivery::withdraw).
    CallbackFunction(std::function<void(T)> callback, NotificationDelivery& delivery)
        : function(std::make_shared<std::function<void(T)>>(std::move(callback))),
          delivery(delivery) {}

    Error call(Frame& frame) override;

private:
    std::shared_ptr<std::function<void(T)>> const function;
    NotificationDelivery& delivery;
};

class NotificationHandler {
public:
    static constexpr size_t kDefaultDeliveryLimit = NotificationDelivery::kDefaultLimit;
    static constexpr size_t kDefaultDeliveryBytes = NotificationDelivery::kDefaultByteLimit;

    NotificationHandler();
    ~NotificationHandler();

    NotificationHandler(NotificationHandler const&) = delete;
    NotificationHandler& operator=(NotificationHandler const&) = delete;

    // The connection of the call made without one: the one the handler saw last.
    static constexpr uint64_t kSameConnection = NotificationDelivery::kAny;
    // The closed sessions of the call made without a count: those the handler saw last.
    static constexpr uint64_t kSameSessions = NotificationDelivery::kAny;
    using Origin = NotificationDelivery::Origin;

    // Callback objects taken out of the table with their waiting runs: none of those runs
    // begins any more, and destroying this releases them (their functions' destructors are the
    // user's code, run on the thread that lets this go).
    struct Released {
        std::vector<std::shared_ptr<AbstractCallbackFunction>> objects;
        std::vector<std::function<void()>> runs;
    };

    // Where to read the current connection (IRouterClient::connectionNumber), as each run begins.
    void followConnections(std::function<uint64_t()> current) {
        delivery.followConnections(std::move(current));
    }
    // Where to read a device's closed sessions (IRouterClient::sessionClosings), as each run
    // begins.
    void followSessions(std::function<uint64_t(uint32_t deviceId)> closings) {
        delivery.followSessions(std::move(closings));
    }

    // Dispatches one notification frame received on `connection` when its device had closed
    // `sessionClosings` sessions. Code 0 when its key has callback objects (their own results
    // are discarded), 2/20 when the delivery queue was full, 2/11
    // (UNREGISTERED_NOTIFICATION_RECEIVED) when it has none.
    Error call(Frame& frame, uint64_t connection = kSameConnection,
               uint64_t sessionClosings = kSameSessions);

    // Appends a callback object for T under the notification id, which names device id * 65536
    // + message id (an id below 65536: the device itself); subscription order is kept.
    template <typename T>
    void addCallback(uint32_t notificationId, std::function<void(T)> callback) {
        install(notificationId, notificationId, Origin{},
                std::make_shared<CallbackFunction<T>>(std::move(callback), delivery), false);
    }
    // The callback object of the subscription `identifier` (the device's 32-bit id) that the
    // device confirmed at `origin`, appended under the key of the origin's device and the id's
    // low 16 bits. A device gives an identifier only once among its live subscriptions, and a key
    // only once the subscriptions ending (markEnding) under it ended: the objects of an earlier
    // subscription of the same identifier on that device (one that restarted behind its main
    // device), and those of an ending one of the key, go (released before this returns).
    template <typename T>
    void addSubscription(uint32_t identifier, Origin const& origin,
                         std::function<void(T)> callback) {
        install(Key(origin.deviceId, identifier), identifier, origin,
                std::make_shared<CallbackFunction<T>>(std::move(callback), delivery), true);
    }
    // The same for the device itself (device id 0), confirmed on `connection`.
    template <typename T>
    void addSubscription(uint32_t identifier, uint64_t connection,
                         std::function<void(T)> callback) {
        addSubscription(identifier, Origin{0, connection, kSameSessions}, std::move(callback));
    }
    // Takes out the callback objects that addSubscription installed for the identifier of the
    // origin's device (the others of its key stay), for the caller to release.
    Released takeSubscription(uint32_t identifier, Origin const& origin);
    Released takeSubscription(uint32_t identifier, uint64_t connection) {
        return takeSubscription(identifier, Origin{0, connection, kSameSessions});
    }
    // The subscription `identifier` of the origin's device may have ended without the device
    // saying so (its Unsubscribe went unanswered): its objects stay and run on, until the device
    // confirms another subscription under their key, which it does only once this one ended.
    Released markEnding(uint32_t identifier, Origin const& origin);

    // Removes the entry of the notification id (as addCallback names it) and releases its
    // callback objects, their waiting runs included; an absent id changes nothing.
    void clearIdKeyCallbacks(uint32_t notificationId);
    // Removes every entry, and every waiting run.
    void clearAll();

    // Removes every entry and stops the delivery thread (NotificationDelivery::stop): the flag
    // holds once a user function still running has returned. For a destructor that must not
    // block the thread that function may need (ClientCall::WithdrawDispatcher).
    std::atomic<bool> const& stopDelivery() {
        clearAll();
        return delivery.stop();
    }

    // How many deliveries, and how many bytes of messages, may wait; how many notifications
    // were dropped at these bounds.
    void setDeliveryLimit(size_t limit) { delivery.setLimit(limit); }
    size_t deliveryLimit() { return delivery.limit(); }
    void setDeliveryByteLimit(size_t bytes) { delivery.setByteLimit(bytes); }
    size_t deliveryByteLimit() { return delivery.byteLimit(); }
    size_t droppedNotifications() const { return dropped.load(); }

private:
    struct Installed {
        uint32_t identifier;  // the subscription's id (addCallback: the notification id)
        std::shared_ptr<AbstractCallbackFunction> object;
        bool subscription;    // installed by addSubscription
        bool ending = false;  // see markEnding
    };
    using Table = std::unordered_map<uint32_t, std::vector<Installed>>;

    // The table's key of a device's notification id (the low 16 bits of `identifier`).
    static uint32_t Key(uint32_t deviceId, uint32_t identifier) {
        return (deviceId & 0xFF) << 16 | (identifier & 0xFFFF);
    }
    void install(uint32_t key, uint32_t identifier, Origin const& origin,
                 std::shared_ptr<AbstractCallbackFunction> object, bool subscription);
    // The caller holds callbacksMutex for these. Whether the origin's connection and its
    // device's closed sessions are those held (newer ones first release into `out` what the
    // table holds of them); false for an ended connection or session.
    bool current(Origin const& origin, Released& out);
    bool onConnection(uint64_t connection, Released& out);
    bool onSessions(uint32_t deviceId, uint64_t closings, Released& out);
    // Locks the table and, when the origin is current, runs `act` on the entry of the key of the
    // origin's device and the identifier, when there is one; returns what either released.
    Released withSubscription(uint32_t identifier, Origin const& origin,
                              std::function<void(Table::iterator, Released&)> const& act);
    // Takes the objects of the entry that `drop` selects (all when it is empty) into `out`,
    // their waiting runs too; both are released after the lock.
    void take(Table::iterator entry, std::function<bool(Installed const&)> const& drop,
              Released& out);

    Table callbacks;
    uint64_t heldConnection = 0;  // the connection whose subscriptions the table holds
    // Per device id: the closed sessions after which the table's subscriptions were confirmed.
    std::unordered_map<uint32_t, uint64_t> heldClosings;
    std::mutex callbacksMutex;
    std::atomic<size_t> dropped{0};
    NotificationDelivery delivery;  // declared last: destroyed first, after the table is cleared
};

namespace detail {
Error NotificationPayloadError(Frame const& frame);
Error DeliveryQueueFull();
}  // namespace detail

template <typename T>
Error CallbackFunction<T>::call(Frame& frame) {
    T message;
    if (!message.ParseFromString(frame.payload())) return detail::NotificationPayloadError(frame);
    if (*function) {
        // The queued run owns its copy of the message and shares the one function.
        size_t const bytes = message.SpaceUsedLong();
        bool const queued = delivery.post(
            [function = function, message = std::move(message)]() mutable {
                (*function)(std::move(message));
            },
            bytes, this);
        if (!queued) return detail::DeliveryQueueFull();
    }
    return Error();
}

}  // namespace Api
}  // namespace Tamrix
