#include "examples/device_demo/DeviceDemo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

TransportServerZaos::tConfiguration Configure(DeviceDemo::Options const& options) {
    in_addr address{};
    if (inet_pton(AF_INET, options.bindAddress.c_str(), &address) != 1) {
        throw std::invalid_argument("not a dotted IPv4 address: " + options.bindAddress);
    }
    TransportServerZaos::tConfiguration config;
    config.socketType = options.socketType;
    config.port = options.port;
    uint32_t const hostOrder = ntohl(address.s_addr);
    std::memcpy(config.bindAddress, &hostOrder, sizeof hostOrder);
    return config;
}

}  // namespace

DeviceDemo::DeviceDemo(Options const& demoOptions) : options(demoOptions) {
    TransportServerZaos::tLimits limits = options.limits;
    limits.acceptIntervalMs = options.acceptIntervalMs;
    transport = std::make_unique<TransportServerZaos>(Configure(options), limits);
    transport->ContinueConnectionIdsAfter(options.lastConnectionId);
    router = std::make_unique<ZoApiRouter>(false);
    // A peer can cause one report per frame it sends.
    router->Init(transport.get(), [this](Tamrix::Api::ZError error) {
        errorLog.Print([&](std::ostream& out) { out << "router: " << error.toString() << "\n"; });
    });
    transport->RegisterOnConnectionClosedCallback([this](ClientConnectionHandle handle) {
        if (subDevices) {
            auto const& sessions = router->GetConnectionsMap();
            auto const found = sessions.find(handle.connectionId);
            if (found != sessions.end()) subDevices->SessionClosed(found->second.sessionId);
        }
        router->RemoveSessionInfo(handle);
    });
    transport->SetSessionQuery(router.get());
    // A session silent past the time-out its client asked for ends with its connection (a client
    // that vanished without closing holds no place for ever); 0 asks for none. One whose request
    // waits on a sub-device is not silent: it is judged again once nothing waits.
    router->RegisterSessionInactivityCallback([this](ZoApiRouter::tSessionInfo const& session) {
        if (session.sessionTimeoutMs == 0) return;
        if (subDevices && subDevices->Waiting(session.sessionId)) {
            waitingExpiries.push_back({session.connection, Clock::time_point{}});
        } else {
            pendingCloses.push_back(session.connection);
        }
    });

    // A closed session ends its sub-device connections, as a connection that goes does.
    sessionService =
        std::make_unique<DemoSessionService>([this](ZoApiRouter::tSessionInfo const& s) {
            if (subDevices) subDevices->SessionClosed(s.sessionId);
        });
    sessionService->Init(router.get());
    testService = std::make_unique<DemoTestService>(
        [this](ClientConnectionHandle const& handle) { pendingCloses.push_back(handle); });
    testService->Init(router.get());
    baseService =
        options.makeBaseService ? options.makeBaseService() : std::make_unique<DemoArmService>();
    baseService->Init(router.get());
    baseCyclicService = std::make_unique<DemoBaseCyclicService>(
        dynamic_cast<DemoArmService const*>(baseService.get()));
    baseCyclicService->Init(router.get());
    cyclicServices = std::make_unique<DemoCyclicServices>();
    cyclicServices->Init(router.get());
    actuatorConfigService = std::make_unique<DemoActuatorConfigService>();
    actuatorConfigService->Init(router.get());

    if (!options.subDevices.empty()) {
        subDevices = std::make_unique<SubDevices>(*router, transport->Poller(), false,
                                                  options.subDeviceSettings);
        for (SubDeviceAddress const& address : options.subDevices) {
            std::string error;
            if (!subDevices->Add(address, error)) throw std::runtime_error(error);
        }
    }
}

DeviceDemo::~DeviceDemo() {
    // A RequestStop that raised the flag the loop ended on may still be waking the transport.
    while (stopCalls.load() != 0) std::this_thread::yield();
    // Connections still open are closed with the transport; their sessions go with the router.
    transport->RegisterOnConnectionClosedCallback(nullptr);
    transport->SetSessionQuery(nullptr);
    subDevices.reset();
    actuatorConfigService.reset();
    cyclicServices.reset();
    baseCyclicService.reset();
    baseService.reset();
    testService.reset();
    sessionService.reset();
    router.reset();
    transport.reset();
}

std::string DeviceDemo::Endpoint() const {
    return std::string(options.socketType == ZoSocket::TCP ? "TCP " : "UDP ") +
           options.bindAddress + ":" + std::to_string(Port());
}

void DeviceDemo::Poll() {
    Clock::time_point const deadline = std::min(
        {Clock::now() + kIdleWait, router->NextInactivityDeadline(), nextSubDeviceTimeout});
    transport->ProcessUntil(deadline);
    // Judged at the time the peers and sub-devices were served up to: an answer or a frame that
    // waited while a handler held the loop is not late.
    Clock::time_point const served = transport->ServedUpTo();
    if (subDevices) nextSubDeviceTimeout = subDevices->CheckTimeouts(served);
    router->ProcessConnectionsSanity(served);
    JudgeWaitingExpiries(served);
    for (ClientConnectionHandle const& handle : pendingCloses) {
        transport->CloseConnectionWhenSent(handle);
    }
    pendingCloses.clear();
}

void DeviceDemo::JudgeWaitingExpiries(Clock::time_point served) {
    auto const& sessions = router->GetConnectionsMap();
    auto const judged = std::remove_if(
        waitingExpiries.begin(), waitingExpiries.end(), [&](WaitingExpiry& expiry) {
            auto const found = sessions.find(expiry.connection.connectionId);
            if (found == sessions.end() || !found->second.sessionOpened) return true;
            ZoApiRouter::tSessionInfo const& session = found->second;
            if (subDevices->Waiting(session.sessionId)) {
                expiry.quietSince = served;
                return false;
            }
            Clock::time_point const since = std::max(expiry.quietSince, session.lastActivityTime);
            if (served - since <= std::chrono::milliseconds(session.sessionTimeoutMs)) return false;
            pendingCloses.push_back(expiry.connection);
            return true;
        });
    waitingExpiries.erase(judged, waitingExpiries.end());
}

void DeviceDemo::Run(volatile std::sig_atomic_t const* signalFlag) {
    while (!stopRequested && (signalFlag == nullptr || *signalFlag == 0)) Poll();
}
