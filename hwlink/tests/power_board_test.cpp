// Mapping blocks of the power-management board and of the KELO power board, on images built at
// the boards' byte offsets.
#include <hwlink/functions/kelo_power_board.h>
#include <hwlink/functions/mirel_power_board.h>

#include <gtest/gtest.h>

#include "hwlink/tests/ImageBytes.h"

namespace {

using PmuMsr = ImageBytes<hwlink_mirel_power_board_api_msr_pdo>;
using PmuCmd = ImageBytes<hwlink_mirel_power_board_api_cmd_pdo>;
using KeloMsr = ImageBytes<hwlink_kelo_power_board_api_msr_pdo>;
using KeloCmd = ImageBytes<hwlink_kelo_power_board_api_cmd_pdo>;

// Builds a measurement image with a different value at each offset, so reading the wrong offset
// shows. The test below expects the word at 0 as the status, the 8 bytes at 2 as the time stamp,
// and the floats at 10, 14 and 18 as current, voltage and power.
PmuMsr PmuReadings() {
    PmuMsr m;
    m.Put<uint16_t>(0, 0x1234);
    m.Put<uint64_t>(2, 0x0102030405060708u);
    m.Put<float>(10, 2.5f);    // current
    m.Put<float>(14, 51.2f);   // voltage
    m.Put<float>(18, 128.0f);  // power
    m.Put<float>(22, 9.0f);
    m.Put<uint32_t>(26, 77);
    return m;
}

// Puts the shutdown word at offset 0 and the 32-bit command at offset 2 of the command image.
PmuCmd PmuCommand(uint16_t shutdown, uint32_t command) {
    PmuCmd c;
    c.Put<uint16_t>(0, shutdown);
    c.Put<uint32_t>(2, command);
    return c;
}

TEST(MirelPowerBoard, CopiesReadingsAndLeavesTheCommandAsWritten) {
    PmuMsr m = PmuReadings();
    PmuCmd c = PmuCommand(1, 65);
    auto const command = c.Bytes();
    uint64_t time_stamp = 0;
    uint16_t status = 0;
    double voltage = 0, current = 0, power = 0;
    // The braces follow the field order: measurement image, command image, then the time stamp,
    // status, voltage, current and power outputs.
    hwlink_mirel_power_board b{&m.image, &c.image, &time_stamp, &status,
                               &voltage, &current, &power};
    hwlink_mirel_power_board_update(&b);
    EXPECT_EQ(voltage, static_cast<double>(51.2f));
    EXPECT_EQ(current, 2.5);
    EXPECT_EQ(power, 128.0);
    EXPECT_EQ(status, 0x1234);
    EXPECT_EQ(time_stamp, 0x0102030405060708u);
    EXPECT_EQ(c.Bytes(), command);
}

// Each output pointer may be null and is then skipped; the second half checks that one non-null
// output is still filled when the others are null.
TEST(MirelPowerBoard, WithoutOutputsReadsNothingAndKeepsTheCommand) {
    PmuMsr m = PmuReadings();
    PmuCmd c = PmuCommand(0, 32);
    auto const command = c.Bytes();
    hwlink_mirel_power_board b{&m.image, &c.image, nullptr, nullptr, nullptr, nullptr, nullptr};
    hwlink_mirel_power_board_update(&b);
    EXPECT_EQ(c.Bytes(), command);

    double voltage = 0;
    hwlink_mirel_power_board only_voltage{&m.image, &c.image, nullptr, nullptr,
                                          &voltage, nullptr,  nullptr};
    hwlink_mirel_power_board_update(&only_voltage);
    EXPECT_EQ(voltage, static_cast<double>(51.2f));
}

// Battery-management fields and the board's own output fields carry different values, so a
// mix-up shows.
KeloMsr KeloReadings() {
    // bmsm_soc is 65535, the largest 16-bit unsigned value, so reading it as signed would give -1.
    KeloMsr m;
    m.Put<float>(14, 1.0f);      // output_current
    m.Put<float>(18, 2.0f);      // output_voltage
    m.Put<float>(22, 300.5f);    // output_power
    m.Put<uint16_t>(38, 4);      // bmsm_power_device_id
    m.Put<float>(42, 49.75f);    // bmsm_voltage
    m.Put<float>(46, -3.25f);    // bmsm_current
    m.Put<uint16_t>(54, 65535);  // bmsm_soc
    return m;
}

// Every command field is non-zero, so clearing it shows.
KeloCmd KeloCommands() {
    KeloCmd c;
    c.Put<uint32_t>(0, 0xdeadbeef);  // generic_command
    c.Put<uint32_t>(4, 7);           // charge_command
    c.Put<uint16_t>(8, 1);           // shutdown_command
    c.Put<uint16_t>(10, 0x0203);     // power_device_id
    return c;
}

// The update zeroes the generic, charge and shutdown commands but keeps power_device_id.
void ExpectCommandsCleared(KeloCmd const& c) {
    EXPECT_EQ(c.Get<uint32_t>(0), 0u);
    EXPECT_EQ(c.Get<uint32_t>(4), 0u);
    EXPECT_EQ(c.Get<uint16_t>(8), 0u);
    EXPECT_EQ(c.Get<uint16_t>(10), 0x0203) << "power_device_id is kept";
}

// Voltage and current must come from the bmsm fields at 42 and 46, not the output fields at 18 and
// 14, while power comes from output_power at 22.
TEST(KeloPowerBoard, ReportsTheBatteryAndTheOutputPowerThenClearsTheCommands) {
    KeloMsr m = KeloReadings();
    KeloCmd c = KeloCommands();
    int soc = 0;
    double voltage = 0, current = 0, power = 0;
    hwlink_kelo_power_board b{&m.image, &c.image, &soc, &voltage, &current, &power};
    hwlink_kelo_power_board_update(&b);
    EXPECT_EQ(soc, 65535) << "unsigned 16 bits";
    EXPECT_EQ(voltage, 49.75);
    EXPECT_EQ(current, -3.25);
    EXPECT_EQ(power, 300.5);
    ExpectCommandsCleared(c);
}

// Clearing the commands does not depend on any output pointer being set.
TEST(KeloPowerBoard, ClearsTheCommandsEvenWithoutOutputs) {
    KeloMsr m = KeloReadings();
    KeloCmd c = KeloCommands();
    hwlink_kelo_power_board b{&m.image, &c.image, nullptr, nullptr, nullptr, nullptr};
    hwlink_kelo_power_board_update(&b);
    ExpectCommandsCleared(c);
}

}  // namespace
