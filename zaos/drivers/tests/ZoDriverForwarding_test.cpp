// What the front ends hand to their drivers: chip-support operations receive the front end's own
// record and the caller's arguments unchanged and their answer comes back unchanged; host
// operations answer their fixed values and never reach the chip support.
#include <gtest/gtest.h>

#include <functional>

#include "platform/chip/ChipRecorder.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoEthercatSlave.h"
#include "zaos/drivers/ZoI2C.h"
#include "zaos/drivers/ZoQSPI.h"
#include "zaos/drivers/ZoSPI.h"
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
    }
    ZoDMA dma{kClassIdNone, 1, nullptr};
    ZoI2C i2c{kClassIdNone, 2, nullptr};
    ZoSPI spi{kClassIdNone, 3, nullptr};
    ZoQSPI qspi{kClassIdNone, 4, nullptr};
    ZoEthercatSlave slave{kClassIdNone, 5, nullptr};

    ZoDMA* dmas[2] = {&dma, nullptr};
    ZoQSPIDriver::tFormat format{};
    unsigned char data[4] = {};
    int pdoEntry = 0;
    ZiModuleTunnel* tunnel = nullptr;
};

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

    EXPECT_TRUE(chiprecorder::Calls().empty());
}

}  // namespace
