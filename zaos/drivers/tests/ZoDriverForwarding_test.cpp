// What the front ends hand to their drivers: chip-support operations receive the front end's own
// record and the caller's arguments unchanged and their answer comes back unchanged; host
// operations answer their fixed values and never reach the chip support.
#include <gtest/gtest.h>

#include <functional>

#include "platform/chip/ChipRecorder.h"
#include "zaos/drivers/ZoADC.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoEthSwitch.h"
#include "zaos/drivers/ZoEthercatSlave.h"
#include "zaos/drivers/ZoEthernet.h"
#include "zaos/drivers/ZoFlash.h"
#include "zaos/drivers/ZoGPIO.h"
#include "zaos/drivers/ZoI2C.h"
#include "zaos/drivers/ZoIPC.h"
#include "zaos/drivers/ZoQEI.h"
#include "zaos/drivers/ZoQSPI.h"
#include "zaos/drivers/ZoSPI.h"
#include "zaos/drivers/ZoTimer.h"
#include "zaos/drivers/ZoWDT.h"
#include "zaos/drivers/tests/FrontEndTesting.h"

namespace {

uint64_t Address(void const* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// One of each front end, initialised with distinct words, and the objects the tests pass by
// address. Unregistered (class id 0), so no factory is needed.
struct Devices {
    Devices() {
        dma.Init(Pattern(10, 1));
        i2c.Init(Pattern(9, 2));
        spi.Init(Pattern(8, 3));
        qspi.Init(Pattern(9, 4));
        TestNodeConfig ethernetConfig = Pattern(11, 5);
        ethernetConfig[3] = WithLowHalf(ethernetConfig[3], 2);  // a small receive ring
        ethernet.Init(ethernetConfig);
        timer.Init(Pattern(9, 6));
        ethSwitch.Init(Pattern(6, 7));
        adc.Init(Pattern(6, 8));
        gpio.Init(Pattern(2, 9));
        flash.Init(Pattern(2, 10));
        wdt.Init(Pattern(2, 11));
        qei.Init(Pattern(6, 12));
        ipc.Init(Pattern(2, 13));
    }
    ZoDMA dma{kClassIdNone, 1, nullptr};
    ZoI2C i2c{kClassIdNone, 2, nullptr};
    ZoSPI spi{kClassIdNone, 3, nullptr};
    ZoQSPI qspi{kClassIdNone, 4, nullptr};
    ZoEthercatSlave slave{kClassIdNone, 5, nullptr};
    ZoEthernet ethernet{kClassIdNone, 6, nullptr};
    ZoTimer timer{kClassIdNone, 7, nullptr};
    ZoEthSwitch ethSwitch{kClassIdNone, 8, nullptr};
    ZoADC adc{kClassIdNone, 9, nullptr};
    ZoGPIO gpio{kClassIdNone, 10, nullptr};
    ZoFlash flash{kClassIdNone, 11, nullptr};
    ZoWDT wdt{kClassIdNone, 12, nullptr};
    ZoQEI qei{kClassIdNone, 13, nullptr};
    ZoIPC ipc{kClassIdNone, 14, nullptr};

    ZoDMA* dmas[2] = {&dma, nullptr};
    ZoQSPIDriver::tFormat format{};
    unsigned char data[4] = {};
    int pdoEntry = 0;
    ZiModuleTunnel* tunnel = nullptr;
    ZoSocket::tNetAddr from{{2, 0, 0, 0, 0, 1}, 0x0A000001, 5000};
    ZoSocket::tNetAddr to{{2, 0, 0, 0, 0, 2}, 0x0A000002, 6000};
    unsigned registerValue = 0x1234;
    ZoEthSwitch::MACConfig mac{100, 1, 0};
    ZoEthSwitch::PHYConfig phy{1000, 1, 1};
    ZoEthSwitch::PortConfig port{3, 1, 1, 42};
    ZoEthSwitchDriver::_tEthSwitchMib mib{};
};

template <class T>
std::vector<unsigned char> AsBytes(T const& record) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(&record);
    return {bytes, bytes + sizeof record};
}

constexpr int64_t kNoResult = INT64_MIN;  // the operation returns nothing

struct ChipCall {
    char const* operation;
    std::function<int64_t(Devices&)> call;        // the front-end call, its result as a number
    std::function<void const*(Devices&)> record;  // the record the driver must receive
    std::function<Words(Devices&)> arguments;     // as the recorder notes them
};

void PrintTo(ChipCall const& c, std::ostream* os) {
    *os << c.operation;
}

template <class TFrontEnd>
std::function<void const*(Devices&)> RecordOf(TFrontEnd Devices::*member) {
    return [member](Devices& d) -> void const* { return &(d.*member).Configuration(); };
}
std::function<void const*(Devices&)> NoRecord() {
    return [](Devices&) -> void const* { return nullptr; };
}
std::function<Words(Devices&)> Args(Words words) {
    return [words](Devices&) { return words; };
}
template <class T>
int64_t Number(T* p) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
}

