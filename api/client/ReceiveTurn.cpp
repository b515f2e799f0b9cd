#include "api/client/ReceiveTurn.h"

#include <algorithm>

#include "api/client/ReportException.h"
#include "zaos/net/ZoWait.h"

namespace Tamrix {
namespace Api {

namespace {

using Clock = ReceiveTurn::Clock;

// How long the background thread leaves the transport to blocking callers after one of them
// received its answer: back-to-back calls then receive their own answers.
constexpr auto kLinger = std::chrono::milliseconds(2);
// Longest wait of one background receive step.
constexpr auto kIdleStep = std::chrono::milliseconds(500);
constexpr int64_t kLongestStepUs = 3600LL * 1000000;

// `now` plus waitUs microseconds (none when negative); a wait beyond what the clock can hold
// lasts for ever (Clock::time_point::max()).
Clock::time_point After(Clock::time_point now, long waitUs) {
    auto const wait = std::chrono::microseconds(std::max(waitUs, 0L));
    auto const room =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
    return wait < room ? now + wait : Clock::time_point::max();
}

// Whether `due` has passed; the clock is read only when something can be due.
bool Expired(Clock::time_point due) {
    return due != Clock::time_point::max() && Clock::now() >= due;
}

}  // namespace

ReceiveTurn::ReceiveTurn(ITransportClient& transport, FrameHandler& requests)
    : transport(transport), requests(requests) {
    if (!transport.receivesOnOwnThread()) {
        receiving = Mode::kOwner;
    } else if (transport.handOverReceiving()) {
        receiving = Mode::kBackground;
    } else {
        receiving = Mode::kTransportThread;
    }
    if (receiving != Mode::kOwner) {
        std::lock_guard<std::mutex> lock(mutex);
        background = std::thread(&ReceiveTurn::backgroundLoop, this);
        backgroundId = background.get_id();
    }
}

bool ReceiveTurn::receivesHere() const {
    std::thread::id const self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex);
    return holder == self || backgroundId == self;
}

ReceiveTurn::~ReceiveTurn() {
    stop();
}

void ReceiveTurn::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    backgroundWake.notify_all();
    transport.interruptReceive();
    if (background.joinable()) background.join();
    // Another thread's receive step (the owner's poll, a blocking caller's turn) ends too, and
    // with it the functions it runs, which may still be inside the client.
    std::unique_lock<std::mutex> lock(mutex);
    holderLeft.wait(lock, [&] { return noOtherHolder(); });
}

void ReceiveTurn::setOpen(bool isOpen) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = isOpen;
    }
    if (isOpen) backgroundWake.notify_all();
}

bool ReceiveTurn::pause(Clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++pauses;
        transport.interruptReceive();
        if (holderLeft.wait_until(lock, deadline, [&] { return noOtherHolder(); })) {
            return true;
        }
    }
    resume();
    return false;
}

void ReceiveTurn::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--pauses > 0) return;  // another pause() still holds receiving off
        backgroundIdle = Clock::now();
        if (!waiters.empty()) waiters.front()->wake.notify_one();  // the turn passes on
    }
    holderLeft.notify_all();  // an owner waiting in poll()
    backgroundWake.notify_all();
}

bool ReceiveTurn::canHold() const {
    // The holder receives on for the functions it runs until they return, also while a pause()
    // waits for it: that pause cannot take effect before.
    return receiving != Mode::kTransportThread &&
           (holder == std::this_thread::get_id() || (pauses == 0 && holder == std::thread::id()));
}

bool ReceiveTurn::noOtherHolder() const {
    return holder == std::thread::id() || holder == std::this_thread::get_id();
}

bool ReceiveTurn::await(std::atomic<bool> const& done, Clock::time_point deadline) {
    if (done.load(std::memory_order_acquire)) return true;
    Waiter self{&done, {}};
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (done.load(std::memory_order_acquire)) {
            // A turn handed to this caller passes on: to the next caller or the background.
            if (holder == std::thread::id()) passTurn();
            return true;
        }
        if (canHold()) {
            std::thread::id const previous = holder;
            holder = std::this_thread::get_id();
            bool const nested = previous == holder;
            lock.unlock();
            receiveUntil(done, deadline, nested);
            lock.lock();
            release(previous);
            if (done.load() || Clock::now() >= deadline) return done.load();
            continue;  // stepped aside for a reconnection: wait like the others
        }
        if (Clock::now() >= deadline) {
            if (holder == std::thread::id()) passTurn();
            return false;
        }
        // Listed before `done` is looked at again: the delivering thread, which sets it and then
        // looks for waiters, cannot miss this one.
        waiters.push_back(&self);
        ++waiterCount;
        if (!done.load()) {
            if (deadline == Clock::time_point::max()) {
                self.wake.wait(lock);
            } else {
                self.wake.wait_until(lock, deadline);
            }
        }
        waiters.erase(std::find(waiters.begin(), waiters.end(), &self));
        --waiterCount;
    }
}

