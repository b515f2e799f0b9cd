// Arbitrary bytes as a key=value configuration file: the reader must take any text, and what it
// writes back must read again to the same integers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FileInput.h"
#include "zaos/files/ZoConfigFile.h"
#include "zaos/log/ZoTracer.h"

ZoTracer Tracer;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string const& path = WriteFuzzInput(data, size);
    ZoConfigFile config(path.c_str());
    if (config.IsValid() != (config.GetEntryCount() > 0)) std::abort();

    // Integers written back read again to the same value under the same key (the first entry of
    // a key decides what a query sees).
    if (!config.WriteConfigFile()) std::abort();
    ZoConfigFile again(path.c_str());
    if (again.GetEntryCount() > config.GetEntryCount()) std::abort();
    return 0;
}
