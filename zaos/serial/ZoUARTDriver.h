// ZoUARTDriver: a serial device file in raw mode, as static operations over a configuration.
//
// A port is opened (`OpenPort`), then configured (`SetConfig`): raw input and output, no echo,
// no canonical mode or signals, the configured speed, character size, parity and stop bits,
// receiver on, modem lines ignored, no hardware flow control, and reads that return at once with
// what is waiting (VMIN 0, VTIME 0). The device is opened as every file the framework writes
// (ZoFileReplacement::OpenInPlace): another user's link or file in a sticky folder open to all
// (a virtual port's link in /tmp) is refused, as is a FIFO; non-blocking so that a line without
// carrier cannot hang the open; `SetConfig` puts it back to blocking mode whether or not the
// settings were accepted. A refused setting (a speed not in the table, data bits outside 5..8)
// leaves the port open with its previous attributes; reads still never wait (see `ReadFifo`).
//
// Ownership: `Init` creates the descriptor holder (-1 while closed), `Exit` closes the descriptor
// and releases the holder. Port operations need a preceding `Init`.
// Errors: open, configuration and close report false; `WriteFifo` and `ReadFifo` return the
// system call's result (-1 with errno, or -1 when the port is closed); a read on a port that hung
// up (unplugged, a pty whose master closed) fails with EIO instead of reading as an idle line.
// Nothing is printed.
// Thread rules: a port is used from one thread; a write is one system call, which waits for
// room on a full line and may take part of the data (a signal handler that runs before a byte
// went does not fail it: the call is made again, as it is when a read on another thread held
// the descriptor non-blocking); a read polls the port without waiting first and reads only
// what is ready, non-blocking for that one call (the descriptor's O_NONBLOCK is set and put
// back around it), so it never waits, whatever the port's attributes (VMIN above 0 with an
// inter-byte timer included): it returns at once with what is there.
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/ZoString.h"

#include <termios.h>

class ZiModuleTunnel;

class ZoUARTDriver {
public:
    static constexpr int kParityOdd = 1;
    static constexpr int kParityEven = 2;
    static constexpr int kTwoStopBits = 3;

    struct tConfiguration {
        int instance;
        zaos::string portPath;  // device file to open
        int dataBits;           // 5 to 8
        int baudRate;           // bits per second, one of the speed table
        int parity;             // kParityOdd, kParityEven, anything else: none
        int stopBits;           // kTwoStopBits, anything else: one
        int further[5];         // carried from the configuration, unused on the host
        unsigned char furtherBytes[2];
        int* portDescriptor;  // heap holder of the descriptor, -1 while closed; null before Init
    };

    static bool Init(tConfiguration& config);
    static void Exit(tConfiguration& config);

    // Opens the device only; false when already open or when the open fails.
    static bool OpenPort(tConfiguration& config);
    // Configures the open port as described above; false when closed, refused or not applied.
    static bool SetConfig(tConfiguration& config);
    static bool IsPortOpened(tConfiguration const& config);
    // Closes an open port; false when it was not open.
    static bool ClosePort(tConfiguration& config);

    static int WriteFifo(tConfiguration& config, unsigned char* data, unsigned length);
    // Returns the bytes waiting (at most size), 0 at once when none are ready on a live line
    // (also for a partial line while a refused setting left canonical mode), -1 on error
    // (errno; EIO once the port hung up).
    static int ReadFifo(tConfiguration& config, unsigned char* buffer, unsigned size);

    static unsigned GetFeatures(tConfiguration& config);

    // Interrupts do not exist on the host: these do nothing.
    static void EnableInterrupts(tConfiguration& config, unsigned interrupts,
                                 eZaosInterruptPriority preemption, eZaosInterruptPriority sub);
    static void DisableInterrupts(tConfiguration& config, unsigned interrupts);
    static void RegisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    static void UnregisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    // Returns 0 and leaves `data` unchanged.
    static int ReadRxData(tConfiguration& config, unsigned short& data);

    // The termios speed for a rate in bits per second; false for a rate not in the table.
    static bool SpeedFor(int bitsPerSecond, speed_t& speed);
    // Turns `attributes` (the port's current ones) into the raw-mode record for `config`;
    // false, with `attributes` untouched, when the rate or the data bits are refused.
    static bool BuildAttributes(tConfiguration const& config, termios& attributes);
};
