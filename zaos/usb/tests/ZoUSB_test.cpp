// The USB module on a scripted bus (platform/libusb stands in for libusb-1.0).
#include "zaos/usb/ZoUSB.h"

#include "platform/libusb/LibusbStandin.h"
#include "zaos/node/tests/NodeConfigHelper.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdint>
#include <vector>

namespace {

// Ids that the node configuration carries and that matching devices report.
constexpr uint16_t kVendor = 0x1234;
constexpr uint16_t kProduct = 0xABCD;

// A device with the configured ids and otherwise default settings, which Init opens.
usbstandin::Device Matching() {
    usbstandin::Device d;
    d.vendorId = kVendor;
    d.productId = kProduct;
    return d;
}

// Differs only in product id, so Matches refuses it at the id check.
usbstandin::Device Other() {
    usbstandin::Device d = Matching();
    d.productId = 0x0001;
    return d;
}

// The configuration image ZoUSB::Init reads: vendor id in bytes 4-5 of word 0, product id in
// bytes 0-1 of word 1. The other bytes carry junk that Init must not take.
struct UsbConfig {
    TestNodeConfig words{5};
    UsbConfig(uint16_t vendor, uint16_t product) {
        // Vendor id in the high half of word 0 with its upper 16 bits set, and 0xFF in the low
        // byte that lands on opened: Init must mask the id to 0x1234 and must not take opened.
        words[0] = (uint64_t{vendor} << 32) | 0xFFFF0000000000FFull;
        // Product id in the low half of word 1 with 0xFFFF above it, so the field reads 0xFFFFABCD
        // before masking; the high half, 7, becomes further[0].
        words[1] = product | 0x00000007FFFF0000ull;
        // further[1] = 8 and further[2] = 9.
        words[2] = 0x0000000900000008ull;
        words[3] = 0xFFFFFFFFFFFFFFFFull;  // count and instance: set by Init
        words[4] = 0xDEADBEEFDEADBEEFull;  // device set: set by Init
    }
    ZiNodeConfig const& config() const { return words.Config(); }
};

class ZoUSBBus : public ::testing::Test {
protected:
    // Each test starts from an empty scripted bus.
    void SetUp() override { usbstandin::Reset(); }
    void TearDown() override {
        // Called even when the test already exited, since a second Exit does nothing; the counters
        // below then show every test left no context, handle, claim, device reference or
        // configuration descriptor behind.
        usb.Exit();
        // Whatever Init took, Exit gave back.
        EXPECT_EQ(usbstandin::LiveContexts(), 0);
        EXPECT_EQ(usbstandin::OpenHandles(), 0);
        EXPECT_EQ(usbstandin::ClaimedInterfaces(), 0);
        EXPECT_EQ(usbstandin::DeviceReferences(), 0);
        EXPECT_EQ(usbstandin::OutstandingConfigDescriptors(), 0);
        EXPECT_EQ(usbstandin::Misuse(), 0);
        usbstandin::Reset();
    }
    // Every Init through the fixture uses the matching ids.
    int Init() { return usb.Init(UsbConfig(kVendor, kProduct).config()); }

