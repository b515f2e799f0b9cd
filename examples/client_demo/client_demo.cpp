// client_demo: uses the Base service of a running device_demo and tells what happens.
//
//   client_demo [--host ADDR] [--port PORT] [--connect-timeout-ms MS]
//
// Defaults: 127.0.0.1, port 10000, 5000 ms to wait for the device to accept. Exit status 0 when
// every step worked; 1 when one failed, or at once when standard output is closed (what the demo
// tells would be lost). Numbers are whole and decimal, without sign or space: PORT 1..65535, MS
// 0..600000; anything else, an unknown option or one without its value prints the usage (2).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "examples/client_demo/ClientDemo.h"
#include "zaos/ZoString.h"
#include "zaos/os/ZoStandardDescriptors.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: client_demo [--host ADDR] [--port PORT] [--connect-timeout-ms MS]\n");
    return 2;
}

// A whole decimal number in [low, high] (no sign, no space, nothing after it).
bool ParseNumber(char const* text, uint64_t low, uint64_t high, uint64_t& value) {
    return zaos::ParseUnsigned(text, high, value) && value >= low;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    uint64_t port = 10000;
    uint64_t connectTimeoutMs = 5000;
    for (int i = 1; i < argc; i += 2) {
        std::string const option = argv[i];
        if (i + 1 >= argc) return Usage();
        char const* value = argv[i + 1];
        if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            if (!ParseNumber(value, 1, 65535, port)) return Usage();
        } else if (option == "--connect-timeout-ms") {
            if (!ParseNumber(value, 0, 600000, connectTimeoutMs)) return Usage();
        } else {
            return Usage();
        }
    }
    // Descriptors found closed were held with /dev/null before main (zaos_program), so no socket
    // of the demo takes their numbers; what the demo tells would be lost with a closed output.
    if ((ZoStandardDescriptorsFoundClosed() & (1 << STDOUT_FILENO)) != 0) {
        std::fprintf(stderr, "client_demo: standard output is closed\n");
        return 1;
    }
    return RunClientDemo(host, static_cast<uint16_t>(port), static_cast<uint32_t>(connectTimeoutMs),
                         stdout);
}
