/*
 * Reads a reptile node's command line, then starts a VM with one network handler that either binds
 * as a server or targets a server as a client. Start must succeed before RunInBackground will
 * launch a thread. That thread calls Step until Stop sets m_Stop. m_StepMutex keeps each VM pass
 * whole against other Step callers. WaitConnected polls the handler until a TCP client connects.
 */
#include "examples/reptile_selftest/ReptileNode.h"

#include <cstdio>
#include <cstring>

#include "zaos/ZoString.h"
#include "zaos/os/ZoDelay.h"

namespace {

// Without this pause, a loop over Step would spin whenever the VM has nothing ready.
constexpr uint32_t kIdleSleepUs = 200;

// A server may take port 0 (any free port); a client cannot connect to it.
bool ParsePort(char const* text, bool isServer, uint32_t& port) {
    uint64_t value = 0;
    // "0" passes for a server but not for a client, and "65536" fails for both.
    if (!zaos::ParseUnsigned(text, 65535, value) || (value == 0 && !isServer)) return false;
    port = static_cast<uint32_t>(value);
    return true;
}

// An IPv4 address as ZoSocket reads it; 0.0.0.0 (any) is one, but nothing else that reads as 0.
bool IsAddress(char const* text) {
    return ZoSocket::Ip4FromString(zaos::string(text)) != 0 || std::strcmp(text, "0.0.0.0") == 0;
}

}  // namespace

bool ParseReptileNodeOptions(int argc, char** argv, int* index, ReptileNodeOptions& options) {
    // i is a reference to *index, so the caller learns where parsing stopped. The first argument
    // that is not an option ends the loop at that argument and returns true; for "--tcp --port 80
    // run" it stops at "run".
    for (int& i = *index; i < argc; ++i) {
        char const* option = argv[i];
        if (std::strcmp(option, "--tcp") == 0) {
            options.protocol = ZoSocket::TCP;
        } else if (std::strcmp(option, "--udp") == 0) {
            options.protocol = ZoSocket::UDP;
        } else if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
            options.help = true;
            return true;
        } else if (std::strcmp(option, "--port") == 0 || std::strcmp(option, "--bind") == 0 ||
                   std::strcmp(option, "--host") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", option);
                return false;
            }
            char const* value = argv[++i];
            if (std::strcmp(option, "--port") == 0) {
                if (!ParsePort(value, options.isServer, options.port)) {
                    std::fprintf(stderr, "bad port: %s\n", value);
                    return false;
                }
            } else if (IsAddress(value)) {
                options.address = value;
            } else {
                std::fprintf(stderr, "bad address: %s\n", value);
                return false;
            }
        } else {
            return true;
        }
    }
    return true;
}

// The thread is joined before the handler and the VM exit, so no Step can run during their
// teardown.
ReptileNode::~ReptileNode() {
    Stop();
    m_Handler.Exit();
    m_Vm.Exit();
}

bool ReptileNode::Start(ReptileNodeOptions const& options) {
    m_Options = options;
    uint32_t const address = ZoSocket::Ip4FromString(zaos::string(options.address.c_str()));
    if (!IsAddress(options.address.c_str())) {  // the option parser has refused it already
        std::fprintf(stderr, "bad address: %s\n", options.address.c_str());
        return false;
    }
    ZoReptile::tVMConfiguration vmConfig;
    if (!m_Vm.Init(vmConfig)) return false;
    ZoReptileNetworkHandler::tConfiguration config;
    config.isServer = options.isServer;
    config.protocol = options.protocol;
    // A server binds to the address and port, and a client sends to them.
    if (options.isServer) {
        config.localAddress = address;
        config.localPort = options.port;
    } else {
        config.serverAddress = address;
        config.serverPort = options.port;
    }
    if (!m_Handler.Init(config)) {
        std::fprintf(stderr, "cannot %s %s:%u\n", options.isServer ? "bind" : "open",
                     options.address.c_str(), options.port);
        return false;
    }
    // The handler joins the VM only after its Init succeeded.
    m_Vm.AddReptileHandler(&m_Handler);
    m_Started = true;
    return true;
}

void ReptileNode::Step() {
    bool idle = false;
    {
        // The lock covers only the pass, so the idle sleep never holds up another Step.
        std::lock_guard<std::mutex> const step(m_StepMutex);
        m_Vm.Process(ZoReptile::eProcessAll);
        idle = m_Vm.GetReadyMask() == 0;
    }
    if (idle) ZoDelay::SleepUs(kIdleSleepUs);
}

void ReptileNode::RunInBackground() {
    // Nothing happens before a successful Start or while a thread already runs.
    if (!m_Started || m_Thread.joinable()) return;
    // The flag is cleared so the node can run again after a Stop.
    m_Stop = false;
    m_Thread = std::thread([this] {
        while (!m_Stop) Step();
    });
}

void ReptileNode::Stop() {
    // The thread checks m_Stop between steps, so this join waits at most for the current Step.
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
}

bool ReptileNode::WaitConnected(int timeoutMs) {
    // A server or a UDP node has no connection to wait for.
    if (m_Options.isServer || m_Options.protocol != ZoSocket::TCP) return true;
    // It checks every 10 ms; with timeoutMs 25 it checks at 0, 10 and 20, then makes a last check
    // near 30 ms.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (m_Handler.IsConnected()) return true;
        ZoDelay::SleepMs(10);
    }
    return m_Handler.IsConnected();
}
