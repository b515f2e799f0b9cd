/*
 * Carries each notification from the receiving thread to the user's function:
 * NotificationHandler::call finds the callback objects of the frame's key under callbacksMutex,
 * and each object parses the payload and posts a run to NotificationDelivery, whose single thread
 * runs the runs in arrival order. Every call checks its origin (connection number, closed sessions
 * per device) against what the handler holds, releasing older entries when a newer one appears.
 * Objects and their withdrawn runs go into a Released, which is declared before the lock so it is
 * destroyed after the lock is let go. The delivery State is shared with the thread, so a detached
 * thread can finish a task after its owner is gone.
 */
#include "api/client/NotificationHandler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>

#include "api/client/ReportException.h"

namespace Tamrix {
namespace Api {

namespace detail {

// Bits 16 to 27 of service_info are the service id: service_info 0x00030005 gives serviceId 3.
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

// The error returned when post() refuses a run at the count or byte bound.
Error DeliveryQueueFull() {
    Error error;
    error.set_error_code(ERROR_PROTOCOL_CLIENT);
    error.set_sub_error_code(NO_MORE_STORAGE_SPACE);
    error.set_description(
        "notification dropped: the deliveries already waiting fill the queue's bounds");
    return error;
}

}  // namespace detail

// owner is the callback object withdraw() matches on; origin is copied from State::posting when
// the task is posted.
struct NotificationDelivery::Task {
    std::function<void()> run;
    size_t bytes;
    void const* owner;
    Origin origin;
};

// Every field is guarded by mutex except ended, which stop()'s caller reads without it.
struct NotificationDelivery::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Task> queue;
    size_t queuedBytes = 0;
    size_t limit = 0;
    size_t byteLimit = 0;
    Origin posting;  // of the tasks posted now
    std::function<uint64_t()> current;
    std::function<uint64_t(uint32_t)> closings;
    bool stopping = false;
    bool inTask = false;  // the thread runs a task (outside the lock)
    // Once stopping: no task runs any more (none ever ran, the thread was idle or returned).
    std::atomic<bool> ended{false};
};

NotificationDelivery::NotificationDelivery(size_t limit, size_t byteLimit)
    : state(std::make_shared<State>()) {
    state->limit = limit;
    state->byteLimit = byteLimit;
}

NotificationDelivery::~NotificationDelivery() {
    // stop() comes first so the thread, woken, sees stopping and returns instead of taking another
    // task.
    stop();
    if (thread.joinable()) {
        // A user function that destroys its own handler: the thread ends after it returns.
        if (thread.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself (std::thread::join throws), so the thread running this
            // destructor from its own task is detached; its shared State keeps it valid until it
            // returns.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

std::atomic<bool> const& NotificationDelivery::stop() {
    // Declared before the lock so the dropped tasks, and whatever they captured, are destroyed
    // after the mutex is released.
    std::deque<Task> dropped;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
        state->queuedBytes = 0;
        dropped.swap(state->queue);
        // post() starts the thread under this lock and not once stopping: none starts later.
        // On the delivery thread itself, the task in progress is the caller's: nothing to wait for.
        if (!state->inTask || thread.get_id() == std::this_thread::get_id()) state->ended = true;
    }
    state->changed.notify_all();
    return state->ended;
}

bool NotificationDelivery::post(std::function<void()> task, size_t bytes, void const* owner) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping || state->queue.size() >= state->limit) return false;
        // The byte bound applies only when runs already wait: with an empty queue a 6 MiB run is
        // taken despite a 4 MiB limit, but with 1 KiB waiting a 4 MiB run (1 KiB + 4 MiB > 4 MiB)
        // is refused.
        if (!state->queue.empty() && state->queuedBytes + bytes > state->byteLimit) return false;
        state->queue.push_back({std::move(task), bytes, owner, state->posting});
        state->queuedBytes += bytes;
        // The thread starts lazily with the first accepted task, under the lock, so it never
        // starts after stop().
        if (!thread.joinable()) thread = std::thread(&NotificationDelivery::Run, state);
    }
    state->changed.notify_one();
    return true;
}

std::vector<std::function<void()>> NotificationDelivery::withdraw(
    std::vector<void const*> const& owners) {
    std::vector<std::function<void()>> withdrawn;
    std::lock_guard<std::mutex> lock(state->mutex);
    // The delivery thread takes a task under this lock: what is left here has not begun.
    auto const kept =
        std::stable_partition(state->queue.begin(), state->queue.end(), [&](Task const& task) {
            // The predicate is true for tasks kept; with no owners it is false for every task, so
            // all are withdrawn. stable_partition keeps the survivors in arrival order.
            return !owners.empty() &&
                   std::find(owners.begin(), owners.end(), task.owner) == owners.end();
        });
    for (auto it = kept; it != state->queue.end(); ++it) {
        // Keeps queuedBytes equal to the bytes of the tasks still waiting.
        state->queuedBytes -= it->bytes;
        withdrawn.push_back(std::move(it->run));
    }
    state->queue.erase(kept, state->queue.end());
    return withdrawn;
}