std::vector<ChipCall> ChipCalls() {
    return {
        {"ZoDMADriver::UpdateDataCount",
         [](Devices& d) { return d.dma.UpdateDataCount(0xDEADBEEFu); }, RecordOf(&Devices::dma),
         Args({0xDEADBEEFu})},
        {"ZoI2CDriver::DetectDevice", [](Devices& d) { return d.i2c.DetectDevice(0xBEEF, 70000); },
         RecordOf(&Devices::i2c), Args({0xBEEF, 70000})},
        {"ZoI2CDriver::ConfigureDMA", [](Devices& d) { return d.i2c.ConfigureDMA(d.dmas); },
         RecordOf(&Devices::i2c), [](Devices& d) { return Words{Address(d.dmas)}; }},
        {"ZoI2CDriver::EnableDMA", [](Devices& d) { return d.i2c.EnableDMA(d.dmas); },
         RecordOf(&Devices::i2c), [](Devices& d) { return Words{Address(d.dmas)}; }},
        {"ZoI2CDriver::DisableDMA", [](Devices& d) { return d.i2c.DisableDMA(d.dmas); },
         RecordOf(&Devices::i2c), [](Devices& d) { return Words{Address(d.dmas)}; }},
        {"ZoQSPIDriver::ComputeFormat", [](Devices& d) { return d.qspi.ComputeFormat(d.format); },
         RecordOf(&Devices::qspi), [](Devices& d) { return Words{Address(&d.format)}; }},
        {"ZoQSPIDriver::ReadFmt",
         [](Devices& d) { return d.qspi.ReadFmt(d.format, 0x6B, 0x123456, 0xA0, d.data, 4, 99); },
         RecordOf(&Devices::qspi),
         [](Devices& d) {
             return Words{Address(&d.format), 0x6B, 0x123456, 0xA0, Address(d.data), 4, 99};
         }},
        {"ZoQSPIDriver::WriteFmt",
         [](Devices& d) { return d.qspi.WriteFmt(d.format, 0x32, 0x10, 0, d.data, 3, 0xFFFFFFFF); },
         RecordOf(&Devices::qspi),
         [](Devices& d) {
             return Words{Address(&d.format), 0x32, 0x10, 0, Address(d.data), 3, 0xFFFFFFFF};
         }},
        {"ZoEthercatSlaveDriver::Exit", [](Devices& d) { return d.slave.Exit(), kNoResult; },
         NoRecord(), Args({})},
        {"ZoEthercatSlaveDriver::Process", [](Devices& d) { return d.slave.Process(), kNoResult; },
         NoRecord(), Args({})},
        {"ZoEthercatSlaveDriver::GetFeatures",
         [](Devices& d) { return int64_t{d.slave.GetFeatures()}; }, NoRecord(), Args({})},
        {"ZoEthercatSlaveDriver::IsrPdi", [](Devices& d) { return d.slave.IsrPdi(), kNoResult; },
         NoRecord(), Args({})},
        {"ZoEthercatSlaveDriver::IsrSync0",
         [](Devices& d) { return d.slave.IsrSync0(), kNoResult; }, NoRecord(), Args({})},
        {"ZoEthercatSlaveDriver::IsrSync1",
         [](Devices& d) { return d.slave.IsrSync1(), kNoResult; }, NoRecord(), Args({})},
        {"ZoEthercatSlaveDriver::GetPDO", [](Devices& d) { return Number(d.slave.GetPDO(0x1A00)); },
         NoRecord(), Args({0x1A00})},
        {"ZoEthercatSlaveDriver::GetPDOVar",
         [](Devices& d) { return Number(d.slave.GetPDOVar(&d.pdoEntry)); }, NoRecord(),
         [](Devices& d) { return Words{Address(&d.pdoEntry)}; }},
        {"ZoEthercatSlaveDriver::GetPDOEntryOffset",
         [](Devices& d) { return int64_t{d.slave.GetPDOEntryOffset(&d.pdoEntry, -3)}; }, NoRecord(),
         [](Devices& d) {
             return Words{Address(&d.pdoEntry), uint64_t(-3)};
         }},
        {"ZoEthernetDriver::SendUDPFrame",
         [](Devices& d) {
             return int64_t{d.ethernet.SendUDPFrame(d.from, d.to, 0x4000, d.data, 4)};
         },
         RecordOf(&Devices::ethernet),
         [](Devices& d) {
             return Words{Address(&d.from), Address(&d.to), 0x4000, Address(d.data), 4};
         }},
        {"ZoTimerDriver::GetChannelCount",
         [](Devices& d) { return int64_t{d.timer.GetChannelCount()}; }, RecordOf(&Devices::timer),
         Args({})},
        {"ZoTimerDriver::ConfigurePWMChannels",
         [](Devices& d) {
             return int64_t{d.timer.ConfigurePWMChannels(0x0F, 20000, ZoTimerDriver::kPolarityLow)};
         },
         RecordOf(&Devices::timer), Args({0x0F, 20000, ZoTimerDriver::kPolarityLow})},
        {"ZoEthSwitchDriver::ReadRegister",
         [](Devices& d) { return int64_t{d.ethSwitch.ReadRegister(1u, 0x30u, &d.registerValue)}; },
         RecordOf(&Devices::ethSwitch),
         [](Devices& d) {
             return Words{1, 0x30, Address(&d.registerValue)};
         }},
        {"ZoEthSwitchDriver::WriteRegister",
         [](Devices& d) { return int64_t{d.ethSwitch.WriteRegister(2u, 0x31u, d.registerValue)}; },
         RecordOf(&Devices::ethSwitch),
         [](Devices& d) {
             return Words{2, 0x31, Address(&d.registerValue)};
         }},
        {"ZoEthSwitchDriver::SetPortBasedVLAN",
         [](Devices& d) { return int64_t{d.ethSwitch.SetPortBasedVLAN(3, 0x7)}; },
         RecordOf(&Devices::ethSwitch), Args({3, 0x7})},
        {"ZoEthSwitchDriver::SetAddressAgeTime",
         [](Devices& d) { return int64_t{d.ethSwitch.SetAddressAgeTime(200)}; },
         RecordOf(&Devices::ethSwitch), Args({200})},
        {"ZoEthSwitchDriver::ConfigureMAC",
         [](Devices& d) { return int64_t{d.ethSwitch.ConfigureMAC(1, d.mac)}; },
         RecordOf(&Devices::ethSwitch), Args({1, 100})},
        {"ZoEthSwitchDriver::ConfigurePHY",
         [](Devices& d) { return int64_t{d.ethSwitch.ConfigurePHY(2, d.phy)}; },
         RecordOf(&Devices::ethSwitch), Args({2, 1000})},
        {"ZoEthSwitchDriver::ConfigurePort",
         [](Devices& d) { return int64_t{d.ethSwitch.ConfigurePort(d.port)}; },
         RecordOf(&Devices::ethSwitch), Args({3})},
        {"ZoEthSwitchDriver::GetPHYConfiguration",
         [](Devices& d) { return int64_t{d.ethSwitch.GetPHYConfiguration(4, &d.phy)}; },
         RecordOf(&Devices::ethSwitch),
         [](Devices& d) {
             return Words{4, Address(&d.phy)};
         }},
        {"ZoADCDriver::ClearStatus", [](Devices& d) { return int64_t{d.adc.ClearStatus()}; },
         RecordOf(&Devices::adc), Args({})},
        {"ZoADCDriver::ConfigureDMA",
         [](Devices& d) { return int64_t{d.adc.ConfigureDMA(&d.dma)}; }, RecordOf(&Devices::adc),
         [](Devices& d) { return Words{Address(&d.dma)}; }},
        {"ZoADCDriver::EnableDMA", [](Devices& d) { return int64_t{d.adc.EnableDMA(&d.dma)}; },
         RecordOf(&Devices::adc), [](Devices& d) { return Words{Address(&d.dma)}; }},
        {"ZoADCDriver::DisableDMA", [](Devices& d) { return int64_t{d.adc.DisableDMA(&d.dma)}; },
         RecordOf(&Devices::adc), [](Devices& d) { return Words{Address(&d.dma)}; }},
    };
}

