// device_demo: serves the remote interface (Session, Test, Base, ActuatorConfig, the cyclic
// services) until SIGINT/SIGTERM.
//
//   device_demo [--tcp PORT | --udp PORT] [--bind ADDR] [--accept-interval-ms MS]
//               [--sub-device ID=HOST:PORT]...
//
// Defaults: TCP, port 10000, bind 127.0.0.1 (the protocol has no authentication: expose it
// only on trusted networks), one TCP accept per 500 ms. Port 0 takes any free port. Prints one
// line containing "listening" once it accepts connections.
// Each --sub-device bridges device id ID (1..255) to another device program over TCP; the demo
// then also serves the DeviceManager service, which lists itself and its sub-devices.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "examples/device_demo/DeviceDemo.h"
#include "zaos/ZoTracer.h"

ZoTracer Tracer;

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int) {
    stopSignal = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: device_demo [--tcp PORT | --udp PORT] [--bind ADDR] "
                 "[--accept-interval-ms MS] [--sub-device ID=HOST:PORT]...\n");
    return 2;
}

bool ParseNumber(char const* text, uint32_t limit, uint32_t& value) {
    char* end = nullptr;
    unsigned long const parsed = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || parsed > limit) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    DeviceDemo::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        if (i + 1 >= argc) return Usage();
        char const* value = argv[++i];
        if (option == "--tcp" || option == "--udp") {
            options.socketType = option == "--tcp" ? ZoSocket::TCP : ZoSocket::UDP;
            if (!ParseNumber(value, 65535, options.port)) return Usage();
        } else if (option == "--bind") {
            options.bindAddress = value;
        } else if (option == "--accept-interval-ms") {
            if (!ParseNumber(value, 60000, options.acceptIntervalMs)) return Usage();
        } else if (option == "--sub-device") {
            SubDeviceAddress address;
            std::string error;
            if (!ParseSubDeviceAddress(value, address, error)) {
                std::fprintf(stderr, "device_demo: --sub-device: %s\n", error.c_str());
                return Usage();
            }
            options.subDevices.push_back(address);
        } else {
            return Usage();
        }
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        DeviceDemo demo(options);
        std::printf("device_demo listening on %s\n", demo.Endpoint().c_str());
        std::fflush(stdout);
        demo.Run(&stopSignal);
        std::printf("device_demo stopped\n");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "device_demo: %s\n", e.what());
        return 1;
    }
    return 0;
}