    // Class id 15 and instance 4; Init copies the instance into the configuration, where a later
    // check expects 4.
    ZoUSB usb{15, 4, nullptr};
    unsigned char buffer[64] = {};
};

TEST_F(ZoUSBBus, NoMatchingDevice) {
    usbstandin::AddDevice(Other());
    // No device opened, yet a context was kept, so the node counts as initialised.
    EXPECT_EQ(Init(), 0);
    EXPECT_EQ(usb.GetDeviceCount(), 0);
    // Transfers on an initialised node without an open device return 0 and reach no device.
    EXPECT_EQ(usb.Read(buffer, sizeof(buffer), 0, 1), 0);
    EXPECT_EQ(usb.Write(buffer, sizeof(buffer), 0, 2), 0);
    EXPECT_TRUE(usbstandin::Transfers().empty());
    EXPECT_EQ(usbstandin::LiveContexts(), 1) << "held until Exit";
}

TEST_F(ZoUSBBus, OpensEveryMatchingDeviceInListOrder) {
    int first = usbstandin::AddDevice(Matching());
    usbstandin::AddDevice(Other());
    // The foreign device between them is skipped, so first gets index 0 and second index 1.
    int second = usbstandin::AddDevice(Matching());
    EXPECT_EQ(Init(), 1);
    EXPECT_EQ(usb.GetDeviceCount(), 2);
    EXPECT_EQ(usbstandin::OpenHandles(), 2);
    EXPECT_EQ(usbstandin::ClaimedInterfaces(), 2);
    // Init turned libusb logging off.
    EXPECT_EQ(usbstandin::LogLevel(), LIBUSB_LOG_LEVEL_NONE);

    ZoUSBDriver::tConfiguration const& c = usb.Configuration();
    EXPECT_TRUE(c.opened);
    EXPECT_EQ(c.vendorId, kVendor);
    EXPECT_EQ(c.productId, kProduct);
    // further[0] comes from the high half of word 1.
    EXPECT_EQ(c.further[0], 7);
    EXPECT_EQ(c.instance, 4);

    // An answer gives the result code, then the bytes a read delivers.
    usbstandin::QueueTransfer(first, {0, {1, 2, 3, 4}, -1});
    usbstandin::QueueTransfer(second, {0, {9, 8}, -1});
    EXPECT_EQ(usb.Read(buffer, 4, 0, 0x01), 4);
    // Index 1 reaches the second matching device; its two bytes land after the first four.
    EXPECT_EQ(usb.Read(buffer + 4, 2, 1, 0x01), 2);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 6),
              (std::vector<unsigned char>{1, 2, 3, 4, 9, 8}));
    // Index 2 names no open device: -1, and nothing reaches the bus, as the count of two transfers
    // below shows.
    EXPECT_EQ(usb.Read(buffer, 4, 2, 0x01), -1);
    EXPECT_EQ(usb.Write(buffer, 4, 2, 0x02), -1);

    auto const& calls = usbstandin::Transfers();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].device, first);
    EXPECT_EQ(calls[1].device, second);
    EXPECT_EQ(calls[0].endpoint, 0x81u) << "reads always set the IN bit";
    // The driver's 10 ms time-out reaches libusb.
    EXPECT_EQ(calls[0].timeoutMs, 10u);
}

TEST_F(ZoUSBBus, TransfersReportTheBytesActuallyMoved) {
    int device = usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    std::vector<uint8_t> twelve(12, 0x5A);
    struct Case {
        char const* what;
        bool read;
        unsigned endpoint;
        // Result code, bytes a read delivers, and bytes a write takes: -1 takes all 32 in the full
        // write, while 5 and 3 take that many.
        usbstandin::Transfer answer;
        int expected;
        int expectedError;
        // Address seen on the bus: reads OR in 0x80, so 0x03 arrives as 0x83 and 0x81 stays 0x81;
        // writes arrive unchanged.
        unsigned wireEndpoint;
    } const cases[] = {
        {"full read", true, 0x01, {0, std::vector<uint8_t>(32, 1), -1}, 32, 0, 0x81},
        {"read cut by the time-out",
         true,
         0x01,
         {LIBUSB_ERROR_TIMEOUT, twelve, -1},
         12,
         LIBUSB_ERROR_TIMEOUT,
         0x81},
        {"read completed empty", true, 0x81, {0, {}, -1}, 0, 0, 0x81},
        {"short read", true, 0x03, {0, twelve, -1}, 12, 0, 0x83},
        {"read of a vanished device",
         true,
         0x01,
         {LIBUSB_ERROR_NO_DEVICE, {}, -1},
         0,
         LIBUSB_ERROR_NO_DEVICE,
         0x81},
        {"full write", false, 0x02, {0, {}, -1}, 32, 0, 0x02},
        {"short write", false, 0x02, {0, {}, 5}, 5, 0, 0x02},
        {"write cut by the time-out",
         false,
         0x02,
         {LIBUSB_ERROR_TIMEOUT, {}, 3},
         3,
         LIBUSB_ERROR_TIMEOUT,
         0x02},
        {"write refused", false, 0x02, {LIBUSB_ERROR_PIPE, {}, 0}, 0, LIBUSB_ERROR_PIPE, 0x02},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        usbstandin::QueueTransfer(device, c.answer);
        // Seeded with a value no path produces, so each case shows that error was overwritten,
        // with 0 on success.
        int error = 12345;
        // 32 bytes are asked for in every case, as the length check confirms.
        int moved = c.read ? usb.Read(buffer, 32, 0, c.endpoint, error)
                           : usb.Write(buffer, 32, 0, c.endpoint, error);
        EXPECT_EQ(moved, c.expected);
        EXPECT_EQ(error, c.expectedError);
        ASSERT_FALSE(usbstandin::Transfers().empty());
        EXPECT_EQ(usbstandin::Transfers().back().endpoint, c.wireEndpoint);
        EXPECT_EQ(usbstandin::Transfers().back().length, 32);
    }
    // Without a scripted answer the bus stays silent: the read times out with nothing.
    EXPECT_EQ(usb.Read(buffer, 8, 0, 1), 0);
}