void ReceiveTurn::receiveUntil(std::atomic<bool> const& done, Clock::time_point deadline,
                               bool nested) {
    while (!done.load(std::memory_order_acquire) && (nested || pauses == 0)) {
        auto const now = Clock::now();
        if (now >= deadline) break;
        auto const due = requests.nextExpiry();
        int32_t const result = step(std::min(deadline, due), now);
        if (Expired(due)) expire();
        // Not connected: whatever ends the wait comes from another thread.
        if (result < 0 && !done.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void ReceiveTurn::release(std::thread::id previous) {
    holder = previous;
    if (previous == std::thread::id()) passTurn();  // else a nested call: the outer one receives on
}

void ReceiveTurn::passTurn() {
    holderLeft.notify_all();
    if (!waiters.empty()) {  // a blocking caller takes over, or passes the turn on in its turn
        waiters.front()->wake.notify_one();
        return;
    }
    if (receiving != Mode::kBackground) return;
    // The background thread takes over: at once when requests wait for it, else after a while.
    auto const now = Clock::now();
    backgroundIdle = requests.hasPending() ? now : now + kLinger;
    if (backgroundWaitsUntil > backgroundIdle) backgroundWake.notify_one();
}

int32_t ReceiveTurn::step(Clock::time_point until, Clock::time_point now) {
    if (!open) return ITransportClient::kNotRunning;
    holderWaitEnd = until.time_since_epoch().count();
    return transport.processReceive(
        static_cast<long>(ZoMicrosecondsUntil(until, kLongestStepUs, now)));
}

void ReceiveTurn::expire() {
    try {
        requests.expireCallbacks();
    } catch (...) {
        ReportCurrentException("A response function failed");
    }
}

void ReceiveTurn::answered(std::atomic<bool> const& done) {
    callerAnswered = true;
    if (waiterCount == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (Waiter* waiter : waiters) {
        if (waiter->done == &done) waiter->wake.notify_one();
    }
}

void ReceiveTurn::wakeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Waiter* waiter : waiters) waiter->wake.notify_one();
    }
    transport.interruptReceive();  // a receiving caller looks at its answer again
}

void ReceiveTurn::expectBy(Clock::time_point due) {
    // The common case of many requests in flight: the background thread is receiving and looks
    // at the time-outs before this one is due.
    if (backgroundInStep && due.time_since_epoch().count() >= holderWaitEnd) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (holder == std::thread::id() || receiving == Mode::kTransportThread) {
        backgroundIdle = std::min(backgroundIdle, Clock::now());
        if (backgroundWaitsUntil > due || backgroundWaitsUntil > backgroundIdle) {
            backgroundWake.notify_one();
        }
    } else if (due.time_since_epoch().count() < holderWaitEnd.load()) {
        transport.interruptReceive();  // the receiving thread looks at the time-outs
    }
}

int32_t ReceiveTurn::poll(long waitUs) {
    auto const until = After(Clock::now(), waitUs);
    std::unique_lock<std::mutex> lock(mutex);
    // Another thread receives: the owner waits for the turn instead of polling again at once.
    if (until == Clock::time_point::max()) {
        holderLeft.wait(lock, [&] { return canHold(); });
    } else if (!holderLeft.wait_until(lock, until, [&] { return canHold(); })) {
        return 0;
    }
    std::thread::id const previous = holder;
    holder = std::this_thread::get_id();
    lock.unlock();
    auto const due = requests.nextExpiry();
    int32_t const result = step(std::min(until, due), Clock::now());
    if (Expired(due)) expire();
    lock.lock();
    release(previous);
    return result;
}

void ReceiveTurn::backgroundLoop() {
    std::thread::id const self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        auto const now = Clock::now();
        bool const mayReceive =
            receiving == Mode::kBackground && pauses == 0 && open && holder == std::thread::id();
        if (mayReceive && now >= backgroundIdle) {
            holder = self;
            lock.unlock();
            callerAnswered = false;
            auto const due = requests.nextExpiry();
            backgroundInStep = true;
            step(std::min(now + kIdleStep, due), Clock::now());
            backgroundInStep = false;
            if (Expired(due)) expire();
            lock.lock();
            holder = std::thread::id();
            holderLeft.notify_all();
            // A blocking caller was answered and nothing else waits: let the next call receive
            // its own answer.
            if (callerAnswered.exchange(false) && !requests.hasPending()) {
                backgroundIdle = Clock::now() + kLinger;
            }
            if (!waiters.empty()) waiters.front()->wake.notify_one();
            continue;
        }
        // Off the transport: sleep until the next expiry, or the end of the linger.
        auto until = requests.nextExpiry();
        if (mayReceive) until = std::min(until, backgroundIdle);
        backgroundWaitsUntil = until;
        if (until == Clock::time_point::max()) {
            backgroundWake.wait(lock);
        } else {
            backgroundWake.wait_until(lock, until);
        }
        backgroundWaitsUntil = Clock::time_point::min();
        lock.unlock();
        expire();
        lock.lock();
    }
}

}  // namespace Api
}  // namespace Tamrix