void NotificationDelivery::setPosting(Origin const& origin) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->posting = origin;
}

void NotificationDelivery::followConnections(std::function<uint64_t()> current) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->current = std::move(current);
}

void NotificationDelivery::followSessions(std::function<uint64_t(uint32_t)> closings) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->closings = std::move(closings);
}

void NotificationDelivery::setLimit(size_t limit) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->limit = limit;
}

size_t NotificationDelivery::limit() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->limit;
}

void NotificationDelivery::setByteLimit(size_t byteLimit) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->byteLimit = byteLimit;
}

size_t NotificationDelivery::byteLimit() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->byteLimit;
}

void NotificationDelivery::Run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        // stopping wins over a non-empty queue, so no task begins after stop().
        if (state->stopping) {
            state->ended = true;
            return;
        }
        std::function<void()> task = std::move(state->queue.front().run);
        state->queuedBytes -= state->queue.front().bytes;
        Origin const origin = state->queue.front().origin;
        state->queue.pop_front();
        // Received on a connection that ended since, or before its device's session closed:
        // its subscriptions ended with it.
        bool const ended =
            (origin.connection != kAny && state->current &&
             state->current() != origin.connection) ||
            (origin.sessionClosings != kAny && state->closings &&
             state->closings(origin.deviceId) != origin.sessionClosings);
        // Set before unlocking so a concurrent stop() leaves ended for this thread to set after
        // the task.
        state->inTask = true;
        lock.unlock();
        try {
            if (!ended) task();
        } catch (...) {
            // Reported; the delivery thread goes on with the next one.
            ReportCurrentException("notification callback threw");
        }
        // Destroys the captured message and shared function before the mutex is taken again.
        task = nullptr;  // what the run captured is released outside the lock
        lock.lock();
        state->inTask = false;
    }
}

NotificationHandler::NotificationHandler() : delivery(kDefaultDeliveryLimit) {}

NotificationHandler::~NotificationHandler() {
    // Releases every object and withdraws its runs; then the delivery member, destroyed next,
    // stops and joins the thread.
    clearAll();
}

Error NotificationHandler::call(Frame& frame, uint64_t frameConnection,
                                uint64_t sessionClosings) {
    Error result;
    // Bits 16 to 23 of frame_info are the device id: frame_info 0x00020000 and message_info 7 give
    // device 2 and key 0x20007.
    uint32_t const deviceId = (frame.header().frame_info() >> 16) & 0xFF;
    uint32_t const key = Key(deviceId, frame.header().message_info());
    Origin const origin{deviceId, frameConnection, sessionClosings};
    Released released;  // an ended connection's or session's objects, released after the lock
    std::lock_guard<std::mutex> lock(callbacksMutex);
    auto found = callbacks.end();
    // For an ended connection or session, found stays at end and the frame is reported as
    // unregistered.
    if (current(origin, released)) found = callbacks.find(key);
    // Under callbacksMutex, like every post: the runs queued below belong to this origin.
    delivery.setPosting(origin);
    if (found == callbacks.end()) {
        result.set_error_code(ERROR_PROTOCOL_CLIENT);
        result.set_sub_error_code(UNREGISTERED_NOTIFICATION_RECEIVED);
        uint32_t const messageId = key & 0xFFFF;
        result.set_description(
            "Unregistered notification has been received. id: " + std::to_string(messageId) +
            (deviceId == 0 ? "" : " (device id " + std::to_string(deviceId) + ")"));
        return result;
    }
    for (auto const& installed : found->second) {
        // Parse errors are discarded; only a refused post is kept, the last one winning, and
        // dropped grows once per refused object.
        Error const outcome = installed.object->call(frame);
        if (outcome.sub_error_code() == NO_MORE_STORAGE_SPACE) {
            ++dropped;
            result = outcome;
        }
    }
    return result;
}

