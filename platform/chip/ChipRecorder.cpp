/*
 * Gives each per-chip driver operation a body that appends a Call to g_Calls and returns the
 * result that SetResult stored in g_Results for that operation name, or 0 when none was stored.
 * Arg turns each scalar or pointer argument into one 64-bit word, Address records a reference by
 * where the object lives, and ByValue records a record passed by value by its first 32 bits and
 * then overwrites the function's copy. Record also copies the configuration record's 64-bit words
 * at the moment of the call, so a test can compare what the driver saw with the record's later
 * state. All state is global and unlocked, and Reset empties it between tests.
 */
#include "platform/chip/ChipRecorder.h"

#include <cstring>
#include <map>
#include <type_traits>

#include "zaos/drivers/ZoADC.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoEthSwitch.h"
#include "zaos/drivers/ZoEthercatSlave.h"
#include "zaos/drivers/ZoEthernet.h"
#include "zaos/drivers/ZoI2C.h"
#include "zaos/drivers/ZoQSPI.h"
#include "zaos/drivers/ZoTimer.h"

namespace chiprecorder {
namespace {

// Calls in the order made. Calls() hands out this vector by reference, so references to its
// elements can be invalidated by a later call that grows it.
std::vector<Call> g_Calls;
// Keyed by the full operation string given to Record, such as "ZoI2CDriver::DetectDevice".
std::map<std::string, int64_t> g_Results;

// Signed integers and enumerators go through int64_t so negatives sign-extend: an int of -1
// becomes 0xFFFFFFFFFFFFFFFF. Unsigned values zero-fill: an unsigned short of 65535 stays 65535.
template <class T>
uint64_t Arg(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
        return static_cast<uint64_t>(value);
    }
}

// Used for reference parameters; the record holds the address of the caller's object, not its
// contents.
template <class T>
uint64_t Address(T const& object) {
    return reinterpret_cast<uintptr_t>(&object);
}

// A record passed by value: its first field, then the copy is scribbled over.
template <class T>
uint64_t ByValue(T& copy) {
    // Copies only the first 4 bytes, so T must be at least 4 bytes long.
    uint32_t first = 0;
    std::memcpy(&first, &copy, sizeof first);
    // The fill changes only the function's own parameter; the caller's object keeps its values.
    std::memset(static_cast<void*>(&copy), 0xA5, sizeof copy);
    return first;
}

// Pointer results are the stored integer read as an address: SetResult(op, 0x1000) makes a
// pointer-returning operation return address 0x1000. Other results are cast, so -1 answered
// through uint32_t becomes 0xFFFFFFFF.
template <class R>
R Answer(std::string const& operation) {
    auto it = g_Results.find(operation);
    int64_t const result = it == g_Results.end() ? 0 : it->second;
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(static_cast<uintptr_t>(result));
    } else {
        return static_cast<R>(result);
    }
}

// Records one call with a configuration record and answers it.
template <class R, class TRecord>
R Record(char const* operation, TRecord* record, std::vector<uint64_t> arguments) {
    Call call;
    call.operation = operation;
    // Only the address is kept, and it can outlive the record it points to; the contents are in
    // words.
    call.record = record;
    if (record != nullptr) {
        // The word count rounds down: a 20-byte record gives 2 words, and its last 4 bytes are not
        // kept.
        call.words.resize(sizeof(TRecord) / sizeof(uint64_t));
        std::memcpy(call.words.data(), record, call.words.size() * sizeof(uint64_t));
    }
    call.arguments = std::move(arguments);
    // The call is stored before the answer is looked up, so it is recorded whatever the answer is.
    g_Calls.push_back(std::move(call));
    return Answer<R>(operation);
}

// Records one call without a configuration record.
template <class R>
R Record(char const* operation, std::vector<uint64_t> arguments = {}) {
    // A null record with uint64_t as its type leaves record null and words empty.
    return Record<R, uint64_t>(operation, nullptr, std::move(arguments));
}

}  // namespace

// Programmed results are forgotten too, so SetResult must come after Reset.
void Reset() {
    g_Calls.clear();
    g_Results.clear();
}

// A second call for the same operation replaces the first answer; the value holds for every later
// call until Reset.
void SetResult(std::string const& operation, int64_t result) {
    g_Results[operation] = result;
}

std::vector<Call> const& Calls() {
    return g_Calls;
}

}  // namespace chiprecorder

