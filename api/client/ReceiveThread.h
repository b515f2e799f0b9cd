// ReceiveThread: the receive thread of a client transport built to receive on a thread of its own.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace Tamrix {
namespace Api {

// The receive thread of a transport: connect() calls start() with the loop that steps while the
// transport runs, disconnect() calls stop() once it has stopped the transport and woken the step,
// and handOverReceiving() calls stop() once its loop was told to end (the transport may still run).
// Called on another thread, stop() waits for the thread to end. Called on the receive thread
// itself (from a received-frame or loss callback), it does not: the thread ends after its step,
// unless a connect() follows on it, whose start() leaves it running on the new connection. So
// one receive thread runs at a time and none outlives its transport, whose destructor stops it
// (and so must not run on the receive thread). start() and stop() are called by one thread at a
// time, as connect(), disconnect() and handOverReceiving() are.
class ReceiveThread {
public:
    ReceiveThread() = default;
    ~ReceiveThread() { stop(); }
    ReceiveThread(ReceiveThread const&) = delete;
    ReceiveThread& operator=(ReceiveThread const&) = delete;

    void start(std::function<void()> const& loop);
    void stop();

private:
    // Whether the calling thread is the receive thread; read under `mutex`, which start() holds
    // until the new thread's identity is recorded, so the new thread never reads it half-set.
    bool isCaller();

    std::mutex mutex;
    std::thread::id owner;  // the receive thread's identity; default when none runs
    std::thread thread;     // touched only by start() and stop(), one thread at a time
};

}  // namespace Api
}  // namespace Tamrix