TEST_F(ZoUSBBus, WriteSendsTheCallersBytes) {
    int device = usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    // Distinct byte values, so the recorded write shows order and content.
    unsigned char data[] = {0xCA, 0xFE, 0x00, 0x01};
    // A default answer lets the whole buffer through: 4 bytes.
    usbstandin::QueueTransfer(device, {});
    EXPECT_EQ(usb.Write(data, sizeof(data), 0, 0x02), 4);
    EXPECT_EQ(usbstandin::Transfers().back().written,
              (std::vector<uint8_t>{0xCA, 0xFE, 0x00, 0x01}));
}

// An endpoint address is one byte: a wider one is refused, never cut to its low byte (0x181 would
// become a read from 0x81 that overwrites the bytes to send, 0x102 a write to 0x02).
TEST_F(ZoUSBBus, EndpointsThatDoNotFitAByteAreRefused) {
    int const device = usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    struct Case {
        char const* what;
        bool read;
        unsigned endpoint;
    } const cases[] = {
        {"write to 0x181", false, 0x181}, {"write to 0x102", false, 0x102},
        {"write to 0x100", false, 0x100}, {"write to 0xFFFFFFFF", false, 0xFFFFFFFFu},
        {"read from 0x101", true, 0x101}, {"read from 0x181", true, 0x181},
        {"read from 0x100", true, 0x100}, {"read from 0xFFFFFFFF", true, 0xFFFFFFFFu},
    };
    usbstandin::QueueTransfer(device, {0, {9, 9, 9, 9}, -1});  // would overwrite the data
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char data[] = {0xCA, 0xFE, 0x00, 0x01};
        // Left untouched by every refused call, because Transfer returns before
        // libusb_bulk_transfer is reached.
        int error = 12345;
        int const moved = c.read ? usb.Read(data, sizeof(data), 0, c.endpoint, error)
                                 : usb.Write(data, sizeof(data), 0, c.endpoint, error);
        EXPECT_EQ(moved, -1);
        EXPECT_EQ(error, 12345) << "nothing was attempted";
        EXPECT_EQ(std::vector<unsigned char>(data, data + 4),
                  (std::vector<unsigned char>{0xCA, 0xFE, 0x00, 0x01}));
        // The overloads without error take the same path and must refuse too.
        EXPECT_EQ(c.read ? usb.Read(data, sizeof(data), 0, c.endpoint)
                         : usb.Write(data, sizeof(data), 0, c.endpoint),
                  -1);
        // The bus has still seen no transfer, so the answer queued above is unused.
        EXPECT_TRUE(usbstandin::Transfers().empty());
    }
    // 0xFF already has the IN bit and fits a byte, so this read goes through and takes the four 9s
    // queued before the loop.
    EXPECT_EQ(usb.Read(buffer, 4, 0, 0xFF), 4) << "the highest address is one byte";
    ASSERT_EQ(usbstandin::Transfers().size(), 1u);
    EXPECT_EQ(usbstandin::Transfers().back().endpoint, 0xFFu);
}