using chiprecorder::Address;
using chiprecorder::Arg;
using chiprecorder::ByValue;
using chiprecorder::Record;

int ZoDMADriver::UpdateDataCount(tConfiguration& config, unsigned count) {
    return Record<int>("ZoDMADriver::UpdateDataCount", &config, {Arg(count)});
}

int ZoEthernetDriver::SendUDPFrame(tConfiguration& config, ZoSocket::tNetAddr const& from,
                                   ZoSocket::tNetAddr const& to, unsigned short flags,
                                   unsigned char* data, unsigned length) {
    // The two addresses are recorded by location only, and the data pointer and length by value;
    // the frame bytes are not copied.
    return Record<int>("ZoEthernetDriver::SendUDPFrame", &config,
                       {Address(from), Address(to), Arg(flags), Arg(data), Arg(length)});
}

int ZoI2CDriver::DetectDevice(tConfiguration& config, unsigned short device, unsigned timeout) {
    return Record<int>("ZoI2CDriver::DetectDevice", &config, {Arg(device), Arg(timeout)});
}
int ZoI2CDriver::ConfigureDMA(tConfiguration& config, ZoDMA** dma) {
    return Record<int>("ZoI2CDriver::ConfigureDMA", &config, {Arg(dma)});
}
int ZoI2CDriver::EnableDMA(tConfiguration& config, ZoDMA** dma) {
    return Record<int>("ZoI2CDriver::EnableDMA", &config, {Arg(dma)});
}
int ZoI2CDriver::DisableDMA(tConfiguration& config, ZoDMA** dma) {
    return Record<int>("ZoI2CDriver::DisableDMA", &config, {Arg(dma)});
}

int ZoQSPIDriver::ComputeFormat(tConfiguration& config, tFormat& format) {
    return Record<int>("ZoQSPIDriver::ComputeFormat", &config, {Address(format)});
}
int ZoQSPIDriver::ReadFmt(tConfiguration& config, tFormat const& format, unsigned instruction,
                          unsigned address, unsigned alternate, unsigned char* data,
                          unsigned length, unsigned timeout) {
    return Record<int>("ZoQSPIDriver::ReadFmt", &config,
                       {Address(format), Arg(instruction), Arg(address), Arg(alternate), Arg(data),
                        Arg(length), Arg(timeout)});
}
int ZoQSPIDriver::WriteFmt(tConfiguration& config, tFormat const& format, unsigned instruction,
                           unsigned address, unsigned alternate, unsigned char* data,
                           unsigned length, unsigned timeout) {
    return Record<int>("ZoQSPIDriver::WriteFmt", &config,
                       {Address(format), Arg(instruction), Arg(address), Arg(alternate), Arg(data),
                        Arg(length), Arg(timeout)});
}

// The timer count is a constant and is not recorded; GetChannelCount is recorded and answers its
// programmed value.
int const ZoTimerDriver::kDeviceCount = 4;
int ZoTimerDriver::GetChannelCount(tConfiguration& config) {
    // The empty list leaves arguments empty while the record's words are still captured.
    return Record<int>("ZoTimerDriver::GetChannelCount", &config, {});
}
int ZoTimerDriver::ConfigurePWMChannels(tConfiguration& config, unsigned channels,
                                        unsigned frequency, ePWMPolarity polarity) {
    // The enumerator is recorded through Arg, sign-extended if negative.
    return Record<int>("ZoTimerDriver::ConfigurePWMChannels", &config,
                       {Arg(channels), Arg(frequency), Arg(polarity)});
}

