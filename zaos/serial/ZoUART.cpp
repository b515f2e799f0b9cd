/*
 * Adapts the static ZoUARTDriver to a framework module by keeping one driver record per node. The
 * constructors blank the record, Init fills it from the node configuration and asks the driver for
 * a closed descriptor holder, and each port call passes that same record to the matching driver
 * operation. Exit, or the next Init, closes and releases what the previous Init created.
 */
#include "zaos/serial/ZoUART.h"

// Defining these statics is what makes both factories register themselves before main.
ZoUARTFactory::StaticConstructor ZoUARTFactory::g_StaticConstructor;
ZoUARTInterruptFactory::StaticConstructor ZoUARTInterruptFactory::g_StaticConstructor;

namespace {

// Leaves portDescriptor null, the state in which Exit returns at once and the driver's port calls
// fail, so a node that never saw Init is harmless; portPath is not touched.
void ClearSettings(ZoUARTDriver::tConfiguration& config, unsigned instance) {
    config.instance = static_cast<int>(instance);
    config.dataBits = 0;
    config.baudRate = 0;
    config.parity = 0;
    config.stopBits = 0;
    for (int& value : config.further) value = 0;
    for (unsigned char& value : config.furtherBytes) value = 0;
    config.portDescriptor = nullptr;
}

template <class T>
void CopyFrom(ZiNodeConfig const& config, unsigned word, T& target) {
    // A null word leaves the target as it was, so a setting missing from a later configuration
    // keeps its earlier value.
    if (T const* source = config.Pointer<T const>(word)) target = *source;
}

}  // namespace

ZoUART::ZoUART() : ZoUART(kClassIdNone, 0, nullptr) {}

ZoUART::ZoUART(unsigned classId, unsigned instance, void* owner)
    : ZiModule(classId, instance, owner) {
    ClearSettings(m_Config, m_nInstance);
}

int ZoUART::Init(ZiNodeConfig const& config) {
    ZoUARTDriver::Exit(m_Config);  // a second Init must not leak the first holder and port
    m_Config.instance = static_cast<int>(m_nInstance);
    CopyFrom(config, kConfigPortPathWord, m_Config.portPath);
    // Listed in word order: entry i is read from word 11 + i, so word 12 goes to baudRate and word
    // 19 to further[4].
    int* ints[] = {&m_Config.dataBits,   &m_Config.baudRate,   &m_Config.parity,
                   &m_Config.stopBits,   &m_Config.further[0], &m_Config.further[1],
                   &m_Config.further[2], &m_Config.further[3], &m_Config.further[4]};
    for (unsigned i = 0; i < sizeof(ints) / sizeof(ints[0]); ++i) {
        CopyFrom(config, kConfigFirstIntWord + i, *ints[i]);
    }
    CopyFrom(config, kConfigFirstByteWord, m_Config.furtherBytes[0]);
    CopyFrom(config, kConfigFirstByteWord + 1, m_Config.furtherBytes[1]);
    ZoUARTDriver::Init(m_Config);
    return 0;
}

void ZoUART::Exit() {
    ZoUARTDriver::Exit(m_Config);
}

bool ZoUART::IsPortOpened() {
    return ZoUARTDriver::IsPortOpened(m_Config);
}

bool ZoUART::OpenPort() {
    // The && runs SetConfig only after a successful open; when the settings are refused the
    // descriptor stays in the holder, so ClosePort or Exit is still needed.
    return ZoUARTDriver::OpenPort(m_Config) && ZoUARTDriver::SetConfig(m_Config);
}

bool ZoUART::ClosePort() {
    return ZoUARTDriver::ClosePort(m_Config);
}

int ZoUART::WriteFifo(unsigned char* data, unsigned length) {
    return ZoUARTDriver::WriteFifo(m_Config, data, length);
}

int ZoUART::ReadFifo(unsigned char* buffer, unsigned size) {
    return ZoUARTDriver::ReadFifo(m_Config, buffer, size);
}

void ZoUART::EnableInterrupts(unsigned interrupts, eZaosInterruptPriority preemption,
                              eZaosInterruptPriority sub) {
    ZoUARTDriver::EnableInterrupts(m_Config, interrupts, preemption, sub);
}

void ZoUART::RegisterInterruptCallback(ZiModuleTunnel* tunnel) {
    ZoUARTDriver::RegisterInterruptCallback(m_Config, tunnel);
}

void ZoUART::UnregisterInterruptCallback(ZiModuleTunnel* tunnel) {
    ZoUARTDriver::UnregisterInterruptCallback(m_Config, tunnel);
}

int ZoUART::ReadRxData(unsigned short& data) {
    return ZoUARTDriver::ReadRxData(m_Config, data);
}
