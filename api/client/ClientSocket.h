// Pieces the client transports share for their sockets.
//
// ClientSocket owns one connection's descriptor and closes it when destroyed. Transports hold it
// through a shared pointer that every sending or receiving thread copies for the time it uses
// the descriptor, so disconnect() can drop the transport's own reference (after shutting the
// socket down, which wakes those threads) without waiting for them and without a descriptor
// being closed, and its number reused, under a thread still waiting on it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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

// How often a wait that ITransportClient::cutShort() may end asks whether it did.
constexpr std::chrono::milliseconds kCutCheckInterval{5};

// The first IPv4 address of host (a name or a dotted address) with the port, found before the
// deadline: a dotted address at once, a name by a lookup on a thread of its own, which is left
// to finish alone, within the resolver's time-out, once the deadline passes or `cut` (asked
// every kCutCheckInterval) returns true. Callers looking the same name up share the lookup in
// flight, and at most 8 are in flight in the process; a forked child starts with none (its
// parent's are not its own). False, with a printed line, when the name service knows none, gave
// no answer in time, or 8 other lookups are in flight; also, before any lookup, when the port is
// beyond 65535 (never narrowed to another port).
bool ResolveIpv4Before(std::string const& host, uint32_t port, sockaddr_in& address,
                       std::chrono::steady_clock::time_point deadline,
                       std::function<bool()> const& cut);

}  // namespace Api
}  // namespace Tamrix
