// Tamrix::Api::ReceiveTurn: which thread receives from a router client's transport, and when.
//
// The way of receiving follows from the transport, at construction:
//   - kBackground: the transport hands its receiving over (ITransportClient::handOverReceiving).
//     A blocking caller receives its own answer while no other thread receives (await),
//     delivering whatever else it reads on the way; other blocking callers wait for their answer
//     or for their turn, which passes from one to the next. A background thread receives when
//     no blocking caller does: for response functions, notifications and time-outs. It stays off
//     the transport for a few milliseconds after a caller's answer came, so that back-to-back
//     calls receive their own answers.
//   - kOwner: the transport has no receive thread; the owner's poll() steps receive, and a
//     blocking caller receives while the owner does not (the owner's poll() then waits for the
//     turn). No background thread.
//   - kTransportThread: the transport keeps its own receive thread (its handOverReceiving()
//     refused); callers wait for their answer, and the background thread only ends time-outs.
//     A caller on the transport's thread would wait in vain: the router client refuses such
//     calls before they get here.
// Whoever holds the turn also ends the requests whose time-out passed
// (FrameHandler::expireCallbacks); expectBy() makes sure somebody does so on time. A failure of
// a function ended that way is printed and goes no further.
//
// Receive steps touch the transport only while the connection is open (setOpen); pause() and
// resume() keep every thread but the caller off it while the transport reconnects. A pause takes
// effect once the thread receiving lets go; until then that thread receives on, also for blocking
// calls of the functions it runs. Pauses nest: receiving restarts once every pause() has had its
// resume(), so one reconnection ending never lets receiving restart while another is still in
// progress.
//
// Threads: every operation may be called from any thread; await() also from a function running
// on the receiving thread (the nested call receives on, as the same holder of the turn). The
// transport and the request table outlive this object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client/FrameHandler.h"
#include "api/client/ITransportClient.h"

namespace Tamrix {
namespace Api {

class ReceiveTurn {
public:
    using Clock = std::chrono::steady_clock;
    enum class Mode { kBackground, kOwner, kTransportThread };

    // Chooses the mode (above) and starts the background thread unless kOwner. The connection
    // counts as closed until setOpen(true).
    ReceiveTurn(ITransportClient& transport, FrameHandler& requests);
    // Stops the background thread; see stop().
    ~ReceiveTurn();

    ReceiveTurn(ReceiveTurn const&) = delete;
    ReceiveTurn& operator=(ReceiveTurn const&) = delete;

    Mode mode() const { return receiving; }
    // Whether this thread receives: the background thread, or the holder of the turn.
    bool receivesHere() const;

    // Waits until `done` holds or the deadline passes, receiving while no other thread does.
    // True when done. `done` is set by whoever delivers the caller's answer, which then calls
    // answered().
    bool await(std::atomic<bool> const& done, Clock::time_point deadline);
    // A delivered frame set a waiting caller's `done`: wakes that caller.
    void answered(std::atomic<bool> const& done);
    // Every waiting caller looks at its `done` again, and a receive step in progress ends early.
    void wakeAll();

    // Makes sure somebody receives and ends time-outs by `due` (Clock::time_point::min(): now).
    void expectBy(Clock::time_point due);
    // One receive step that also ends due time-outs, for the owner of a transport without
    // receive thread; waitUs microseconds at most in all (a wait the clock cannot count to, such
    // as LONG_MAX, has no end but the step's: an hour at most). While another thread receives
    // (or receiving is paused), it first waits for the turn: 0 when the turn did not come within
    // waitUs, otherwise the transport's step result for the time left.
    int32_t poll(long waitUs);

    // Whether the connection is open: receive steps touch the transport only then.
    void setOpen(bool open);
    // Ends the step in progress and returns true once no other thread receives; nobody else
    // receives until every pause() made so far has had its resume(). False, and no pause, when
    // the receiving thread did not let go before the deadline. Not from a function running on
    // the receiving thread of another caller.
    bool pause(Clock::time_point deadline);
    // Ends one pause() that returned true.
    void resume();

    // Ends the background thread and waits for it, and for a receive step another thread makes
    // (with the functions it runs), which it cuts short. Idempotent.
    void stop();

private:
    struct Waiter {
        std::atomic<bool> const* done;
        std::condition_variable wake;
    };

    // The caller holds `mutex` for these.
    bool canHold() const;
    // No other thread is inside a receive step: the turn is free or this thread holds it.
    bool noOtherHolder() const;
    void release(std::thread::id previous);
    // The turn is free: the first waiting caller is told, else the background thread. Every
    // path that leaves the turn free ends here, so that nothing due waits for a wake-up that
    // went to a caller who no longer needed the turn.
    void passTurn();

    // `nested`: a function this thread runs while receiving waits; it receives on until `done`.
    void receiveUntil(std::atomic<bool> const& done, Clock::time_point deadline, bool nested);
    // One receive step until `until`; `now` is the time it starts.
    int32_t step(Clock::time_point until, Clock::time_point now);
    void expire();
    void backgroundLoop();

    ITransportClient& transport;
    FrameHandler& requests;
    Mode receiving;
    std::atomic<bool> open{false};

    // Who holds the turn. A default thread id means nobody.
    mutable std::mutex mutex;
    std::condition_variable backgroundWake;
    std::condition_variable holderLeft;
    std::thread::id holder;
    std::atomic<Clock::rep> holderWaitEnd{0};  // when the current receive step's wait ends
    Clock::time_point backgroundIdle;          // the background thread stays off until then
    Clock::time_point backgroundWaitsUntil;    // how long the background thread sleeps
    std::vector<Waiter*> waiters;
    std::atomic<int> waiterCount{0};
    std::atomic<bool> callerAnswered{false};
    std::atomic<bool> backgroundInStep{false};
    std::atomic<int> pauses{0};  // pause() calls not yet resumed
    bool stopping = false;
    std::thread::id backgroundId;  // the background thread's, set under `mutex`
    std::thread background;
};

}  // namespace Api
}  // namespace Tamrix