// Lengths and indexes beyond what libusb or the device set can name are refused before anything
// reaches the bus: a length above INT_MAX would turn negative in libusb's int.
TEST_F(ZoUSBBus, LengthsAndIndexesBeyondTheirFieldsAreRefused) {
    int const device = usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    usbstandin::QueueTransfer(device, {0, {9, 9, 9, 9}, -1});
    struct Case {
        char const* what;
        bool read;
        unsigned length;
        // 0x80000004 and 0xFFFFFFFF exceed INT_MAX; index 1 is past the single open device, and
        // the large indexes fail the same size check.
        unsigned index;
    } const cases[] = {
        {"write of 2^31 + 4 bytes", false, 0x80000004u, 0},
        {"read of 2^32 - 1 bytes", true, 0xFFFFFFFFu, 0},
        {"read from device 1 of 1", true, 4, 1},
        {"write to device 2^31", false, 4, 0x80000000u},
        {"read from device 2^32 - 1", true, 4, 0xFFFFFFFFu},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char data[] = {0xCA, 0xFE, 0x00, 0x01};
        int error = 12345;
        // Endpoint 1 for reads and 2 for writes are valid, so only the length or the index can
        // cause the -1.
        EXPECT_EQ(c.read ? usb.Read(data, c.length, c.index, 1, error)
                         : usb.Write(data, c.length, c.index, 2, error),
                  -1);
        EXPECT_EQ(error, 12345) << "nothing was attempted";
        EXPECT_EQ(std::vector<unsigned char>(data, data + 4),
                  (std::vector<unsigned char>{0xCA, 0xFE, 0x00, 0x01}));
    }
    // The answer queued at the start was never taken.
    EXPECT_TRUE(usbstandin::Transfers().empty());
}

// One of two devices unplugged: the other keeps its index and answers; a further Init numbers
// the devices present afresh.
TEST_F(ZoUSBBus, ADeviceUnpluggedLeavesTheOthersWhereTheyWere) {
    int const gone = usbstandin::AddDevice(Matching());
    int const stays = usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    // Detaches the first device while its handle stays open.
    usbstandin::DeviceAt(gone).attached = false;
    // Recounts the attached matching devices: one.
    usb.Process();
    EXPECT_EQ(usb.GetDeviceCount(), 1);
    usbstandin::QueueTransfer(stays, {0, {1, 2}, -1});
    // Index 1 still names the device that stayed, since Process leaves the open handles in place.
    EXPECT_EQ(usb.Read(buffer, 2, 1, 1), 2);
    EXPECT_EQ(usbstandin::Transfers().back().device, stays);
    // Goes to every open handle, the detached one included, and leaves the set as it is.
    usb.Reset();

    // Re-initialising releases everything and opens only what is attached, so the remaining device
    // moves to index 0.
    ASSERT_EQ(Init(), 1);
    EXPECT_EQ(usb.GetDeviceCount(), 1);
    usbstandin::QueueTransfer(stays, {0, {3}, -1});
    EXPECT_EQ(usb.Read(buffer, 1, 0, 1), 1);
    EXPECT_EQ(usbstandin::Transfers().back().device, stays);
    EXPECT_EQ(usb.Read(buffer, 1, 1, 1), -1) << "one device is open now";
}

TEST_F(ZoUSBBus, CallsBeforeInitFail) {
    usbstandin::AddDevice(Matching());
    // A sentinel that a reached driver would overwrite.
    int error = 77;
    EXPECT_EQ(usb.Read(buffer, 8, 0, 1), -1);
    EXPECT_EQ(usb.Write(buffer, 8, 0, 2, error), -1);
    EXPECT_EQ(error, 77) << "nothing was attempted";
    EXPECT_FALSE(usb.IsInitialised());
    // Reset, Process and Exit before Init do nothing and touch no libusb state.
    usb.Reset();
    usb.Process();
    usb.Exit();
    EXPECT_EQ(usbstandin::LiveContexts(), 0);
    EXPECT_TRUE(usbstandin::Transfers().empty());
}

TEST_F(ZoUSBBus, ExitTwiceAndInitAgain) {
    usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    // After Exit no context or handle remains.
    usb.Exit();
    EXPECT_EQ(usbstandin::LiveContexts(), 0);
    EXPECT_EQ(usbstandin::OpenHandles(), 0);
    // A second Exit finds m_bInitialised false and returns.
    usb.Exit();
    EXPECT_EQ(usbstandin::Misuse(), 0);
    // An exited node refuses transfers with -1, like one never initialised.
    EXPECT_EQ(usb.Read(buffer, 8, 0, 1), -1);

    EXPECT_EQ(Init(), 1);  // a further Init opens anew
    EXPECT_EQ(usbstandin::OpenHandles(), 1);
}

