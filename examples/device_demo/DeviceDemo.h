// DeviceDemo: a device program serving the remote interface - server transport, router, and
// the Session, Test, Base, ActuatorConfig and the four cyclic services - on one loop thread.
//
// The loop (Poll/Run) waits on every socket at once (the transport's wait, which the sub-device
// links join) until one is ready or the next timer is due (a session's inactivity, a bridged
// request's time-out, at most kIdleWait), so an idle demo sleeps. Every time-out (a session's
// inactivity, a bridged request, the transport's) counts only time the loop gave the peer: after
// a handler held the loop, what became ready meanwhile is served before anything is judged.
// The transport's closed-connection callback removes the connection's session from the router (running the
// services' cleanup) and its connections to sub-devices, which CloseSession ends as well;
// connections that a handler asked to close go once their answers are out. Every call needs an
// opened session (CreateSession opens it); a connection that opens none within
// limits.sessionOpenTimeoutMs is closed, and a UDP peer holding one is never evicted for another
// source. A session silent for longer than the inactivity time-out its CreateSession asked for
// (0: none) ends: its connection is closed once its answers are out. The time its own calls take
// (a slow handler, a request waiting on a sub-device) is not silence.
// Construction binds the socket (std::runtime_error "Bad socket initialization" when it cannot,
// std::invalid_argument for a bind address that is not dotted IPv4).
// With sub-devices, requests for their device ids are bridged to them over TCP and the
// DeviceManager service lists them (SubDevices).
// Thread rules: construct, poll and destroy on one thread; only RequestStop() may be called
// from elsewhere, and the loop's thread may destroy the demo as soon as Run returns on it (signal
// handlers set their own flag instead, which ends the wait as well).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/server/source/LogRateLimiter.h"
#include "api/server/source/TransportServerZaos.h"
#include "api/server/source/ZoApiRouter.h"
#include "examples/device_demo/DemoActuatorConfigService.h"
#include "examples/device_demo/DemoArm.h"
#include "examples/device_demo/DemoCyclicServices.h"
#include "examples/device_demo/DemoServices.h"
#include "examples/device_demo/SubDevices.h"

class DeviceDemo {
public:
    using Clock = std::chrono::steady_clock;

    // Longest sleep of one pass: bounds how long a stop signal may go unnoticed.
    static constexpr std::chrono::milliseconds kIdleWait{200};

    struct Options {
        ZoSocket::eType socketType = ZoSocket::TCP;
        uint32_t port = 10000;  // 0: any free port (see Port())
        std::string bindAddress = "127.0.0.1";
        uint32_t acceptIntervalMs = TransportServerZaos::kDefaultAcceptIntervalMs;
        // What peers may take of the device (connections, request size, queues, ...).
        TransportServerZaos::tLimits limits;
        // Each is checked at construction (std::runtime_error with the reason when it fails).
        std::vector<SubDeviceAddress> subDevices;
        SubDeviceLink::tSettings subDeviceSettings;
        // Connection ids count on from here (TransportServerZaos::ContinueConnectionIdsAfter).
        uint32_t lastConnectionId = 0;
        // The Base service to serve; empty: the simulated arm (DemoArmService).
        std::function<std::unique_ptr<BaseServer>()> makeBaseService;
    };

    explicit DeviceDemo(Options const& options);
    ~DeviceDemo();

    DeviceDemo(DeviceDemo const&) = delete;
    DeviceDemo& operator=(DeviceDemo const&) = delete;

    // The port the transport is bound to.
    uint16_t Port() const { return transport->GetBoundPort(); }
    // "TCP 127.0.0.1:10000"
    std::string Endpoint() const;

    // One pass of the loop: waits for activity or the next timer (at most kIdleWait), serves.
    void Poll();
    // Polls until RequestStop() or until *signalFlag becomes non-zero.
    void Run(volatile std::sig_atomic_t const* signalFlag = nullptr);
    // The loop may end, and the demo go, as soon as the flag is up: the destructor waits for
    // this call to be done with the transport.
    void RequestStop() {
        ++stopCalls;
        stopRequested = true;
        transport->Wake();
        --stopCalls;
    }

private:
    // A session whose inactivity time-out passed while a request of its waited on a sub-device.
    struct WaitingExpiry {
        ClientConnectionHandle connection;
        Clock::time_point quietSince;  // when the loop last saw a request of its waiting
    };
    // Closes those silent for their time-out since nothing of theirs waits any more.
    void JudgeWaitingExpiries(Clock::time_point served);

    Options options;
    std::unique_ptr<TransportServerZaos> transport;
    std::unique_ptr<ZoApiRouter> router;
    std::unique_ptr<DemoSessionService> sessionService;
    std::unique_ptr<DemoTestService> testService;
    std::unique_ptr<SubDevices> subDevices;
    std::unique_ptr<BaseServer> baseService;
    std::unique_ptr<DemoBaseCyclicService> baseCyclicService;
    std::unique_ptr<DemoCyclicServices> cyclicServices;
    std::unique_ptr<DemoActuatorConfigService> actuatorConfigService;
    std::vector<ClientConnectionHandle> pendingCloses;
    std::vector<WaitingExpiry> waitingExpiries;
    Clock::time_point nextSubDeviceTimeout = Clock::time_point::max();
    zoapi::LogRateLimiter errorLog;
    std::atomic<bool> stopRequested{false};
    std::atomic<int> stopCalls{0};  // RequestStop calls under way
};
