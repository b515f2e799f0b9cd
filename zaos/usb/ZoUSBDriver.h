// ZoUSBDriver: bulk transfers to every attached USB device with one vendor and product id,
// through libusb-1.0.
//
// `Init` opens each matching device (one whose configuration 0 has an interface 0 with at least
// one alternate setting), claims interface 0 and keeps the handles in opening order; a device
// index names one of them. `Read` and `Write` are synchronous bulk transfers that wait at most
// kTransferTimeoutMs and return the bytes actually moved (a short transfer, or one cut by the
// time-out, reports what arrived; the libusb code goes to the optional `error`). They return 0
// when no device is open, and -1 for an index that names no open device, an endpoint address
// above kEndpointMax or a length above INT_MAX, which libusb cannot count (then nothing is
// transferred, `data` and `error` are left as they were).
//
// Ownership: the device set (context and handles) is created by `Init` and released by `Exit`
// or by the next `Init`, which lets go of the earlier set first (so `Init` may be retried until
// a device is plugged in). Zero-initialise the configuration before its first `Init`. `Exit` on
// a configuration without a device set does nothing, so it may run twice.
// A configuration owns its set: do not copy one that holds a set (both copies would release it).
// Thread rules: none; one thread uses a configuration. Nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

class ZoUSBDriver {
public:
    static constexpr unsigned kTransferTimeoutMs = 10;
    static constexpr unsigned kEndpointIn = 0x80;
    static constexpr unsigned kEndpointMax = 0xFF;  // an endpoint address is one byte

    struct tDevInfo {
        libusb_device_handle* handle;
    };

    // What `Init` acquired: the libusb context and the open devices in opening order.
    struct tDeviceSet {
        libusb_device* lastOpened = nullptr;
        libusb_context* context = nullptr;
        std::vector<tDevInfo> devices;
    };

    // Its first five 64-bit words are the image that `ZoUSB::Init` copies from its
    // configuration: the vendor id in bytes 4-5 of word 0, the product id in bytes 0-1 of word 1.
    struct tConfiguration {
        bool opened;         // at least one device is open
        uint32_t vendorId;   // 16-bit id in a 32-bit field
        uint32_t productId;  // 16-bit id in a 32-bit field
        int further[3];      // carried from the configuration, unused
        int deviceCount;     // devices opened by Init, devices present after a refresh
        int instance;
        tDeviceSet* deviceSet;  // null when none
    };

    // Releases an earlier device set, then opens every matching device; true when at least one
    // is open. A failed Init keeps its (empty) set for `Process`; without libusb (no context or
    // no device list) the configuration keeps no device set.
    static bool Init(tConfiguration& config);
    // Releases interface 0 of each open device, closes them, ends the context, drops the set.
    static void Exit(tConfiguration& config);
    // Resets every open device.
    static void Reset(tConfiguration& config);
    // Recounts the matching devices present, whether or not one is open (0 when the list cannot
    // be read); opens nothing. Nothing without a device set.
    static void Process(tConfiguration& config);

    // Bulk IN from `endpoint | 0x80` of device `index`; -1 when that is above kEndpointMax.
    static int Read(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                    unsigned endpoint);
    static int Read(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                    unsigned endpoint, int& error);
    // Bulk transfer to `endpoint` as given; -1 when it is above kEndpointMax.
    static int Write(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                     unsigned endpoint);
    static int Write(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                     unsigned endpoint, int& error);

private:
    static int Transfer(tConfiguration& config, unsigned char* data, unsigned length,
                        unsigned index, unsigned endpoint, int* error);
};

static_assert(offsetof(ZoUSBDriver::tConfiguration, vendorId) == 4, "vendor id in word 0");
static_assert(offsetof(ZoUSBDriver::tConfiguration, productId) == 8, "product id in word 1");
static_assert(sizeof(ZoUSBDriver::tConfiguration) == 5 * sizeof(uint64_t), "five words");
