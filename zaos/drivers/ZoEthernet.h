// ZoEthernet: the Ethernet controller front end (class "ZoEthernet", id 38, namespace "dev"), its
// driver ZoEthernetDriver and its factory. No tunnel.
//
// Record: ZoEthernetDriver::tConfiguration, eleven words. The low half of word 3 asks for a
// number of receive-ring entries; word 9 is where the driver finds the front end's raw-socket
// list. The other words are the driver's.
//
// Init, in this order: copies the eleven words and writes the instance number; takes n, the low
// half of word 3, raised to the next power of two when it is not one (in 32-bit arithmetic: a
// count above 2^31 becomes 0); releases the ring storage of an earlier Init; takes storage for n
// entries of kReceiveEntrySize bytes (nothrow) and sets the receive ring over it (count n,
// element size 48, shift log2 n); stores the address of the raw-socket list in word 9; returns
// 0. A count of 0, storage that cannot be had, or a count the ring cannot index (2^31) leaves
// the ring without entries; Init still returns 0 and sets word 9.
//
// Exit releases the ring storage (twice is harmless); a later Init sets up afresh. The
// destructor first tells the factory it entered, while that one is still registered under the
// node's class id (Dereference), then releases what Exit has not.
//
// The raw-socket list holds the callers' pointers: it neither copies nor owns the records, which
// must stay valid while listed. Nothing in the framework fills or drains the receive ring.
//
// Operations forward to ZoEthernetDriver. Host results: the address getters and both sends 0
// (GetMACAddr null); setters, FlushARPTable, AddARPEntry and RegisterRecvNotification do
// nothing. SendUDPFrame with two address records belongs to the chip support (platform/chip).
#pragma once

#include "zaos/ZoLinkList.h"
#include "zaos/ZoRingBuffer.h"
#include "zaos/net/ZoSocket.h"
#include "zaos/drivers/ZoFrontEnd.h"

// The Ethernet record, ZoEthernetDriver::tConfiguration.
struct ZoEthernetConfiguration {
    uint32_t instance;
    uint32_t reserved0;
    uint64_t settings1[2];    // words 1-2
    uint32_t receiveEntries;  // low half of word 3: requested receive-ring entries
    uint32_t reserved3;       // high half of word 3, the driver's
    uint64_t settings4[5];    // words 4-8
    ZoLinkList* rawSockets;   // word 9: the front end's raw-socket list, set by Init
    uint64_t settings10;      // word 10
};

class ZoEthernetDriver : public ZoHostDriver<ZoEthernetConfiguration> {
public:
    // A raw Ethernet socket as the driver sees it: the frames of one EtherType go to `receive`.
    struct tRawEthSockInfo {
        unsigned short etherType;
        void (*receive)(unsigned char* frame, unsigned length, void* context);
        void* context;
    };

    static int ReadPhyRegisters(tConfiguration& config, unsigned* addresses, unsigned* values,
                                unsigned count);

    static unsigned char* GetMACAddr(tConfiguration& config);
    static void SetMACAddr(tConfiguration& config, unsigned char* mac);
    static unsigned GetIPAddr(tConfiguration& config);
    static void SetIPAddr(tConfiguration& config, unsigned address);
    static unsigned GetSubnetMask(tConfiguration& config);
    static void SetSubnetMask(tConfiguration& config, unsigned mask);
    static unsigned GetDefaultGateway(tConfiguration& config);
    static void SetDefaultGateway(tConfiguration& config, unsigned address);
    static void FlushARPTable(tConfiguration& config);
    static void AddARPEntry(tConfiguration& config, unsigned address, unsigned char* mac);
    static void RegisterRecvNotification(tConfiguration& config, void (*notify)());
    static int SendRAWFrame(tConfiguration& config, unsigned char* frame, unsigned length);
    static int SendUDPFrame(tConfiguration& config, unsigned address, unsigned short port,
                            unsigned short sourcePort, unsigned char* data, unsigned length,
                            unsigned short flags);

    // Chip support.
    static int SendUDPFrame(tConfiguration& config, ZoSocket::tNetAddr const& from,
                            ZoSocket::tNetAddr const& to, unsigned short flags, unsigned char* data,
                            unsigned length);
};

class ZoEthernet : public ZoFrontEnd<ZoEthernetDriver> {
public:
    static constexpr unsigned kReceiveEntrySize = 48;

    using ZoFrontEnd::ZoFrontEnd;
    ~ZoEthernet() override;

    int Init(ZiNodeConfig const& config) override;
    void Exit() override { ReleaseReceiveStorage(); }

    void AddRawSocket(ZoEthernetDriver::tRawEthSockInfo* info) { m_lstRawSockets.Add(info); }
    void RemoveRawSocket(ZoEthernetDriver::tRawEthSockInfo* info) { m_lstRawSockets.Remove(info); }
    ZoLinkList& GetRawSockets() { return m_lstRawSockets; }
    // The receive ring: kReceiveEntrySize-byte entries over storage the front end owns.
    ZoRingBuffer const& GetReceiveRing() const { return m_RxRing; }

    int SendUDPFrame(ZoSocket::tNetAddr const& from, ZoSocket::tNetAddr const& to,
                     unsigned short flags, unsigned char* data, unsigned length) {
        return ZoEthernetDriver::SendUDPFrame(m_Config, from, to, flags, data, length);
    }
    int SendUDPFrame(unsigned address, unsigned short port, unsigned short sourcePort,
                     unsigned char* data, unsigned length, unsigned short flags) {
        return ZoEthernetDriver::SendUDPFrame(m_Config, address, port, sourcePort, data, length,
                                              flags);
    }
    unsigned char* GetMACAddr() { return ZoEthernetDriver::GetMACAddr(m_Config); }
    void SetMACAddr(unsigned char* mac) { ZoEthernetDriver::SetMACAddr(m_Config, mac); }
    unsigned GetIPAddr() { return ZoEthernetDriver::GetIPAddr(m_Config); }
    void SetIPAddr(unsigned address) { ZoEthernetDriver::SetIPAddr(m_Config, address); }
    unsigned GetSubnetMask() { return ZoEthernetDriver::GetSubnetMask(m_Config); }
    void SetSubnetMask(unsigned mask) { ZoEthernetDriver::SetSubnetMask(m_Config, mask); }
    unsigned GetDefaultGateway() { return ZoEthernetDriver::GetDefaultGateway(m_Config); }
    void SetDefaultGateway(unsigned address) {
        ZoEthernetDriver::SetDefaultGateway(m_Config, address);
    }
    void FlushARPTable() { ZoEthernetDriver::FlushARPTable(m_Config); }
    void AddARPEntry(unsigned address, unsigned char* mac) {
        ZoEthernetDriver::AddARPEntry(m_Config, address, mac);
    }
    void RegisterRecvNotification(void (*notify)()) {
        ZoEthernetDriver::RegisterRecvNotification(m_Config, notify);
    }
    int SendRAWFrame(unsigned char* frame, unsigned length) {
        return ZoEthernetDriver::SendRAWFrame(m_Config, frame, length);
    }

private:
    void ReleaseReceiveStorage();
    void SetReceiveRing(unsigned char* storage, uint32_t entries);

    ZoLinkList m_lstRawSockets;
    unsigned char* m_pRxStorage = nullptr;
    ZoRingBuffer m_RxRing;
};

class ZoEthernetFactory : public ZoNodeFactoryOf<ZoEthernet, kClassIdEthernet, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoEthernet"; }
};
