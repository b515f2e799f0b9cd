// Scriptable stand-in for the part of libusb-1.0 that the USB module uses.
//
// A test links this library in place of the real libusb and scripts a bus: devices with their
// ids and descriptors, whether opening or claiming them fails, and the answer of every bulk
// transfer in order. The stand-in records what the code under test did (transfers with their
// endpoint, length, time-out and written bytes, resets, open handles, claimed interfaces,
// contexts, device references) so a test can check both results and clean-up. As with the
// kernel, an interface claimed through one handle is refused to every other handle of its device
// (LIBUSB_ERROR_BUSY) until it is released or that handle is closed, and the configuration cannot
// be set while any interface of the device is claimed (LIBUSB_ERROR_BUSY). As with libusb, a claim
// the handle already holds answers 0, and an interface or alternate setting the device lacks
// answers LIBUSB_ERROR_NOT_FOUND.
//
// Implemented: libusb_init, libusb_exit, libusb_set_option, libusb_get_device_list,
// libusb_free_device_list, libusb_ref_device, libusb_unref_device, libusb_get_device,
// libusb_get_device_descriptor, libusb_get_config_descriptor, libusb_free_config_descriptor,
// libusb_open, libusb_close, libusb_set_configuration, libusb_claim_interface,
// libusb_release_interface, libusb_set_interface_alt_setting, libusb_reset_device,
// libusb_bulk_transfer. Signatures and types are those of the public <libusb.h>.
//
// Thread rules: none; one test thread scripts and calls. Calls with pointers the stand-in did not
// hand out (or already took back) are counted as misuse and answered with an error.
#pragma once

#include <cstdint>
#include <vector>

namespace usbstandin {

// The answer to one bulk transfer. IN transfers deliver up to `data.size()` bytes (never more
// than asked); OUT transfers accept `accepted` bytes (-1: all that were offered).
struct Transfer {
    int result = 0;  // a libusb status: 0 or LIBUSB_ERROR_*
    std::vector<uint8_t> data;
    int accepted = -1;
};

struct Device {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool configReadable = true;  // configuration descriptor 0 can be read
    int interfaces = 1;          // bNumInterfaces of configuration 0 (configuration value 1)
    int altSettings = 1;         // alternate settings of interface 0; the others have one
    int openResult = 0;          // what libusb_open answers
    int claimResult = 0;         // what claiming an interface the handle does not hold answers
    bool attached = true;        // listed by libusb_get_device_list
};

// One bulk transfer as the code under test asked for it.
struct TransferCall {
    int device;  // number returned by AddDevice
    unsigned endpoint;
    int length;
    unsigned timeoutMs;
    std::vector<uint8_t> written;  // OUT transfers: the bytes that were accepted
};

// Forgets every device, script and record. Contexts, handles and descriptors still held by the
// code under test become misuse when they come back.
void Reset();

// Adds a device to the bus; returns its number (0, 1, ... in order of addition, which is also
// the order of libusb_get_device_list).
int AddDevice(Device const& device);
Device& DeviceAt(int device);

// Queues the answer to the next bulk transfer on a device. Without a queued answer a transfer
// times out having moved nothing.
void QueueTransfer(int device, Transfer const& transfer);

// Makes libusb_init or libusb_get_device_list fail with the given code (0: succeed again).
void FailInit(int code);
void FailDeviceList(int code);

// Records.
std::vector<TransferCall> const& Transfers();
int LiveContexts();
int OpenHandles();
int ClaimedInterfaces();             // interfaces claimed and not released, over all handles
int DeviceReferences();              // references held over all devices
int OutstandingConfigDescriptors();  // got and not freed
int ResetCount(int device);
int LogLevel();  // last LIBUSB_OPTION_LOG_LEVEL set, -1 when never set
int Misuse();

}  // namespace usbstandin