class ChipSupport : public ::testing::TestWithParam<ChipCall> {
protected:
    void SetUp() override { chiprecorder::Reset(); }
    void TearDown() override { chiprecorder::Reset(); }
};

TEST_P(ChipSupport, GetsTheFrontEndsOwnRecordAndUnchangedArguments) {
    ChipCall const& c = GetParam();
    Devices d;
    int64_t const answer = 0x5A5A1234;
    chiprecorder::SetResult(c.operation, answer);

    int64_t const result = c.call(d);

    ASSERT_EQ(chiprecorder::Calls().size(), 1u);
    chiprecorder::Call const& call = chiprecorder::Calls()[0];
    EXPECT_EQ(call.operation, c.operation);
    void const* record = c.record(d);
    EXPECT_EQ(call.record, record);
    if (record != nullptr) {
        Words expectedWords(call.words.size());
        std::memcpy(expectedWords.data(), record, expectedWords.size() * sizeof(uint64_t));
        EXPECT_EQ(call.words, expectedWords);
        EXPECT_FALSE(call.words.empty());
    }
    EXPECT_EQ(call.arguments, c.arguments(d));
    if (result != kNoResult) {
        EXPECT_EQ(result, answer);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ChipSupport, ::testing::ValuesIn(ChipCalls()), [](auto const& info) {
    std::string name = info.param.operation;
    return name.replace(name.find("::"), 2, "_");
});

struct HostAnswer {
    char const* operation;
    std::function<int64_t(Devices&)> call;
    int64_t expected;
};

// Operations that return something, with their host answers.
std::vector<HostAnswer> HostAnswers() {
    return {
        {"ZoDMA::GetChannelCount", [](Devices& d) { return int64_t{d.dma.GetChannelCount()}; }, 0},
        {"ZoDMA::GetIndexOfDoubleBuffer",
         [](Devices& d) { return int64_t{d.dma.GetIndexOfDoubleBuffer()}; }, 0},
        {"ZoDMA::AlignDMAPointer",
         [](Devices& d) { return Number(d.dma.AlignDMAPointer(d.data, 4, 8)); }, 0},
        {"ZoDMA::GetDMAPointerAlignment",
         [](Devices& d) { return int64_t{d.dma.GetDMAPointerAlignment()}; }, 1},
        {"ZoDMA::PrepareTransfer", [](Devices& d) { return int64_t{d.dma.PrepareTransfer()}; }, 0},
        {"ZoDMA::StartTransfer", [](Devices& d) { return int64_t{d.dma.StartTransfer()}; }, 0},
        {"ZoDMA::StopTransfer", [](Devices& d) { return int64_t{d.dma.StopTransfer()}; }, 0},
        {"ZoDMA::GetFeatures", [](Devices& d) { return int64_t{d.dma.GetFeatures()}; }, 0},
        {"ZoI2C::BlockingRead",
         [](Devices& d) { return int64_t{d.i2c.BlockingRead(0x50, 1, 2, d.data, 4, 10)}; }, 0},
        {"ZoI2C::BlockingWrite",
         [](Devices& d) { return int64_t{d.i2c.BlockingWrite(0x50, 1, 2, d.data, 4, 10)}; }, 0},
        {"ZoI2C::Read", [](Devices& d) { return int64_t{d.i2c.Read(0x50, 1, 2, d.data, 4, 10)}; },
         0},
        {"ZoI2C::Write", [](Devices& d) { return int64_t{d.i2c.Write(0x50, 1, 2, d.data, 4, 10)}; },
         0},
        {"ZoI2C::IsChannelEnabled", [](Devices& d) { return int64_t{d.i2c.IsChannelEnabled()}; },
         0},
        {"ZoSPI::IOTransfer",
         [](Devices& d) { return int64_t{d.spi.IOTransfer(d.data, d.data, 4, 10)}; }, 0},
        {"ZoSPI::IsCRCValid", [](Devices& d) { return int64_t{d.spi.IsCRCValid()}; }, 0},
        {"ZoSPI::IsReady", [](Devices& d) { return int64_t{d.spi.IsReady()}; }, 1},
        {"ZoQSPI::ConfigureDMA", [](Devices& d) { return int64_t{d.qspi.ConfigureDMA(d.dmas)}; },
         0},
        {"ZoQSPI::WriteI", [](Devices& d) { return int64_t{d.qspi.WriteI(0x06)}; }, 0},
        {"ZoQSPI::WriteIA",
         [](Devices& d) { return int64_t{d.qspi.WriteIA(0x02, 0x100, d.data, 4, 10)}; }, 0},
        {"ZoQSPI::ReadIA",
         [](Devices& d) { return int64_t{d.qspi.ReadIA(0x03, 0x100, d.data, 4, 10)}; }, 0},
        {"ZoQSPI::WriteIAAlt",
         [](Devices& d) { return int64_t{d.qspi.WriteIAAlt(0x02, 0x100, 7, d.data, 4, 10)}; }, 0},
        {"ZoQSPI::ReadIAAlt",
         [](Devices& d) { return int64_t{d.qspi.ReadIAAlt(0x0B, 0x100, 7, d.data, 4, 10)}; }, 0},
        {"ZoEthernet::GetMACAddr", [](Devices& d) { return Number(d.ethernet.GetMACAddr()); }, 0},
        {"ZoEthernet::GetIPAddr", [](Devices& d) { return int64_t{d.ethernet.GetIPAddr()}; }, 0},
        {"ZoEthernet::GetSubnetMask",
         [](Devices& d) { return int64_t{d.ethernet.GetSubnetMask()}; }, 0},
        {"ZoEthernet::GetDefaultGateway",
         [](Devices& d) { return int64_t{d.ethernet.GetDefaultGateway()}; }, 0},
        {"ZoEthernet::SendRAWFrame",
         [](Devices& d) { return int64_t{d.ethernet.SendRAWFrame(d.data, 4)}; }, 0},
        {"ZoEthernet::SendUDPFrame (address, ports)",
         [](Devices& d) {
             return int64_t{d.ethernet.SendUDPFrame(0x0A000002u, 6000, 5000, d.data, 4, 0)};
         },
         0},
        {"ZoEthernet::GetFeatures", [](Devices& d) { return int64_t{d.ethernet.GetFeatures()}; },
         0},
        {"ZoTimer::GetTick", [](Devices& d) { return int64_t{d.timer.GetTick()}; }, 0},
        {"ZoTimer::GetOverflowCount",
         [](Devices& d) { return int64_t{d.timer.GetOverflowCount()}; }, 0},
        {"ZoTimer::AddTriggerTransmitter",
         [](Devices& d) {
             return int64_t{d.timer.AddTriggerTransmitter(2, ZoTimerDriver::kTriggerUpdate)};
         },
         -1},
        {"ZoTimer::GetTriggerTransmitterType",
         [](Devices& d) { return int64_t{d.timer.GetTriggerTransmitterType(2)}; }, 0},
        {"ZoTimer::GetFeatures", [](Devices& d) { return int64_t{d.timer.GetFeatures()}; }, 0},
        {"ZoEthSwitch::ReadRegister (8 bits)",
         [](Devices& d) {
             unsigned char value = 0;
             return int64_t{d.ethSwitch.ReadRegister(static_cast<unsigned short>(1), value)};
         },
         0},
        {"ZoEthSwitch::ReadRegister (16 bits)",
         [](Devices& d) {
             unsigned short value = 0;
             return int64_t{d.ethSwitch.ReadRegister(static_cast<unsigned short>(1), value)};
         },
         0},
        {"ZoEthSwitch::WriteRegister (8 bits)",
         [](Devices& d) {
             return int64_t{d.ethSwitch.WriteRegister(static_cast<unsigned short>(1),
                                                      static_cast<unsigned char>(2))};
         },
         0},
        {"ZoEthSwitch::WriteRegister (16 bits)",
         [](Devices& d) {
             return int64_t{d.ethSwitch.WriteRegister(static_cast<unsigned short>(1),
                                                      static_cast<unsigned short>(2))};
         },
         0},
        {"ZoEthSwitch::ReadRegisters",
         [](Devices& d) { return int64_t{d.ethSwitch.ReadRegisters(1, 4, d.data)}; }, 0},
        {"ZoEthSwitch::ReadMibCounters",
         [](Devices& d) { return int64_t{d.ethSwitch.ReadMibCounters(1, d.mib)}; }, 0},
        {"ZoEthSwitch::EnableVlanMode",
         [](Devices& d) { return int64_t{d.ethSwitch.EnableVlanMode()}; }, 0},
        {"ZoEthSwitch::WriteVlanEntry",
         [](Devices& d) { return int64_t{d.ethSwitch.WriteVlanEntry(42, 0x3)}; }, 0},
        {"ZoEthSwitch::ReadVlanEntry",
         [](Devices& d) { return int64_t{d.ethSwitch.ReadVlanEntry(42, d.registerValue)}; }, 0},
        {"ZoEthSwitch::DeleteVlanEntry",
         [](Devices& d) { return int64_t{d.ethSwitch.DeleteVlanEntry(42)}; }, 0},
        {"ZoEthSwitch::EmulateMDIOPhyRead",
         [](Devices& d) { return int64_t{d.ethSwitch.EmulateMDIOPhyRead(2, &d.registerValue)}; },
         0},
        {"ZoEthSwitch::EmulateMDIOPhyWrite",
         [](Devices& d) { return int64_t{d.ethSwitch.EmulateMDIOPhyWrite(2, 7)}; }, 0},
        {"ZoADC::SetChannelOrder", [](Devices& d) { return int64_t{d.adc.SetChannelOrder(3, 1)}; },
         0},
        {"ZoADC::Start", [](Devices& d) { return int64_t{d.adc.Start()}; }, 0},
        {"ZoADC::Stop", [](Devices& d) { return int64_t{d.adc.Stop()}; }, 0},
        {"ZoADC::Status", [](Devices& d) { return int64_t{d.adc.Status()}; }, 3},
        {"ZoADC::Read", [](Devices& d) { return int64_t{d.adc.Read(3)}; }, 0},
        {"ZoADC::EnableInterrupt",
         [](Devices& d) {
             return int64_t{d.adc.EnableInterrupt(
                 ZoADCDriver::kInterruptOverrun, kZaosInterruptPriority2, kZaosInterruptPriority0)};
         },
         0},
        {"ZoADC::DisableInterrupt",
         [](Devices& d) { return int64_t{d.adc.DisableInterrupt(ZoADCDriver::kInterruptOverrun)}; },
         0},
        {"ZoADC::AddTriggerReceiver",
         [](Devices& d) {
             return int64_t{d.adc.AddTriggerReceiver(1, &d.timer, ZoADCDriver::kTriggerRising)};
         },
         -1},
        {"ZoGPIO::PortRead", [](Devices& d) { return int64_t{d.gpio.PortRead(1)}; }, 0},
        {"ZoGPIO::PinRead", [](Devices& d) { return int64_t{d.gpio.PinRead(1, 5)}; }, 0},
        {"ZoGPIO::SetPinDirection",
         [](Devices& d) { return int64_t{d.gpio.SetPinDirection(1, 5, ZoGPIODriver::kPinOutput)}; },
         0},
        {"ZoGPIO::GetPinDirection",
         [](Devices& d) { return int64_t{d.gpio.GetPinDirection(1, 5)}; }, 6},
        {"ZoGPIO::EnableInterrupt",
         [](Devices& d) {
             return int64_t{d.gpio.EnableInterrupt(
                 1, 5, 0, ZoGPIODriver::kInterruptEdge, ZoGPIODriver::kInterruptBothEdges,
                 kZaosInterruptPriority1, kZaosInterruptPriority0)};
         },
         0},
        {"ZoGPIO::DisableInterrupt",
         [](Devices& d) { return int64_t{d.gpio.DisableInterrupt(1, 5, 0)}; }, 0},
        {"ZoGPIO::PeekInterrupt", [](Devices& d) { return int64_t{d.gpio.PeekInterrupt(1, 5, 0)}; },
         0},
        {"ZoGPIO::GetFeatures", [](Devices& d) { return int64_t{d.gpio.GetFeatures()}; }, 0},
        {"ZoFlash::Erase", [](Devices& d) { return int64_t{d.flash.Erase(d.data, 4)}; }, 0},
        {"ZoFlash::Write", [](Devices& d) { return int64_t{d.flash.Write(d.data, d.data, 4)}; }, 0},
        {"ZoFlash::Read", [](Devices& d) { return int64_t{d.flash.Read(d.data, d.data, 4)}; }, 0},
        {"ZoFlash::GetPageByteSize", [](Devices& d) { return int64_t{d.flash.GetPageByteSize()}; },
         0},
        {"ZoWDT::ResetTriggered", [](Devices& d) { return int64_t{d.wdt.ResetTriggered()}; }, 0},
        {"ZoQEI::Read", [](Devices& d) { return int64_t{d.qei.Read()}; }, 0},
        {"ZoQEI::GetFeatures", [](Devices& d) { return int64_t{d.qei.GetFeatures()}; }, 0},
        {"ZoIPC::GetFeatures", [](Devices& d) { return int64_t{d.ipc.GetFeatures()}; }, 0},
    };
}

TEST(HostDrivers, AnswerTheirFixedValuesWithoutReachingTheChip) {
    chiprecorder::Reset();
    Devices d;
    for (HostAnswer const& host : HostAnswers()) {
        EXPECT_EQ(host.call(d), host.expected) << host.operation;
    }

    // Operations without a result.
    d.dma.EnableInterrupts(1, kZaosInterruptPriority3, kZaosInterruptPriority0);
    d.dma.DisableInterrupts(1);
    d.dma.RegisterInterruptCallback(d.tunnel);
    d.dma.UnregisterInterruptCallback(d.tunnel);
    d.i2c.EnableInterrupts(1, kZaosInterruptPriority3, kZaosInterruptPriority0);
    d.i2c.DisableInterrupts(1);
    d.i2c.EnableChannel();
    d.i2c.DisableChannel();
    d.i2c.RegisterInterruptCallback(d.tunnel);
    d.i2c.UnregisterInterruptCallback(d.tunnel);
    d.spi.EnableCRC();
    d.spi.DisableCRC();
    d.spi.ClearCRCError();
    d.spi.CSEnable();
    d.spi.CSDisable();
    d.spi.ConfigureDMA(d.dmas);
    d.spi.EnableDMA(d.dmas);
    d.spi.DisableDMA(d.dmas);
    d.spi.EnableInterrupts(1, kZaosInterruptPriority3, kZaosInterruptPriority0);
    d.spi.DisableInterrupts(1);
    d.spi.EnableChannel();
    d.spi.DisableChannel();
    d.spi.RegisterInterruptCallback(d.tunnel);
    d.spi.UnregisterInterruptCallback(d.tunnel);
    d.qspi.EnableDMA(d.dmas);
    d.qspi.DisableDMA(d.dmas);
    d.qspi.EnableIOInterrupt(kZaosInterruptPriority3, kZaosInterruptPriority0);
    d.qspi.DisableIOInterrupt();
    d.qspi.EnableChannel();
    d.qspi.DisableChannel();
    d.qspi.RegisterInterruptCallback(d.tunnel);
    d.qspi.UnregisterInterruptCallback(d.tunnel);
    unsigned char mac[6] = {};
    d.ethernet.SetMACAddr(mac);
    d.ethernet.SetIPAddr(0x0A000001);
    d.ethernet.SetSubnetMask(0xFFFFFF00);
    d.ethernet.SetDefaultGateway(0x0A0000FE);
    d.ethernet.FlushARPTable();
    d.ethernet.AddARPEntry(0x0A000002, mac);
    d.ethernet.RegisterRecvNotification(nullptr);
    d.timer.Start();
    d.timer.Stop();
    d.timer.StartChannel(1);
    d.timer.StopChannel(1);
    d.timer.SetTick(1000);
    d.timer.EnableInterrupt(ZoTimerDriver::kInterruptUpdate, kZaosInterruptPriority3,
                            kZaosInterruptPriority0);
    d.timer.DisableInterrupt(ZoTimerDriver::kInterruptUpdate);
    d.timer.RegisterInterruptCallback(nullptr);
    d.timer.UnregisterInterruptCallback(nullptr);
    d.timer.RemoveTriggerTransmitter(2);
    d.timer.SetSlaveMode(1, 2);
    d.adc.RegisterInterruptCallback(nullptr);
    d.adc.UnregisterInterruptCallback(nullptr);
    d.adc.RemoveTriggerReceiver(1, &d.timer);
    d.gpio.PortWrite(1, 0xFF);
    d.gpio.PinWrite(1, 5, 1);
    d.gpio.SetDebounce(1, 5, 10);
    d.gpio.RegisterInterruptCallback(nullptr, 1, 5);
    d.gpio.UnregisterInterruptCallback(nullptr, 1, 5);
    d.wdt.Enable();
    d.wdt.Disable();
    d.wdt.Clear();
    d.qei.Write(100);
    for (ZiNode* node : {static_cast<ZiNode*>(&d.dma), static_cast<ZiNode*>(&d.i2c),
                         static_cast<ZiNode*>(&d.spi), static_cast<ZiNode*>(&d.qspi),
                         static_cast<ZiNode*>(&d.timer), static_cast<ZiNode*>(&d.ethSwitch),
                         static_cast<ZiNode*>(&d.adc), static_cast<ZiNode*>(&d.gpio),
                         static_cast<ZiNode*>(&d.flash), static_cast<ZiNode*>(&d.wdt),
                         static_cast<ZiNode*>(&d.qei), static_cast<ZiNode*>(&d.ipc)}) {
        node->Process();
        node->Exit();
    }

    EXPECT_TRUE(chiprecorder::Calls().empty());
}

TEST(HostDrivers, WhatADriverDoesToARecordPassedByValueStaysWithTheDriver) {
    chiprecorder::Reset();
    Devices d;
    ZoEthSwitch::PortConfig const port = d.port;
    ZoEthSwitch::MACConfig const mac = d.mac;
    ZoEthSwitch::PHYConfig const phy = d.phy;
    d.ethSwitch.ConfigurePort(d.port);
    d.ethSwitch.ConfigureMAC(1, d.mac);
    d.ethSwitch.ConfigurePHY(2, d.phy);

    // The recording driver overwrote each of its copies; the caller's records are as they were.
    EXPECT_EQ(AsBytes(d.port), AsBytes(port));
    EXPECT_EQ(AsBytes(d.mac), AsBytes(mac));
    EXPECT_EQ(AsBytes(d.phy), AsBytes(phy));
    ASSERT_EQ(chiprecorder::Calls().size(), 3u);
    EXPECT_EQ(chiprecorder::Calls()[0].arguments, Words{3});
}

}  // namespace
