#include "examples/device_demo/DeviceDemo.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    transport = std::make_unique<TransportServerZaos>(Configure(options));
    transport->SetAcceptIntervalMs(options.acceptIntervalMs);
    router = std::make_unique<ZoApiRouter>(false);
    router->Init(transport.get(), [](Tamrix::Api::ZError error) {
        std::printf("router: %s\n", error.toString().c_str());
        std::fflush(stdout);
    });
    transport->RegisterOnConnectionClosedCallback(
        [this](ClientConnectionHandle handle) { router->RemoveSessionInfo(handle); });

    sessionService = std::make_unique<DemoSessionService>();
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
        subDevices = std::make_unique<SubDevices>(*router, false);
        for (SubDeviceAddress const& address : options.subDevices) {
            std::string error;
            if (!subDevices->Add(address, error)) throw std::runtime_error(error);
        }
    }
}

DeviceDemo::~DeviceDemo() {
    // Connections still open are closed with the transport; their sessions go with the router.
    transport->RegisterOnConnectionClosedCallback(nullptr);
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
    router->ProcessReceive();
    if (subDevices) subDevices->Poll();
    router->ProcessConnectionsSanity();
    for (ClientConnectionHandle const& handle : pendingCloses) transport->CloseConnection(handle);
    pendingCloses.clear();
    // Nobody to serve: do not spin.
    if (transport->GetConnectionCount() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DeviceDemo::Run(volatile std::sig_atomic_t const* signalFlag) {
    while (!stopRequested && (signalFlag == nullptr || *signalFlag == 0)) Poll();
}
