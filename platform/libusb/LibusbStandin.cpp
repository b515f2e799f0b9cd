// Scriptable stand-in for the libusb-1.0 calls of the USB module (see LibusbStandin.h).
#include "platform/libusb/LibusbStandin.h"

#include <libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>

// The opaque libusb types, as this stand-in models them.
struct libusb_context {
    // Contexts are told apart by address in Bus::contexts; the field only gives the type a size.
    int unused = 0;
};

// number indexes the parallel Bus vectors devices, objects, scripts and resets; refs counts list
// entries, libusb_ref_device calls and open handles.
struct libusb_device {
    int number = 0;
    int refs = 0;
};

// The interface numbers this handle has claimed.
struct libusb_device_handle {
    libusb_device* device = nullptr;
    std::set<int> claimed;
};

namespace usbstandin {
namespace {

// Owns the descriptor and the arrays its pointers lead into, so config.interface and
// interfaces[0].altsetting stay valid until the holder is erased; the vectors are not resized
// after those pointers are taken.
struct ConfigHolder {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<libusb_interface_descriptor> altSettings;
};

// The vectors devices, objects, scripts and resets grow together in AddDevice and are indexed by
// device number. handles, lists and configs map each pointer given out to its owner, so erasing an
// entry frees it. misuse counts calls made with unknown contexts, devices or handles or with null
// outputs; none of them aborts.
struct Bus {
    std::vector<Device> devices;
    // unique_ptr keeps each handed-out address fixed when the vector grows.
    std::vector<std::unique_ptr<libusb_device>> objects;  // one per device, stable addresses
    // Per device, the answers queued for bulk transfers, used first in, first out.
    std::vector<std::deque<Transfer>> scripts;
    std::vector<int> resets;
    std::set<std::unique_ptr<libusb_context>> contexts;
    std::map<libusb_device_handle*, std::unique_ptr<libusb_device_handle>> handles;
    std::map<libusb_device**, std::unique_ptr<libusb_device*[]>> lists;
    std::map<libusb_config_descriptor*, std::unique_ptr<ConfigHolder>> configs;
    std::vector<TransferCall> transfers;
    int initResult = 0;
    int listResult = 0;
    // Stays -1 until libusb_set_option sets the log level.
    int logLevel = -1;
    int misuse = 0;
};

// A function-local static, built on first use.
Bus& TheBus() {
    static Bus bus;
    return bus;
}

// A set of unique_ptr cannot be searched by a raw pointer with its default comparator, so the
// search is linear.
bool IsLiveContext(libusb_context* ctx) {
    for (auto const& c : TheBus().contexts) {
        if (c.get() == ctx) return true;
    }
    return false;
}

bool IsDevice(libusb_device* dev) {
    Bus& bus = TheBus();
    return std::any_of(bus.objects.begin(), bus.objects.end(),
                       [dev](auto const& o) { return o.get() == dev; });
}

libusb_device_handle* FindHandle(libusb_device_handle* handle) {
    auto& handles = TheBus().handles;
    return handles.count(handle) != 0 ? handle : nullptr;
}

// A device must be referenced (listed or opened) to be used.
bool IsUsableDevice(libusb_device* dev) {
    // The address is checked to be one of ours before refs is read. A device whose last reference
    // was dropped has refs 0 and is refused.
    return dev != nullptr && IsDevice(dev) && dev->refs > 0;
}

// The handle must already have been found in Bus::handles.
Device const& Script(libusb_device_handle* handle) {
    return TheBus().devices[handle->device->number];
}

// Some interface of the device is claimed, through any handle.
bool AnyClaimed(libusb_device* dev) {
    // Looks at every open handle of the device, not only the caller's.
    auto const& handles = TheBus().handles;
    return std::any_of(handles.begin(), handles.end(), [dev](auto const& h) {
        return h.second->device == dev && !h.second->claimed.empty();
    });
}

}  // namespace

// Assigning a fresh Bus frees every context, handle, list and descriptor, so pointers handed out
// earlier dangle; device numbers restart at 0.
void Reset() {
    TheBus() = Bus();
}

// The number is the device's index: the first device added is 0, the next 1.
int AddDevice(Device const& device) {
    Bus& bus = TheBus();
    int number = static_cast<int>(bus.devices.size());
    bus.devices.push_back(device);
    bus.objects.push_back(std::make_unique<libusb_device>());
    bus.objects.back()->number = number;
    bus.scripts.emplace_back();
    bus.resets.push_back(0);
    return number;
}

// at throws std::out_of_range for an unknown number. The reference can be invalidated by a later
// AddDevice that grows the vector.
Device& DeviceAt(int device) {
    return TheBus().devices.at(device);
}

void QueueTransfer(int device, Transfer const& transfer) {
    TheBus().scripts.at(device).push_back(transfer);
}

// The code is returned by every later libusb_init until Reset or FailInit(0).
void FailInit(int code) {
    TheBus().initResult = code;
}
void FailDeviceList(int code) {
    TheBus().listResult = code;
}

std::vector<TransferCall> const& Transfers() {
    return TheBus().transfers;
}
int LiveContexts() {
    return static_cast<int>(TheBus().contexts.size());
}
int OpenHandles() {
    return static_cast<int>(TheBus().handles.size());
}

int ClaimedInterfaces() {
    int n = 0;
    for (auto const& h : TheBus().handles) n += static_cast<int>(h.second->claimed.size());
    return n;
}

// Returns to 0 once every list is freed with unref and every handle is closed.
int DeviceReferences() {
    int n = 0;
    for (auto const& o : TheBus().objects) n += o->refs;
    return n;
}

int OutstandingConfigDescriptors() {
    return static_cast<int>(TheBus().configs.size());
}
int ResetCount(int device) {
    return TheBus().resets.at(device);
}
int LogLevel() {
    return TheBus().logLevel;
}
int Misuse() {
    return TheBus().misuse;
}

}  // namespace usbstandin

