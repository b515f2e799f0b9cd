#include "zaos/drivers/ZoEthercatSlave.h"

namespace {

// Reads the value at the address held in word `word` of the node configuration into `field`,
// byte by byte (the caller's value need not be aligned); a null address leaves `field` alone.
template <class T>
void ReadThrough(ZiNodeConfig const& config, unsigned word, T& field) {
    if (void const* source = config.Pointer<void const>(word)) {
        std::memcpy(&field, source, sizeof field);
    }
}

}  // namespace

int ZoEthercatSlave::Init(ZiNodeConfig const& config) {
    ZoEthercatSlaveDriver::Init();
    ReadThrough(config, kConfigWord1Address, m_Config.word1);
    ReadThrough(config, kConfigWord2Address, m_Config.word2);
    ReadThrough(config, kConfigWord3LowAddress, m_Config.word3Low);
    ReadThrough(config, kConfigWord4Address, m_Config.word4);
    StampInstance();
    return ZoEthercatSlaveDriver::SetConfig(m_Config);
}
