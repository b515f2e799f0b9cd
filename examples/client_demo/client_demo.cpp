// client_demo: uses the Base service of a running device_demo and tells what happens.
//
//   client_demo [--host ADDR] [--port PORT] [--connect-timeout-ms MS]
//
// Defaults: 127.0.0.1, port 10000, 5000 ms to wait for the device to accept. Exit status 0 when
// every step worked.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "examples/client_demo/ClientDemo.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: client_demo [--host ADDR] [--port PORT] [--connect-timeout-ms MS]\n");
    return 2;
}

bool ParseNumber(char const* text, unsigned long limit, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && value <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    unsigned long port = 10000;
    unsigned long connectTimeoutMs = 5000;
    for (int i = 1; i < argc; i += 2) {
        std::string const option = argv[i];
        if (i + 1 >= argc) return Usage();
        char const* value = argv[i + 1];
        if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            if (!ParseNumber(value, 65535, port)) return Usage();
        } else if (option == "--connect-timeout-ms") {
            if (!ParseNumber(value, 600000, connectTimeoutMs)) return Usage();
        } else {
            return Usage();
        }
    }
    return RunClientDemo(host, static_cast<uint16_t>(port), static_cast<uint32_t>(connectTimeoutMs),
                         stdout);
}