int ZoEthSwitchDriver::ReadRegister(tConfiguration& config, unsigned device, unsigned address,
                                    unsigned* value) {
    return Record<int>("ZoEthSwitchDriver::ReadRegister", &config,
                       {Arg(device), Arg(address), Arg(value)});
}
int ZoEthSwitchDriver::WriteRegister(tConfiguration& config, unsigned device, unsigned address,
                                     unsigned& value) {
    // The value is a reference here, so its address is recorded, the same form that ReadRegister
    // gets from its pointer.
    return Record<int>("ZoEthSwitchDriver::WriteRegister", &config,
                       {Arg(device), Arg(address), Address(value)});
}
int ZoEthSwitchDriver::SetPortBasedVLAN(tConfiguration& config, unsigned char port,
                                        unsigned members) {
    return Record<int>("ZoEthSwitchDriver::SetPortBasedVLAN", &config, {Arg(port), Arg(members)});
}
int ZoEthSwitchDriver::SetAddressAgeTime(tConfiguration& config, unsigned char seconds) {
    return Record<int>("ZoEthSwitchDriver::SetAddressAgeTime", &config, {Arg(seconds)});
}
int ZoEthSwitchDriver::ConfigureMAC(tConfiguration& config, unsigned port, MACConfig mac) {
    // Elements of a braced list are evaluated left to right, so the port is recorded first; after
    // ByValue the mac parameter holds only 0xA5 bytes.
    return Record<int>("ZoEthSwitchDriver::ConfigureMAC", &config, {Arg(port), ByValue(mac)});
}
int ZoEthSwitchDriver::ConfigurePHY(tConfiguration& config, unsigned phy, PHYConfig settings) {
    return Record<int>("ZoEthSwitchDriver::ConfigurePHY", &config, {Arg(phy), ByValue(settings)});
}
int ZoEthSwitchDriver::ConfigurePort(tConfiguration& config, PortConfig port) {
    return Record<int>("ZoEthSwitchDriver::ConfigurePort", &config, {ByValue(port)});
}
int ZoEthSwitchDriver::GetPHYConfiguration(tConfiguration& config, unsigned phy,
                                           PHYConfig* settings) {
    return Record<int>("ZoEthSwitchDriver::GetPHYConfiguration", &config,
                       {Arg(phy), Arg(settings)});
}

int ZoEthercatSlaveDriver::Init() {
    // Operations without a configuration record are recorded with a null record and no words.
    return Record<int>("ZoEthercatSlaveDriver::Init");
}
void ZoEthercatSlaveDriver::Exit() {
    Record<void>("ZoEthercatSlaveDriver::Exit");
}
void ZoEthercatSlaveDriver::Process() {
    Record<void>("ZoEthercatSlaveDriver::Process");
}
uint32_t ZoEthercatSlaveDriver::GetFeatures() {
    return Record<uint32_t>("ZoEthercatSlaveDriver::GetFeatures");
}
int ZoEthercatSlaveDriver::SetConfig(tConfiguration& config) {
    return Record<int>("ZoEthercatSlaveDriver::SetConfig", &config, {});
}
void ZoEthercatSlaveDriver::IsrPdi() {
    Record<void>("ZoEthercatSlaveDriver::IsrPdi");
}
void ZoEthercatSlaveDriver::IsrSync0() {
    Record<void>("ZoEthercatSlaveDriver::IsrSync0");
}
void ZoEthercatSlaveDriver::IsrSync1() {
    Record<void>("ZoEthercatSlaveDriver::IsrSync1");
}
void* ZoEthercatSlaveDriver::GetPDO(unsigned short index) {
    // Answers null unless a result was programmed for GetPDO.
    return Record<void*>("ZoEthercatSlaveDriver::GetPDO", {Arg(index)});
}
void* ZoEthercatSlaveDriver::GetPDOVar(void* entry) {
    return Record<void*>("ZoEthercatSlaveDriver::GetPDOVar", {Arg(entry)});
}
int ZoEthercatSlaveDriver::GetPDOEntryOffset(void* pdo, int n) {
    // n is signed, so a negative index is recorded sign-extended.
    return Record<int>("ZoEthercatSlaveDriver::GetPDOEntryOffset", {Arg(pdo), Arg(n)});
}

int ZoADCDriver::ClearStatus(tConfiguration& config) {
    return Record<int>("ZoADCDriver::ClearStatus", &config, {});
}
int ZoADCDriver::ConfigureDMA(tConfiguration& config, ZoDMA* dma) {
    // The DMA object is recorded as its pointer value only, as is the ZoDMA** of the I2C
    // operations.
    return Record<int>("ZoADCDriver::ConfigureDMA", &config, {Arg(dma)});
}
int ZoADCDriver::EnableDMA(tConfiguration& config, ZoDMA* dma) {
    return Record<int>("ZoADCDriver::EnableDMA", &config, {Arg(dma)});
}
int ZoADCDriver::DisableDMA(tConfiguration& config, ZoDMA* dma) {
    return Record<int>("ZoADCDriver::DisableDMA", &config, {Arg(dma)});
}
