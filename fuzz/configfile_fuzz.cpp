// Arbitrary bytes as a key=value configuration file: the reader must take any text, and what it
// writes back must read again to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FileInput.h"
#include "zaos/files/ZoConfigFile.h"
#include "zaos/log/ZoTracer.h"
#include "zaos/tests/ReadFile.h"

ZoTracer Tracer;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string const& path = WriteFuzzInput(data, size);
    ZoConfigFile config(path.c_str());
    if (config.IsValid() != (config.GetEntryCount() > 0)) std::abort();

    // Written back unchanged, the file gives back its entries: as many, and a second rewrite
    // writes the very same bytes (the rewritten file is what the entries read from it write).
    if (!config.WriteConfigFile()) std::abort();
    std::string const written = ReadFile(path);
    ZoConfigFile again(path.c_str());
    if (again.GetEntryCount() != config.GetEntryCount()) std::abort();
    if (!again.WriteConfigFile() || ReadFile(path) != written) std::abort();
    return 0;
}
