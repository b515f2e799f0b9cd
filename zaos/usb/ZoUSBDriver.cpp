/*
 * Implements ZoUSBDriver over libusb-1.0: Init creates a context, walks the device list and keeps
 * a claimed handle for each device that Matches and OpenAndClaim accept, storing them in the
 * tDeviceSet hung on the configuration. Exit undoes this, releasing interface 0 and closing each
 * handle before Release ends the context and deletes the set. Process and Reset work on that set
 * without changing its handles. All four transfer entry points funnel into Transfer, which checks
 * opened, index, endpoint and length in that order before one libusb_bulk_transfer.
 */
#include "zaos/usb/ZoUSBDriver.h"

#include <libusb.h>

#include <climits>

namespace {

// Interface number claimed on every opened device.
constexpr int kInterface = 0;
// Configuration value passed to libusb_set_configuration.
constexpr int kConfiguration = 1;

// A device we can use: the configured ids, and an interface 0 with an alternate setting in
// configuration 0.
bool Matches(libusb_device* device, ZoUSBDriver::tConfiguration const& config) {
    libusb_device_descriptor descriptor;
    // A device whose descriptor cannot be read is skipped rather than failing the whole walk.
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    // The configured ids are masked to 16 bits before comparison with the descriptor's 16-bit
    // fields.
    if (descriptor.idVendor != (config.vendorId & 0xFFFF) ||
        descriptor.idProduct != (config.productId & 0xFFFF)) {
        return false;
    }
    libusb_config_descriptor* configuration = nullptr;
    // Descriptor index 0 is the first configuration the device reports.
    if (libusb_get_config_descriptor(device, 0, &configuration) != 0 || configuration == nullptr) {
        return false;
    }
    bool usable = configuration->bNumInterfaces > 0 && configuration->interface != nullptr &&
                  configuration->interface[0].num_altsetting > 0;
    // Freed before the verdict is returned, so no descriptor is left outstanding.
    libusb_free_config_descriptor(configuration);
    return usable;
}

libusb_device_handle* OpenAndClaim(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    // Any open failure, such as access denied, skips the device.
    if (libusb_open(device, &handle) != 0 || handle == nullptr) return nullptr;
    (void)libusb_set_configuration(handle, kConfiguration);  // may already be active
    if (libusb_claim_interface(handle, kInterface) != 0) {
        // Closed again when the claim fails, for example when another handle holds interface 0, so
        // no handle stays open without a claim.
        libusb_close(handle);
        return nullptr;
    }
    (void)libusb_set_interface_alt_setting(handle, kInterface, 0);
    return handle;
}

void Release(ZoUSBDriver::tConfiguration& config) {
    // Precondition: deviceSet is not null; Init calls this right after creating the set and Exit
    // after checking it. It closes no handles, so Exit closes them first.
    ZoUSBDriver::tDeviceSet* set = config.deviceSet;
    if (set->context != nullptr) libusb_exit(set->context);
    delete set;
    config.deviceSet = nullptr;
    config.opened = false;
}

}  // namespace

bool ZoUSBDriver::Init(tConfiguration& config) {
    Exit(config);  // a retry or a second Init lets go of the devices the last one holds
    config.opened = false;
    config.deviceCount = 0;
    config.deviceSet = new tDeviceSet;
    // The pointer is cleared so Release skips libusb_exit for a context that was not created.
    if (libusb_init(&config.deviceSet->context) != 0) {
        config.deviceSet->context = nullptr;
        Release(config);
        return false;
    }
    tDeviceSet& set = *config.deviceSet;
    // Turns libusb's own logging off, so the driver prints nothing.
    libusb_set_option(set.context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);

    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(set.context, &list);
    // Without a list nothing can be opened; the context is ended and no set is kept, so ZoUSB
    // treats the node as uninitialised.
    if (count < 0 || list == nullptr) {
        Release(config);
        return false;
    }
    // Stops at the count or at a null entry, whichever comes first.
    for (ssize_t i = 0; i < count && list[i] != nullptr; ++i) {
        if (!Matches(list[i], config)) continue;
        libusb_device_handle* handle = OpenAndClaim(list[i]);
        if (handle == nullptr) continue;
        set.lastOpened = list[i];
        // The index in devices follows opening order: with a matching device, a foreign one and
        // another matching one, indexes 0 and 1 go to the first and third.
        set.devices.push_back(tDevInfo{handle});
        ++config.deviceCount;
    }
    libusb_free_device_list(list, 1);  // open handles keep their own references
    // A set is kept even when empty, so Process can recount and a later Init or Exit can release
    // it.
    config.opened = !set.devices.empty();
    return config.opened;
}

