// ReptileNode: what both self-test programs share: a Reptile VM with a network handler, the
// command-line options that configure them, and the loop that drives the VM.
//
// Options: --tcp (default) | --udp, --port PORT (default 8241; 0 lets a server take any free
// port), --bind ADDR (server, default 127.0.0.1) or --host ADDR (client, default 127.0.0.1),
// --help (or -h): the program prints its usage and does nothing else.
// The Reptile protocol has no authentication: a server runs every tile a peer sends. Bind it to
// loopback or a trusted network only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "zaos/reptile/ZoReptile.h"
#include "zaos/reptile/ZoReptileNetworkHandler.h"

struct ReptileNodeOptions {
    bool isServer = false;
    ZoSocket::eType protocol = ZoSocket::TCP;
    uint32_t port = ZoReptileNetworkHandler::kDefaultPort;
    std::string address = "127.0.0.1";
    bool help = false;
};

// Reads the options at argv[*index] and after; stops at --help (help set) or at the first
// argument that is not one of them (*index then names it). False with a message on standard
// error for a bad option value: a missing one, a port that is not a whole decimal number up to
// 65535 (from 1 unless options.isServer is set first), an address that is not IPv4.
bool ParseReptileNodeOptions(int argc, char** argv, int* index, ReptileNodeOptions& options);

class ReptileNode {
public:
    ReptileNode() = default;
    ~ReptileNode();  // stops the thread, ends handler and VM
    ReptileNode(ReptileNode const&) = delete;
    ReptileNode& operator=(ReptileNode const&) = delete;

    // Builds the VM and the handler; false with a message on standard error when it cannot.
    bool Start(ReptileNodeOptions const& options);
    // One turn of the loop: a VM step; a short sleep when no tile is ready.
    void Step();
    // Runs Step on a thread of its own until Stop (a client's synchronous calls need this).
    void RunInBackground();
    void Stop();
    // Waits until a TCP client's connection is up (always true for UDP and servers).
    bool WaitConnected(int timeoutMs);
    // Keeps the loop between two steps while the lock lives: what tiles write (fields) may then
    // be read from another thread. No synchronous call may be made meanwhile.
    std::unique_lock<std::mutex> HoldLoop() { return std::unique_lock<std::mutex>(m_StepMutex); }

    ZoReptile& Vm() { return m_Vm; }
    ZoReptileNetworkHandler& Handler() { return m_Handler; }
    uint16_t LocalPort() const { return m_Handler.LocalPort(); }

private:
    ZoReptile m_Vm;
    ZoReptileNetworkHandler m_Handler;
    ReptileNodeOptions m_Options;
    bool m_Started = false;
    std::atomic<bool> m_Stop{false};
    std::mutex m_StepMutex;  // held by each VM step (see HoldLoop)
    std::thread m_Thread;
};
