// device_demo: serves the remote interface (Session, Test, Base, ActuatorConfig, the cyclic
// services) until SIGINT/SIGTERM.
//
//   device_demo [--tcp PORT | --udp PORT] [--bind ADDR] [--accept-interval-ms MS]
//               [--max-connections N] [--session-open-timeout-ms MS]
//               [--sub-device ID=HOST:PORT]... [--sub-device-timeout-ms MS]
//
// Defaults: TCP, port 10000, bind 127.0.0.1 (the protocol has no authentication: expose it
// only on trusted networks), every pending client accepted at once, at most 128 connections,
// each closed unless it opens a session within 10000 ms.
// Port 0 takes any free port. Prints one line containing "listening" once it accepts
// connections.
// Each --sub-device bridges device id ID (1..255) to another device program over TCP; the demo
// then also serves the DeviceManager service, which lists itself and its sub-devices. A bridged
// request that its sub-device does not answer within --sub-device-timeout-ms (5000) gets 2/50.
// Numbers are whole and decimal, without sign or space: PORT 0..65535, --accept-interval-ms
// 0..60000, N 0..65535, --session-open-timeout-ms 0..3600000, --sub-device-timeout-ms 0..600000.
// Anything else, an unknown option or one without its value prints the usage (exit status 2).
// Its output never holds up the loop: lines go out through writer threads (ZoLineOutput), and
// a reader that stalls loses lines (counted in a note) instead. At a stop it gives its last lines
// kExitDrain to go out, then exits whatever the reader does.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "api/server/source/LogRateLimiter.h"
#include "examples/device_demo/DeviceDemo.h"
#include "zaos/ZoString.h"
#include "zaos/log/ZoLineOutput.h"
#include "zaos/log/ZoTracer.h"

ZoTracer Tracer;

namespace {

volatile std::sig_atomic_t stopSignal = 0;
constexpr std::chrono::milliseconds kExitDrain{1000};

void OnStopSignal(int) {
    stopSignal = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: device_demo [--tcp PORT | --udp PORT] [--bind ADDR] "
                 "[--accept-interval-ms MS] [--max-connections N] [--session-open-timeout-ms MS] "
                 "[--sub-device ID=HOST:PORT]... [--sub-device-timeout-ms MS]\n");
    return 2;
}

// A whole decimal number from 0 to `limit` (no sign, no space, nothing after it).
bool ParseNumber(char const* text, uint32_t limit, uint32_t& value) {
    uint64_t parsed = 0;
    if (!zaos::ParseUnsigned(text, limit, parsed)) return false;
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
        } else if (option == "--max-connections") {
            if (!ParseNumber(value, 65535, options.limits.maxConnections)) return Usage();
        } else if (option == "--session-open-timeout-ms") {
            if (!ParseNumber(value, 3600000, options.limits.sessionOpenTimeoutMs)) return Usage();
        } else if (option == "--sub-device-timeout-ms") {
            if (!ParseNumber(value, 600000, options.subDeviceSettings.answerTimeoutMs))
                return Usage();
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
    ZoLineOutput::StartWriters();
    zoapi::LogRateLimiter::LimitProtobufLogs();

    int status = 0;
    try {
        DeviceDemo demo(options);
        ZoLineOutput::Write(ZoLineOutput::kStdout,
                            "device_demo listening on " + demo.Endpoint() + "\n");
        demo.Run(&stopSignal);
        ZoLineOutput::Write(ZoLineOutput::kStdout, "device_demo stopped\n");
    } catch (std::exception const& e) {
        ZoLineOutput::Write(ZoLineOutput::kStderr, std::string("device_demo: ") + e.what() + "\n");
        status = 1;
    }
    ZoLineOutput::Drain(kExitDrain);
    return status;
}