void NotificationHandler::install(uint32_t key, uint32_t identifier, Origin const& origin,
                                  std::shared_ptr<AbstractCallbackFunction> object,
                                  bool subscription) {
    Released released;
    std::lock_guard<std::mutex> lock(callbacksMutex);
    if (!current(origin, released)) {
        // Never installed: the object is destroyed with released after the lock is let go.
        released.objects.push_back(std::move(object));  // confirmed on an ended connection
        return;
    }
    auto found = callbacks.find(key);
    // Before appending, the key's subscriptions of the same identifier or marked ending are taken
    // out.
    if (subscription && found != callbacks.end()) {
        // What this confirmation proves ended: see addSubscription.
        take(
            found,
            [&](Installed const& installed) {
                return installed.subscription &&
                       (installed.identifier == identifier || installed.ending);
            },
            released);
    }
    callbacks[key].push_back({identifier, std::move(object), subscription});
}

NotificationHandler::Released NotificationHandler::markEnding(uint32_t identifier,
                                                              Origin const& origin) {
    // Only flags the objects; nothing is released here but what current() released for a newer
    // origin.
    return withSubscription(identifier, origin, [&](Table::iterator entry, Released&) {
        for (Installed& installed : entry->second) {
            if (installed.subscription && installed.identifier == identifier) {
                installed.ending = true;
            }
        }
    });
}

NotificationHandler::Released NotificationHandler::takeSubscription(uint32_t identifier,
                                                                    Origin const& origin) {
    return withSubscription(identifier, origin, [&](Table::iterator entry, Released& out) {
        take(
            entry, [&](Installed const& installed) { return installed.identifier == identifier; },
            out);
    });
}

NotificationHandler::Released NotificationHandler::withSubscription(
    uint32_t identifier, Origin const& origin,
    std::function<void(Table::iterator, Released&)> const& act) {
    Released released;
    std::lock_guard<std::mutex> lock(callbacksMutex);
    if (current(origin, released)) {
        auto found = callbacks.find(Key(origin.deviceId, identifier));
        if (found != callbacks.end()) act(found, released);
    }
    return released;
}

void NotificationHandler::clearIdKeyCallbacks(uint32_t notificationId) {
    Released released;
    std::lock_guard<std::mutex> lock(callbacksMutex);
    auto found = callbacks.find(notificationId);
    // The notification id is used as the key as given, without Key's masking.
    if (found != callbacks.end()) take(found, {}, released);
}

void NotificationHandler::clearAll() {
    Released released;
    std::lock_guard<std::mutex> lock(callbacksMutex);
    while (!callbacks.empty()) take(callbacks.begin(), {}, released);
}

bool NotificationHandler::current(Origin const& origin, Released& out) {
    return onConnection(origin.connection, out) &&
           onSessions(origin.deviceId, origin.sessionClosings, out);
}

bool NotificationHandler::onSessions(uint32_t deviceId, uint64_t closings, Released& out) {
    if (closings == kSameSessions) return true;
    // operator[] starts a device at 0 closings. Example: held 2 and closings 3 take the device's
    // entries and hold 3; closings 1 return false.
    uint64_t& held = heldClosings[deviceId & 0xFF];
    if (closings == held) return true;
    if (closings < held) return false;
    // A session of the device closed: what it confirmed before has ended with it.
    for (auto entry = callbacks.begin(); entry != callbacks.end();) {
        // next is taken first because take() may erase entry, which invalidates only entry itself.
        auto const next = std::next(entry);
        // The key's upper bits are the device id, placed there by Key.
        if ((entry->first >> 16) == (deviceId & 0xFF)) take(entry, {}, out);
        entry = next;
    }
    held = closings;
    return true;
}

bool NotificationHandler::onConnection(uint64_t named, Released& out) {
    // heldConnection starts at 0, so a call naming connection 0 is current.
    if (named == kSameConnection || named == heldConnection) return true;
    if (named < heldConnection) return false;
    // A new connection: what the device confirmed on the ones before has ended with them.
    while (!callbacks.empty()) take(callbacks.begin(), {}, out);
    heldConnection = named;
    return true;
}

void NotificationHandler::take(Table::iterator entry,
                               std::function<bool(Installed const&)> const& drop, Released& out) {
    std::vector<Installed>& list = entry->second;
    auto const kept = std::stable_partition(list.begin(), list.end(),
                                            [&](Installed const& i) { return drop && !drop(i); });
    std::vector<void const*> owners;
    for (auto it = kept; it != list.end(); ++it) {
        owners.push_back(it->object.get());
        out.objects.push_back(std::move(it->object));
    }
    list.erase(kept, list.end());
    // Erasing invalidates entry, so callers looping over the table take the next iterator before
    // calling this.
    if (list.empty()) callbacks.erase(entry);
    if (owners.empty()) return;  // withdraw() without owners would take every run
    // Under the table's lock: call() queues no further run of these objects meanwhile.
    for (auto& run : delivery.withdraw(owners)) out.runs.push_back(std::move(run));
}

}  // namespace Api
}  // namespace Tamrix