using usbstandin::TheBus;

extern "C" {

int libusb_init(libusb_context** ctx) {
    auto& bus = TheBus();
    // A null ctx counts as misuse even when init is programmed to fail, since this check comes
    // first.
    if (ctx == nullptr) {
        ++bus.misuse;  // the module always works in a context of its own
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (bus.initResult != 0) return bus.initResult;
    auto context = std::make_unique<libusb_context>();
    *ctx = context.get();
    bus.contexts.insert(std::move(context));
    return 0;
}

void libusb_exit(libusb_context* ctx) {
    auto& contexts = TheBus().contexts;
    for (auto it = contexts.begin(); it != contexts.end(); ++it) {
        if (it->get() == ctx) {
            contexts.erase(it);
            return;
        }
    }
    ++TheBus().misuse;
}

// Only the log level is read; every other option is accepted and ignored with 0.
int libusb_set_option(libusb_context* ctx, enum libusb_option option, ...) {
    if (!usbstandin::IsLiveContext(ctx)) {
        ++TheBus().misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (option == LIBUSB_OPTION_LOG_LEVEL) {
        va_list args;
        va_start(args, option);
        TheBus().logLevel = va_arg(args, int);
        va_end(args);
    }
    return 0;
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    auto& bus = TheBus();
    if (!usbstandin::IsLiveContext(ctx) || list == nullptr) {
        ++bus.misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The programmed failure is returned before any array is allocated.
    if (bus.listResult != 0) return bus.listResult;
    // Only attached devices are listed, and each gains a reference. With three devices and device
    // 1 detached, the array is {device 0, device 2, null}, 2 is returned, and devices 0 and 2
    // reach one reference.
    std::vector<libusb_device*> attached;
    for (size_t i = 0; i < bus.devices.size(); ++i) {
        if (bus.devices[i].attached) attached.push_back(bus.objects[i].get());
    }
    auto array = std::make_unique<libusb_device*[]>(attached.size() + 1);
    for (size_t i = 0; i < attached.size(); ++i) {
        array[i] = attached[i];
        ++attached[i]->refs;
    }
    array[attached.size()] = nullptr;
    *list = array.get();
    bus.lists[array.get()] = std::move(array);
    return static_cast<ssize_t>(attached.size());
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    auto& lists = TheBus().lists;
    auto it = lists.find(list);
    // A null list is ignored; an unknown non-null list counts as misuse.
    if (it == lists.end()) {
        if (list != nullptr) ++TheBus().misuse;
        return;
    }
    // Without unref_devices the listed references stay, and DeviceReferences shows them.
    if (unref_devices) {
        for (libusb_device** d = list; *d != nullptr; ++d) libusb_unref_device(*d);
    }
    lists.erase(it);
}

// On misuse the device is returned with refs unchanged.
libusb_device* libusb_ref_device(libusb_device* dev) {
    if (!usbstandin::IsUsableDevice(dev)) {
        ++TheBus().misuse;
        return dev;
    }
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device* dev) {
    // Unref of a device with refs 0 is misuse, so refs never goes negative.
    if (!usbstandin::IsUsableDevice(dev)) {
        ++TheBus().misuse;
        return;
    }
    --dev->refs;
}

// Adds no reference to the device.
libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
    if (usbstandin::FindHandle(dev_handle) == nullptr) {
        ++TheBus().misuse;
        return nullptr;
    }
    return dev_handle->device;
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    if (!usbstandin::IsUsableDevice(dev) || desc == nullptr) {
        ++TheBus().misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    usbstandin::Device const& d = TheBus().devices[dev->number];
    // Zeroing first leaves every field that is not set below at 0; only the vendor and product ids
    // come from the device script.
    std::memset(desc, 0, sizeof(*desc));
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->idVendor = d.vendorId;
    desc->idProduct = d.productId;
    desc->bNumConfigurations = 1;
    return 0;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                 struct libusb_config_descriptor** config) {
    auto& bus = TheBus();
    if (!usbstandin::IsUsableDevice(dev) || config == nullptr) {
        ++bus.misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    usbstandin::Device const& d = bus.devices[dev->number];
    // Only configuration index 0 exists, and a device scripted as unreadable answers NOT_FOUND.
    if (config_index != 0 || !d.configReadable) return LIBUSB_ERROR_NOT_FOUND;
    auto holder = std::make_unique<usbstandin::ConfigHolder>();
    // Negative scripted counts become empty arrays. With 2 interfaces and 3 settings, interface 0
    // gets settings 0, 1 and 2, and interface 1 keeps a null altsetting and 0 settings from
    // value-initialization.
    holder->altSettings.resize(std::max(d.altSettings, 0));
    for (size_t i = 0; i < holder->altSettings.size(); ++i) {
        holder->altSettings[i].bLength = LIBUSB_DT_INTERFACE_SIZE;
        holder->altSettings[i].bDescriptorType = LIBUSB_DT_INTERFACE;
        holder->altSettings[i].bAlternateSetting = static_cast<uint8_t>(i);
    }
    holder->interfaces.resize(std::max(d.interfaces, 0));
    if (!holder->interfaces.empty()) {
        holder->interfaces[0].altsetting = holder->altSettings.data();
        holder->interfaces[0].num_altsetting = d.altSettings;
    }
    holder->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    holder->config.bDescriptorType = LIBUSB_DT_CONFIG;
    holder->config.bNumInterfaces = static_cast<uint8_t>(holder->interfaces.size());
    holder->config.bConfigurationValue = 1;
    holder->config.interface = holder->interfaces.data();
    *config = &holder->config;
    // Keyed by the pointer the caller receives, which libusb_free_config_descriptor looks up.
    bus.configs[&holder->config] = std::move(holder);
    return 0;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (config == nullptr) return;
    // Freeing the same descriptor twice counts as misuse.
    if (TheBus().configs.erase(config) == 0) ++TheBus().misuse;
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    auto& bus = TheBus();
    if (!usbstandin::IsUsableDevice(dev) || dev_handle == nullptr) {
        ++bus.misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // A scripted open failure is returned before any handle exists. On success the handle holds
    // one device reference, released by libusb_close.
    int result = bus.devices[dev->number].openResult;
    if (result != 0) return result;
    auto handle = std::make_unique<libusb_device_handle>();
    handle->device = dev;
    ++dev->refs;
    *dev_handle = handle.get();
    bus.handles[handle.get()] = std::move(handle);
    return 0;
}

void libusb_close(libusb_device_handle* dev_handle) {
    auto& handles = TheBus().handles;
    auto it = handles.find(dev_handle);
    if (it == handles.end()) {
        ++TheBus().misuse;
        return;
    }
    // Erasing the handle also drops its claimed interfaces, so ClaimedInterfaces goes down without
    // release calls.
    --it->second->device->refs;
    handles.erase(it);
}

int libusb_set_configuration(libusb_device_handle* dev_handle, int configuration) {
    if (usbstandin::FindHandle(dev_handle) == nullptr) {
        ++TheBus().misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The kernel leaves the configuration alone while any interface is claimed; -1 unconfigures.
    if (usbstandin::AnyClaimed(dev_handle->device)) return LIBUSB_ERROR_BUSY;
    // Only configuration 1 exists.
    return configuration == 1 || configuration == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    auto& bus = TheBus();
    if (usbstandin::FindHandle(dev_handle) == nullptr) {
        ++bus.misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    usbstandin::Device const& device = usbstandin::Script(dev_handle);
    // The interface number must be below the scripted interface count.
    if (interface_number < 0 || interface_number >= device.interfaces) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // libusb answers a claim the handle already holds without asking the kernel.
    if (dev_handle->claimed.count(interface_number) != 0) return 0;
    // A scripted claim failure hits only new claims, since a claim the handle already holds was
    // answered above.
    if (device.claimResult != 0) return device.claimResult;
    // The kernel gives an interface to one open file at a time.
    for (auto const& [other, held] : bus.handles) {
        if (other != dev_handle && held->device == dev_handle->device &&
            held->claimed.count(interface_number) != 0) {
            return LIBUSB_ERROR_BUSY;
        }
    }
    dev_handle->claimed.insert(interface_number);
    return 0;
}

int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    if (usbstandin::FindHandle(dev_handle) == nullptr) {
        ++TheBus().misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Releasing an interface this handle has not claimed answers NOT_FOUND.
    return dev_handle->claimed.erase(interface_number) != 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_set_interface_alt_setting(libusb_device_handle* dev_handle, int interface_number,
                                     int alternate_setting) {
    if (usbstandin::FindHandle(dev_handle) == nullptr) {
        ++TheBus().misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The interface must be claimed through this very handle.
    if (dev_handle->claimed.count(interface_number) == 0) return LIBUSB_ERROR_NOT_FOUND;
    // Interface 0 has the scripted alternate settings, the others only setting 0.
    int settings = interface_number == 0 ? usbstandin::Script(dev_handle).altSettings : 1;
    // With 3 scripted settings, settings 0 to 2 are accepted on interface 0, and 3 is refused.
    return alternate_setting >= 0 && alternate_setting < settings ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_reset_device(libusb_device_handle* dev_handle) {
    if (usbstandin::FindHandle(dev_handle) == nullptr) {
        ++TheBus().misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Only the count changes; handles and claims stay as they were.
    ++TheBus().resets[dev_handle->device->number];
    return 0;
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length,
                         unsigned int timeout) {
    auto& bus = TheBus();
    if (usbstandin::FindHandle(dev_handle) == nullptr || length < 0 ||
        (data == nullptr && length > 0)) {
        ++bus.misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    int number = dev_handle->device->number;
    usbstandin::TransferCall call{number, endpoint, length, timeout, {}};
    usbstandin::Transfer answer;
    auto& script = bus.scripts[number];
    // With no queued answer the transfer times out and moves no bytes in either direction.
    if (script.empty()) {
        answer.result = LIBUSB_ERROR_TIMEOUT;
        answer.accepted = 0;
    } else {
        answer = script.front();
        script.pop_front();
    }
    int moved = 0;
    // LIBUSB_ENDPOINT_IN marks the device-to-host direction. With length 64 and 10 scripted bytes,
    // 10 bytes are copied and reported; scripted bytes beyond length are dropped.
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        moved = std::min(length, static_cast<int>(answer.data.size()));
        if (moved > 0) std::memcpy(data, answer.data.data(), moved);
    } else {
        // A negative accepted takes everything: with length 64 and accepted 16, written holds the
        // first 16 bytes and 16 is reported.
        moved = answer.accepted < 0 ? length : std::min(length, answer.accepted);
        call.written.assign(data, data + moved);
    }
    // actual_length may be null.
    if (actual_length != nullptr) *actual_length = moved;
    // The call is recorded whatever the result, and the scripted result is returned even when
    // bytes moved.
    bus.transfers.push_back(std::move(call));
    return answer.result;
}

}  // extern "C"