TEST_F(ZoUSBBus, InitOnAnInitialisedNodeReleasesTheFirstSet) {
    usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    // ZoUSB::Init releases the first set before opening again, so interface 0 is free for the
    // second claim.
    ASSERT_EQ(Init(), 1);
    // One context and one handle: the first set did not linger.
    EXPECT_EQ(usbstandin::LiveContexts(), 1);
    EXPECT_EQ(usbstandin::OpenHandles(), 1);
    EXPECT_EQ(usb.GetDeviceCount(), 1);
}

TEST_F(ZoUSBBus, SkipsDevicesThatCannotBeUsed) {
    usbstandin::Device noConfig = Matching();
    noConfig.configReadable = false;
    usbstandin::Device noInterface = Matching();
    noInterface.interfaces = 0;
    usbstandin::Device noAltSetting = Matching();
    noAltSetting.altSettings = 0;
    usbstandin::Device openFails = Matching();
    openFails.openResult = LIBUSB_ERROR_ACCESS;
    usbstandin::Device claimFails = Matching();
    claimFails.claimResult = LIBUSB_ERROR_BUSY;
    // Five devices with the matching ids that each fail one step: unreadable configuration, no
    // interface, no alternate setting, refused open, refused claim. Only the device added last
    // passes.
    for (auto const& d : {noConfig, noInterface, noAltSetting, openFails, claimFails}) {
        usbstandin::AddDevice(d);
    }
    int good = usbstandin::AddDevice(Matching());

    EXPECT_EQ(Init(), 1);
    EXPECT_EQ(usb.GetDeviceCount(), 1);
    EXPECT_EQ(usbstandin::OpenHandles(), 1) << "the device whose claim failed was closed";
    usbstandin::QueueTransfer(good, {0, {42}, -1});
    // Index 0 is the one good device, since every earlier one was skipped.
    EXPECT_EQ(usb.Read(buffer, 1, 0, 1), 1);
    EXPECT_EQ(usbstandin::Transfers().back().device, good);
}