void ZoUSBDriver::Exit(tConfiguration& config) {
    // Cleared first, so transfers return 0 even when there is no set.
    config.opened = false;
    if (config.deviceSet == nullptr) return;
    for (tDevInfo& device : config.deviceSet->devices) {
        if (device.handle == nullptr) continue;
        libusb_release_interface(device.handle, kInterface);
        libusb_close(device.handle);
    }
    Release(config);
}

void ZoUSBDriver::Reset(tConfiguration& config) {
    if (config.deviceSet == nullptr) return;
    for (tDevInfo& device : config.deviceSet->devices) {
        if (device.handle != nullptr) libusb_reset_device(device.handle);
    }
}

void ZoUSBDriver::Process(tConfiguration& config) {
    if (config.deviceSet == nullptr) return;  // with or without an open device
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(config.deviceSet->context, &list);
    if (count < 0 || list == nullptr) {
        // A list that cannot be read counts as no device present; the set and its handles stay as
        // they were.
        config.deviceCount = 0;
        return;
    }
    int present = 0;
    for (ssize_t i = 0; i < count && list[i] != nullptr; ++i) {
        if (Matches(list[i], config)) ++present;
    }
    libusb_free_device_list(list, 1);
    // Counts matching devices attached, open or not; the devices vector stays as Init built it, so
    // indexes keep naming the same handles.
    config.deviceCount = present;
}

int ZoUSBDriver::Transfer(tConfiguration& config, unsigned char* data, unsigned length,
                          unsigned index, unsigned endpoint, int* error) {
    // Checked before everything else: without an open device a call returns 0 even for an index or
    // endpoint that would be refused.
    if (!config.opened) return 0;
    tDeviceSet* set = config.deviceSet;
    // index must name an entry of devices, in opening order.
    if (set == nullptr || index >= set->devices.size() || set->devices[index].handle == nullptr) {
        return -1;
    }
    // An address is one byte; a wider one cut to its low byte would reach another endpoint.
    if (endpoint > kEndpointMax) return -1;
    if (length > static_cast<unsigned>(INT_MAX)) return -1;  // libusb counts in int
    int transferred = 0;
    int result =
        libusb_bulk_transfer(set->devices[index].handle, static_cast<unsigned char>(endpoint), data,
                             static_cast<int>(length), &transferred, kTransferTimeoutMs);
    if (error != nullptr) *error = result;
    // The bytes moved are returned even when libusb reports an error: a time-out after 12 bytes
    // returns 12 and puts LIBUSB_ERROR_TIMEOUT into error.
    return transferred;
}

int ZoUSBDriver::Read(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                      unsigned endpoint) {
    // The IN bit is ORed in before the range check: 0x01 becomes 0x81, 0x81 stays 0x81, and 0x101
    // becomes 0x181, which Transfer refuses.
    return Transfer(config, data, length, index, endpoint | kEndpointIn, nullptr);
}

int ZoUSBDriver::Read(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                      unsigned endpoint, int& error) {
    return Transfer(config, data, length, index, endpoint | kEndpointIn, &error);
}

int ZoUSBDriver::Write(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                       unsigned endpoint) {
    // Passed as given: an address with the IN bit set goes out as it is.
    return Transfer(config, data, length, index, endpoint, nullptr);
}

int ZoUSBDriver::Write(tConfiguration& config, unsigned char* data, unsigned length, unsigned index,
                       unsigned endpoint, int& error) {
    return Transfer(config, data, length, index, endpoint, &error);
}
