// ZoUART: the serial-port module node (class "ZoUART", id 14, namespace "dev"), and
// ZoUARTInterrupt, its interrupt tunnel (class "ZoUARTInterrupt", id 39, namespace "tunnel"),
// whose callbacks do nothing on the host. Both factories register themselves before main.
//
// ZoUART::Init reads this ZiNodeConfig layout (64-bit words): words 0-9 are not read; word 10
// points to the port path (zaos::string); words 11-19 point to the nine int settings in record
// order (data bits, baud rate, parity, stop bits, then five further ints); words 20-21 point to
// the two byte settings. A null pointer leaves its setting as it was.
//
// Lifecycle: construct -> Init (descriptor holder, closed) -> OpenPort/ClosePort as often as
// wanted -> Exit (closes and releases). The port operations are those of ZoUARTDriver and need a
// preceding Init; the destructor does not close the port.
// Thread rules: a port is used from one thread.
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiModuleTunnel.h"
#include "zaos/node/ZoInterruptTunnel.h"
#include "zaos/serial/ZoUARTDriver.h"

class ZoUART : public ZiModule {
public:
    // Word indices of the ZiNodeConfig layout read by Init.
    static constexpr unsigned kConfigPortPathWord = 10;
    static constexpr unsigned kConfigFirstIntWord = 11;
    static constexpr unsigned kConfigFirstByteWord = 20;
    static constexpr unsigned kConfigWords = 22;

    ZoUART();
    ZoUART(unsigned classId, unsigned instance, void* owner);

    // Copies the settings, creates the closed descriptor holder; returns 0. On an initialised
    // node it first does what Exit does.
    int Init(ZiNodeConfig const& config) override;
    // Closes the port and releases the holder; Init is needed before the next use.
    void Exit() override;
    void Process() override {}
    uint32_t GetFeatures() override { return 1; }

    bool IsPortOpened();
    // Opens and configures the port (see ZoUARTDriver); false when already open, when the open
    // fails, or when the settings are refused (the port then stays open, unconfigured, and
    // ReadFifo still never waits).
    bool OpenPort();
    bool ClosePort();
    int WriteFifo(unsigned char* data, unsigned length);
    int ReadFifo(unsigned char* buffer, unsigned size);

    void EnableInterrupts(unsigned interrupts, eZaosInterruptPriority preemption,
                          eZaosInterruptPriority sub);
    void RegisterInterruptCallback(ZiModuleTunnel* tunnel);
    void UnregisterInterruptCallback(ZiModuleTunnel* tunnel);
    int ReadRxData(unsigned short& data);

    ZoUARTDriver::tConfiguration& Configuration() { return m_Config; }

private:
    ZoUARTDriver::tConfiguration m_Config;
};

class ZoUARTInterrupt : public ZoInterruptTunnel {
public:
    using ZoInterruptTunnel::ZoInterruptTunnel;
};

class ZoUARTFactory : public ZoNodeFactoryOf<ZoUART, kClassIdUART, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoUART"; }
    using StaticConstructor = ZoNodeFactoryStaticConstructor<ZoUARTFactory>;
    static StaticConstructor g_StaticConstructor;
};

class ZoUARTInterruptFactory
    : public ZoNodeFactoryOf<ZoUARTInterrupt, kClassIdUARTInterrupt, kNamespaceTunnel> {
public:
    char const* GetClassName() override { return "ZoUARTInterrupt"; }
    using StaticConstructor = ZoNodeFactoryStaticConstructor<ZoUARTInterruptFactory>;
    static StaticConstructor g_StaticConstructor;
};
