// Pieces the client transports share for their sockets.
//
// ClientSocket owns one connection's descriptor and closes it when destroyed. Transports hold it
// through a shared pointer that every sending or receiving thread copies for the time it uses
// the descriptor, so disconnect() can drop the transport's own reference (after shutting the
// socket down, which wakes those threads) without waiting for them and without a descriptor
// being closed, and its number reused, under a thread still waiting on it.
//
// ReceiveThread is the receive thread of a transport built to receive on a thread of its own;
// see below.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace Tamrix {
namespace Api {

class ClientSocket {
public:
    explicit ClientSocket(int fd) : fd(fd) {}
    ~ClientSocket();
    ClientSocket(ClientSocket const&) = delete;
    ClientSocket& operator=(ClientSocket const&) = delete;

    int const fd;
};

// The receive thread of a transport: connect() calls start() with the loop that steps while the
// transport runs, disconnect() calls stop() once it has stopped the transport and woken the step.
// Called on another thread, stop() waits for the thread to end. Called on the receive thread
// itself (from a received-frame or loss callback), it does not: the thread ends after its step,
// unless a connect() follows on it, whose start() leaves it running on the new connection. So
// one receive thread runs at a time and none outlives its transport, whose destructor stops it
// (and so must not run on the receive thread). start() and stop() are called by one thread at a
// time, as connect() and disconnect() are.
class ReceiveThread {
public:
    ReceiveThread() = default;
    ~ReceiveThread() { stop(); }
    ReceiveThread(ReceiveThread const&) = delete;
    ReceiveThread& operator=(ReceiveThread const&) = delete;

    void start(std::function<void()> const& loop);
    void stop();

private:
    bool isCaller() const { return thread.get_id() == std::this_thread::get_id(); }

    std::thread thread;
};

// The first IPv4 address of host (a name or a dotted address) with the port; false, with a
// printed line, when the name service knows none.
bool ResolveIpv4(std::string const& host, uint32_t port, sockaddr_in& address);

}  // namespace Api
}  // namespace Tamrix
