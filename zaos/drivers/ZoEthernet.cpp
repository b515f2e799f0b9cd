#include "zaos/drivers/ZoEthernet.h"

#include <climits>
#include <new>

namespace {

// The next power of two at or above n, in 32-bit arithmetic (0 above 2^31, 0 for 0).
uint32_t RoundUpToPowerOfTwo(uint32_t n) {
    --n;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

}  // namespace

ZoEthernet::~ZoEthernet() {
    DereferenceFromFactory();
    ReleaseReceiveStorage();
}

int ZoEthernet::Init(ZiNodeConfig const& config) {
    CopyWords(config);
    StampInstance();

    uint32_t const entries = RoundUpToPowerOfTwo(m_Config.receiveEntries);  // 0 above 2^31

    ReleaseReceiveStorage();
    if (entries != 0) {
        uint64_t const bytes = uint64_t{entries} * kReceiveEntrySize;
        m_pRxStorage = new (std::nothrow) unsigned char[bytes];
    }
    // The ring counts its entries in an int: 2^31 entries cannot be indexed.
    if (m_pRxStorage != nullptr && entries <= INT_MAX) {
        SetReceiveRing(m_pRxStorage, entries);
    } else {
        ReleaseReceiveStorage();
    }

    m_Config.rawSockets = &m_lstRawSockets;
    return 0;
}

void ZoEthernet::ReleaseReceiveStorage() {
    delete[] m_pRxStorage;
    m_pRxStorage = nullptr;
    SetReceiveRing(nullptr, 0);
}

void ZoEthernet::SetReceiveRing(unsigned char* storage, uint32_t entries) {
    if (m_RxRing.Configure(storage, kReceiveEntrySize, static_cast<int>(entries))) return;
    // No entries: an empty ring that still has the entry size.
    m_RxRing.m_pBuffer = nullptr;
    m_RxRing.m_nElementCount = 0;
    m_RxRing.m_nElementSize = kReceiveEntrySize;
    m_RxRing.m_nLog2Count = 0;
}

// Host stubs: this machine's Ethernet belongs to the operating system, not to this driver.

int ZoEthernetDriver::ReadPhyRegisters(tConfiguration&, unsigned*, unsigned*, unsigned) {
    return 0;
}
unsigned char* ZoEthernetDriver::GetMACAddr(tConfiguration&) {
    return nullptr;
}
void ZoEthernetDriver::SetMACAddr(tConfiguration&, unsigned char*) {}
unsigned ZoEthernetDriver::GetIPAddr(tConfiguration&) {
    return 0;
}
void ZoEthernetDriver::SetIPAddr(tConfiguration&, unsigned) {}
unsigned ZoEthernetDriver::GetSubnetMask(tConfiguration&) {
    return 0;
}
void ZoEthernetDriver::SetSubnetMask(tConfiguration&, unsigned) {}
unsigned ZoEthernetDriver::GetDefaultGateway(tConfiguration&) {
    return 0;
}
void ZoEthernetDriver::SetDefaultGateway(tConfiguration&, unsigned) {}
void ZoEthernetDriver::FlushARPTable(tConfiguration&) {}
void ZoEthernetDriver::AddARPEntry(tConfiguration&, unsigned, unsigned char*) {}
void ZoEthernetDriver::RegisterRecvNotification(tConfiguration&, void (*)()) {}
int ZoEthernetDriver::SendRAWFrame(tConfiguration&, unsigned char*, unsigned) {
    return 0;
}
int ZoEthernetDriver::SendUDPFrame(tConfiguration&, unsigned, unsigned short, unsigned short,
                                   unsigned char*, unsigned, unsigned short) {
    return 0;
}