TEST_F(ZoUSBBus, WithoutLibusbTheNodeStaysUnusable) {
    usbstandin::AddDevice(Matching());
    // libusb_init fails: the driver keeps no set, so the node stays uninitialised and Read returns
    // -1, not 0.
    usbstandin::FailInit(LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(Init(), 0);
    EXPECT_FALSE(usb.IsInitialised());
    EXPECT_EQ(usb.Configuration().deviceSet, nullptr);
    EXPECT_EQ(usb.Read(buffer, 8, 0, 1), -1);

    usbstandin::FailInit(0);
    // The context is created but the device list fails; Release ends the context again.
    usbstandin::FailDeviceList(LIBUSB_ERROR_IO);
    EXPECT_EQ(Init(), 0);
    EXPECT_FALSE(usb.IsInitialised());
    EXPECT_EQ(usbstandin::LiveContexts(), 0) << "the context is ended again";
}

TEST_F(ZoUSBBus, ProcessRecountsWithoutOpening) {
    int first = usbstandin::AddDevice(Matching());
    ASSERT_EQ(Init(), 1);
    // Added after Init: present for Process but never opened.
    usbstandin::AddDevice(Matching());
    usbstandin::AddDevice(Other());
    usb.Process();
    // Two matching devices are attached; the foreign one is not counted.
    EXPECT_EQ(usb.GetDeviceCount(), 2);
    EXPECT_EQ(usbstandin::OpenHandles(), 1);
    EXPECT_EQ(usb.Read(buffer, 8, 1, 1), -1) << "attached after Init: counted, not opened";

    usbstandin::DeviceAt(first).attached = false;
    // The count drops to one though the first device's handle is still open at index 0.
    usb.Process();
    EXPECT_EQ(usb.GetDeviceCount(), 1);

    usbstandin::FailDeviceList(LIBUSB_ERROR_IO);
    // An unreadable list counts as no devices.
    usb.Process();
    EXPECT_EQ(usb.GetDeviceCount(), 0);
}

TEST_F(ZoUSBBus, ProcessSeesDevicesPluggedInAfterAStartWithoutOne) {
    usbstandin::AddDevice(Other());
    // No matching device, but a context is kept, so the node is initialised.
    EXPECT_EQ(Init(), 0);
    ASSERT_TRUE(usb.IsInitialised());
    int first = usbstandin::AddDevice(Matching());
    usbstandin::AddDevice(Matching());
    // Counts the devices plugged in since, without opening them.
    usb.Process();
    EXPECT_EQ(usb.GetDeviceCount(), 2);
    EXPECT_EQ(usbstandin::OpenHandles(), 0) << "counted, not opened";
    EXPECT_EQ(usb.Read(buffer, 8, 0, 1), 0) << "still no device open";

    usbstandin::DeviceAt(first).attached = false;
    usb.Process();
    // Detaching one lowers the count again.
    EXPECT_EQ(usb.GetDeviceCount(), 1);
}

TEST_F(ZoUSBBus, DestroyingAnInitialisedNodeReleasesWhatInitTook) {
    usbstandin::AddDevice(Matching());
    usbstandin::AddDevice(Matching());
    // Heap-allocated so the destructor runs at a known point, before the checks.
    auto* node = new ZoUSB(15, 5, nullptr);
    ASSERT_EQ(node->Init(UsbConfig(kVendor, kProduct).config()), 1);
    EXPECT_EQ(usbstandin::ClaimedInterfaces(), 2);
    // The destructor calls Exit, which gives back both claims, both handles and the context.
    delete node;
    EXPECT_EQ(usbstandin::LiveContexts(), 0);
    EXPECT_EQ(usbstandin::OpenHandles(), 0);
    EXPECT_EQ(usbstandin::ClaimedInterfaces(), 0);
    delete new ZoUSB(15, 6, nullptr);  // never initialised: nothing to give back
    EXPECT_EQ(usbstandin::Misuse(), 0);
}

// Two nodes for one id pair never share a device: a device the first holds is busy for the
// second, which opens only what is free and gets the rest once the first lets go.
TEST_F(ZoUSBBus, ADeviceHeldByOneNodeIsBusyForAnother) {
    usbstandin::AddDevice(Matching());
    int const late = usbstandin::AddDevice(Matching());
    // Detached during the first Init, so the fixture's node opens only the other device.
    usbstandin::DeviceAt(late).attached = false;
    ASSERT_EQ(Init(), 1);
    ASSERT_EQ(usb.GetDeviceCount(), 1);

    // A second node with the same ids sees the device the first holds as busy: its claim fails and
    // OpenAndClaim closes the handle again.
    ZoUSB other{15, 5, nullptr};
    EXPECT_EQ(other.Init(UsbConfig(kVendor, kProduct).config()), 0) << "the only device is busy";
    EXPECT_EQ(other.GetDeviceCount(), 0);

    // Now attached: a fresh Init of the second node opens it, the held one still being skipped.
    usbstandin::DeviceAt(late).attached = true;
    ASSERT_EQ(other.Init(UsbConfig(kVendor, kProduct).config()), 1);
    EXPECT_EQ(other.GetDeviceCount(), 1);
    usbstandin::QueueTransfer(late, {0, {7}, -1});
    EXPECT_EQ(other.Read(buffer, 8, 0, 1), 1);
    EXPECT_EQ(usbstandin::Transfers().back().device, late);

    // Once the first node lets go, a further Init of the second opens both devices.
    usb.Exit();
    ASSERT_EQ(other.Init(UsbConfig(kVendor, kProduct).config()), 1);
    EXPECT_EQ(other.GetDeviceCount(), 2);
    EXPECT_EQ(usbstandin::ClaimedInterfaces(), 2);
    // Releases both claims explicitly before the node goes out of scope.
    other.Exit();
}

TEST_F(ZoUSBBus, ResetReachesEveryOpenDevice) {
    int a = usbstandin::AddDevice(Matching());
    int b = usbstandin::AddDevice(Matching());
    int other = usbstandin::AddDevice(Other());
    ASSERT_EQ(Init(), 1);
    // Reaches the two open devices once each; the foreign one was never opened.
    usb.Reset();
    EXPECT_EQ(usbstandin::ResetCount(a), 1);
    EXPECT_EQ(usbstandin::ResetCount(b), 1);
    EXPECT_EQ(usbstandin::ResetCount(other), 0);
}

TEST_F(ZoUSBBus, DriverChecksOpenedFirst) {
    // Zero-initialised, as the driver requires before a first Init.
    ZoUSBDriver::tConfiguration config{};
    config.vendorId = kVendor;
    config.productId = kProduct;
    // opened is false, so Transfer returns 0 even though no set exists.
    EXPECT_EQ(ZoUSBDriver::Read(config, buffer, 8, 0, 1), 0);
    // No matching device on the bus: false, but an empty set is kept.
    EXPECT_FALSE(ZoUSBDriver::Init(config));
    EXPECT_EQ(ZoUSBDriver::Write(config, buffer, 8, 0, 2), 0);
    ZoUSBDriver::Exit(config);
    // The second Exit finds no set and returns.
    ZoUSBDriver::Exit(config);
    EXPECT_EQ(config.deviceSet, nullptr);

    usbstandin::AddDevice(Matching());
    EXPECT_TRUE(ZoUSBDriver::Init(config));
    // One device is open, so index 1 is refused with -1.
    EXPECT_EQ(ZoUSBDriver::Read(config, buffer, 8, 1, 1), -1);
    ZoUSBDriver::Exit(config);
    EXPECT_FALSE(config.opened);
}

// An application retries Init until its device is plugged in, then initialises once more with the
// device open: each Init lets go of the set the last one kept, so nothing piles up and the device
// the earlier set claimed is free for the next.
TEST_F(ZoUSBBus, DriverInitRetriedAndRepeatedHoldsOneSet) {
    ZoUSBDriver::tConfiguration config{};
    config.vendorId = kVendor;
    config.productId = kProduct;
    usbstandin::AddDevice(Other());
    // 200 failed Inits: each releases the set the previous one kept, so the live context count
    // stays at one instead of growing.
    for (int retry = 0; retry < 200; ++retry) {
        ASSERT_FALSE(ZoUSBDriver::Init(config)) << "retry " << retry;
        ASSERT_EQ(usbstandin::LiveContexts(), 1) << "retry " << retry;
    }
    int const device = usbstandin::AddDevice(Matching());
    ASSERT_TRUE(ZoUSBDriver::Init(config)) << "the retry opens the device once it is there";
    // A second Init with the device open can claim it again only because the first set's claim was
    // released.
    ASSERT_TRUE(ZoUSBDriver::Init(config)) << "the device the earlier set claimed is free again";
    EXPECT_EQ(config.deviceCount, 1);
    EXPECT_EQ(usbstandin::LiveContexts(), 1);
    EXPECT_EQ(usbstandin::OpenHandles(), 1);
    EXPECT_EQ(usbstandin::ClaimedInterfaces(), 1);
    usbstandin::QueueTransfer(device, {0, {9}, -1});
    EXPECT_EQ(ZoUSBDriver::Read(config, buffer, 8, 0, 1), 1);

    ZoUSBDriver::Exit(config);
    EXPECT_EQ(usbstandin::LiveContexts(), 0);
    EXPECT_EQ(usbstandin::OpenHandles(), 0);
    EXPECT_EQ(usbstandin::ClaimedInterfaces(), 0);
}

// The stand-in answers interface and configuration calls as libusb documents them, on two
// handles of one device with interfaces 0 and 1 and two alternate settings of interface 0.
TEST_F(ZoUSBBus, StandinAnswersClaimsAsLibusbDoes) {
    usbstandin::Device d = Matching();
    d.interfaces = 2;
    d.altSettings = 2;
    int const device = usbstandin::AddDevice(d);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    // Two handles on one device, to see claims held by one handle from the other.
    libusb_device_handle* h[2] = {};
    ASSERT_EQ(libusb_open(list[0], &h[0]), 0);
    ASSERT_EQ(libusb_open(list[0], &h[1]), 0);

    // kScriptClaim changes the device's scripted claim result instead of calling libusb; kClose
    // closes the handle and clears its slot.
    enum Call { kClaim, kRelease, kSetConfiguration, kSetAlt, kScriptClaim, kClose };
    struct Step {
        char const* what;
        Call call;
        int handle;
        int arg;
        int alt;
        // The libusb return code; 0 for the steps that make no libusb call returning one.
        int expected;
        int claimed;  // ClaimedInterfaces() afterwards
    } const steps[] = {
        {"unconfigure while nothing is claimed", kSetConfiguration, 0, -1, 0, 0, 0},
        {"configure", kSetConfiguration, 0, 1, 0, 0, 0},
        {"claim an interface the device lacks", kClaim, 0, 2, 0, LIBUSB_ERROR_NOT_FOUND, 0},
        {"claim a negative interface", kClaim, 0, -1, 0, LIBUSB_ERROR_NOT_FOUND, 0},
        {"claim interface 0", kClaim, 0, 0, 0, 0, 1},
        {"claim it again through the same handle", kClaim, 0, 0, 0, 0, 1},
        {"the claim would now fail", kScriptClaim, 0, LIBUSB_ERROR_ACCESS, 0, 0, 1},
        {"claiming what the handle holds still does nothing", kClaim, 0, 0, 0, 0, 1},
        {"the claim succeeds again", kScriptClaim, 0, 0, 0, 0, 1},
        {"another handle finds it busy", kClaim, 1, 0, 0, LIBUSB_ERROR_BUSY, 1},
        {"second alternate setting", kSetAlt, 0, 0, 1, 0, 1},
        {"an alternate setting it lacks", kSetAlt, 0, 0, 2, LIBUSB_ERROR_NOT_FOUND, 1},
        {"alternate setting of an unclaimed interface", kSetAlt, 1, 0, 0, LIBUSB_ERROR_NOT_FOUND,
         1},
        {"configure while this handle holds an interface", kSetConfiguration, 0, 1, 0,
         LIBUSB_ERROR_BUSY, 1},
        {"configure while another handle holds one", kSetConfiguration, 1, 1, 0, LIBUSB_ERROR_BUSY,
         1},
        {"release what another handle holds", kRelease, 1, 0, 0, LIBUSB_ERROR_NOT_FOUND, 1},
        {"the other interface is free", kClaim, 1, 1, 0, 0, 2},
        {"close without releasing", kClose, 0, 0, 0, 0, 1},
        {"interface 0 is free again", kClaim, 1, 0, 0, 0, 2},
        {"release it", kRelease, 1, 0, 0, 0, 1},
        {"release it twice", kRelease, 1, 0, 0, LIBUSB_ERROR_NOT_FOUND, 1},
        {"release interface 1", kRelease, 1, 1, 0, 0, 0},
        {"configure once all is released", kSetConfiguration, 1, 1, 0, 0, 0},
    };
    for (Step const& s : steps) {
        SCOPED_TRACE(s.what);
        libusb_device_handle* handle = h[s.handle];
        // Stays 0 for kScriptClaim and kClose, matching their expected 0.
        int result = 0;
        switch (s.call) {
            case kClaim:
                result = libusb_claim_interface(handle, s.arg);
                break;
            case kRelease:
                result = libusb_release_interface(handle, s.arg);
                break;
            case kSetConfiguration:
                result = libusb_set_configuration(handle, s.arg);
                break;
            case kSetAlt:
                result = libusb_set_interface_alt_setting(handle, s.arg, s.alt);
                break;
            case kScriptClaim:
                usbstandin::DeviceAt(device).claimResult = s.arg;
                break;
            case kClose:
                libusb_close(handle);
                h[s.handle] = nullptr;
                break;
        }
        EXPECT_EQ(result, s.expected);
        EXPECT_EQ(usbstandin::ClaimedInterfaces(), s.claimed);
    }
    // Closes whichever handle is still open; the first was closed by a step.
    for (libusb_device_handle* handle : h) {
        if (handle != nullptr) libusb_close(handle);
    }
    // Frees the list and drops its device references last, after the handles are closed.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

TEST(ZoUSBFactory, MakesUninitialisedNodesByName) {
    // Created by class name with instance 3, through the factory that registered itself before
    // main.
    ZiNode* node = ZoNodeFactory::Create(zaos::string("ZoUSB"), 3, nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetClassId(), 15u);
    // The node's name is the class name followed by the instance.
    EXPECT_STREQ(node->GetName().buffer, "ZoUSB3");
    auto* usb = dynamic_cast<ZoUSB*>(node);
    ASSERT_NE(usb, nullptr);
    EXPECT_FALSE(usb->IsInitialised());
    // Only the constructor has run: instance set, no device set.
    EXPECT_EQ(usb->Configuration().instance, 3);
    EXPECT_EQ(usb->Configuration().deviceSet, nullptr);
    EXPECT_EQ(usb->GetFeatures(), 0u);
    // Found again by name in namespace dev.
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string("ZoUSB3"), zaos::string("dev")), node);
    // Destroyed through the factory registered under class id 15, after which the name no longer
    // resolves.
    ZoNodeFactory::g_pFactories[15]->Destroy(3);
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string("ZoUSB3"), zaos::string("dev")), nullptr);
}

}  // namespace
