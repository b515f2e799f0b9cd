// A recording chip support: the per-chip driver operations of the peripheral front ends, for
// tests. Linked in place of chip_host, it records every call (operation, the configuration
// record passed with its words at that moment, the other arguments) and answers what the test
// programmed for that operation (0 by default). The chip has four timer units
// (ZoTimerDriver::kDeviceCount).
//
// Arguments are recorded as 64-bit values: integers and enumerators by value (signed ones
// sign-extended), pointers and references by address, records passed by value by their first
// 32-bit field. A driver that receives a record by value overwrites every field of its copy
// with 0xA5 bytes after recording it, as a driver that changes its argument would.
//
// Thread rules: none; one test thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chiprecorder {

struct Call {
    std::string operation;            // "ZoDMADriver::UpdateDataCount"
    void const* record = nullptr;     // the configuration record passed, null when none
    std::vector<uint64_t> words;      // the record's words when the call was made
    std::vector<uint64_t> arguments;  // the remaining arguments, in order
};

// Forgets the calls and the programmed results.
void Reset();
// The answer of every later call of `operation` (cast to the operation's result type; addresses
// are answered as that value). Operations without a result ignore it.
void SetResult(std::string const& operation, int64_t result);
std::vector<Call> const& Calls();

}  // namespace chiprecorder
