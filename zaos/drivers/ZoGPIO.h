// ZoGPIO: the general-purpose I/O front end (class "ZoGPIO", id 6, namespace "dev"), its driver
// ZoGPIODriver and its factory. No tunnel.
//
// Record: ZoGPIODriver::tConfiguration, two words. Init copies them, writes the instance number
// and returns 1. The pins are addressed by port and pin number: the driver's operations other
// than Init and Exit take no record, only the caller's arguments.
//
// Host results: GetPinDirection 6, the other queries 0; writes, debounce and callbacks do
// nothing.
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/drivers/ZoFrontEnd.h"

// Receives pin interrupts on a target; the host has none.
class ZiGPIOInterrupt {
public:
    virtual ~ZiGPIOInterrupt() = default;
};

class ZoGPIODriver : public ZoHostDriver<ZoDriverConfiguration<2>> {
public:
    enum ePinDirection : unsigned {
        kPinInput = 0,
        kPinOutput = 1,
        kPinOpenDrain = 2,
        kPinAlternate = 3,
        kPinAnalog = 4,
    };
    enum eInterruptType : unsigned { kInterruptEdge = 0, kInterruptLevel = 1 };
    enum eInterruptDetail : unsigned {
        kInterruptRisingOrHigh = 0,
        kInterruptFallingOrLow = 1,
        kInterruptBothEdges = 2,
    };

    static uint32_t GetFeatures();
    static void PortWrite(unsigned port, unsigned value);
    static unsigned PortRead(unsigned port);
    static void PinWrite(unsigned port, unsigned pin, unsigned value);
    static unsigned PinRead(unsigned port, unsigned pin);
    static int SetPinDirection(unsigned port, unsigned pin, ePinDirection direction);
    static int GetPinDirection(unsigned port, unsigned pin);
    static void SetDebounce(unsigned port, unsigned pin, unsigned time);
    static int EnableInterrupt(unsigned port, unsigned pin, unsigned line, eInterruptType type,
                               eInterruptDetail detail, eZaosInterruptPriority preemption,
                               eZaosInterruptPriority sub);
    static int DisableInterrupt(unsigned port, unsigned pin, unsigned line);
    static int PeekInterrupt(unsigned port, unsigned pin, unsigned line);
    static void RegisterInterruptCallback(ZiGPIOInterrupt* callback, unsigned port, unsigned pin);
    static void UnregisterInterruptCallback(ZiGPIOInterrupt* callback, unsigned port, unsigned pin);
};

class ZoGPIO : public ZoFrontEnd<ZoGPIODriver, 1> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    void PortWrite(unsigned port, unsigned value) { ZoGPIODriver::PortWrite(port, value); }
    unsigned PortRead(unsigned port) { return ZoGPIODriver::PortRead(port); }
    void PinWrite(unsigned port, unsigned pin, unsigned value) {
        ZoGPIODriver::PinWrite(port, pin, value);
    }
    unsigned PinRead(unsigned port, unsigned pin) { return ZoGPIODriver::PinRead(port, pin); }
    int SetPinDirection(unsigned port, unsigned pin, ZoGPIODriver::ePinDirection direction) {
        return ZoGPIODriver::SetPinDirection(port, pin, direction);
    }
    int GetPinDirection(unsigned port, unsigned pin) {
        return ZoGPIODriver::GetPinDirection(port, pin);
    }
    void SetDebounce(unsigned port, unsigned pin, unsigned time) {
        ZoGPIODriver::SetDebounce(port, pin, time);
    }
    int EnableInterrupt(unsigned port, unsigned pin, unsigned line,
                        ZoGPIODriver::eInterruptType type, ZoGPIODriver::eInterruptDetail detail,
                        eZaosInterruptPriority preemption, eZaosInterruptPriority sub) {
        return ZoGPIODriver::EnableInterrupt(port, pin, line, type, detail, preemption, sub);
    }
    int DisableInterrupt(unsigned port, unsigned pin, unsigned line) {
        return ZoGPIODriver::DisableInterrupt(port, pin, line);
    }
    int PeekInterrupt(unsigned port, unsigned pin, unsigned line) {
        return ZoGPIODriver::PeekInterrupt(port, pin, line);
    }
    void RegisterInterruptCallback(ZiGPIOInterrupt* callback, unsigned port, unsigned pin) {
        ZoGPIODriver::RegisterInterruptCallback(callback, port, pin);
    }
    void UnregisterInterruptCallback(ZiGPIOInterrupt* callback, unsigned port, unsigned pin) {
        ZoGPIODriver::UnregisterInterruptCallback(callback, port, pin);
    }
};

class ZoGPIOFactory : public ZoNodeFactoryOf<ZoGPIO, kClassIdGPIO, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoGPIO"; }
};
