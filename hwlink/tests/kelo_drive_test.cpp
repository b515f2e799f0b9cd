// KELO wheel-drive mapping blocks: images read and written at the drive's byte offsets.
#include <hwlink/functions/kelo_drive.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hwlink/tests/ImageBytes.h"

namespace {

using Msr = ImageBytes<hwlink_kelo_drive_api_msr_pdo>;
using Cmd = ImageBytes<hwlink_kelo_drive_api_cmd_pdo>;

// Two pi as a double. Its float rounding (float_two_pi) is a different number, so the one-turn
// case pairs that float reading with an offset of float_two_pi - kTwoPi to make the difference
// exactly one double turn.
double const kTwoPi = 6.283185307179586;

// Input image offsets of the drive.
enum : size_t {
    // The second wheel's encoder and velocity lie 48 bytes after the first wheel's, and the
    // pivot's lie 48 bytes after that. The three IMU axes follow the accelerometer and gyro starts
    // in 4-byte steps: 136, 140, 144 and 148, 152, 156.
    kEncoder1 = 20,
    kVelocity1 = 24,
    kEncoder2 = 68,
    kVelocity2 = 72,
    kEncoderPivot = 116,
    kVelocityPivot = 120,
    kAccelX = 136,
    kGyroX = 148
};
// Output image offsets.
enum : size_t {
    // The two 16-bit command words sit at 0 and 2, six floats follow in 4-byte steps from 4 to 24,
    // and a 64-bit timestamp sits at 28.
    kCommand1 = 0,
    kCommand2 = 2,
    kSetpoint1 = 4,
    kSetpoint2 = 8,
    kLimit1P = 12,
    kLimit1N = 16,
    kLimit2P = 20,
    kLimit2N = 24,
    kTimestamp = 28
};

// Drive d reads d*10 + 1 .. on its wheels and pivot, d*10 + 5 .. on its IMU.
std::vector<hwlink_kelo_drive_api_msr_pdo> Readings(int drives) {
    // There is one measurement image per drive, in the order the blocks walk them; msr.data() is
    // passed as the array of drives.
    std::vector<hwlink_kelo_drive_api_msr_pdo> images;
    for (int d = 0; d < drives; ++d) {
        Msr m;
        // Each drive is offset by ten so that every value names its drive and field. For drive 1,
        // encoder 1 reads 11, the pivot reads 10.5 and gyro z reads 10 + 8 + 2 = 20.
        float const base = 10.0f * d;
        m.Put<float>(kEncoder1, base + 1.0f);
        m.Put<float>(kEncoder2, base + 2.0f);
        m.Put<float>(kVelocity1, base + 3.0f);
        m.Put<float>(kVelocity2, base + 4.0f);
        m.Put<float>(kEncoderPivot, base + 0.5f);
        m.Put<float>(kVelocityPivot, base + 0.25f);
        // Accelerations take base + 5, 6, 7 and rates take base + 8, 9, 10, so a swap of the two
        // IMU blocks or of axes shows in the expected values.
        for (int axis = 0; axis < 3; ++axis) {
            m.Put<float>(kAccelX + 4 * axis, base + 5.0f + axis);
            m.Put<float>(kGyroX + 4 * axis, base + 8.0f + axis);
        }
        images.push_back(m.image);
    }
    return images;
}

// The wheel outputs interleave two entries per drive (2d and 2d + 1), while the pivot outputs take
// one per drive.
TEST(KeloDriveEncoder, CopiesEachDrivesWheelsAndPivotToItsEntries) {
    int const drives = 2;
    auto msr = Readings(drives);
    double pos[4], vel[4], pvt_pos[2], pvt_vel[2];
    // Fields are set in declaration order; the fifth, nullptr here, is the pivot offsets, so the
    // pivot is copied raw.
    hwlink_kelo_drive_encoder b{&drives, msr.data(), pos, vel, nullptr, pvt_pos, pvt_vel};
    hwlink_kelo_drive_encoder_update(&b);
    EXPECT_THAT(pos, testing::ElementsAre(1, 2, 11, 12));
    EXPECT_THAT(vel, testing::ElementsAre(3, 4, 13, 14));
    EXPECT_THAT(pvt_pos, testing::ElementsAre(0.5, 10.5)) << "raw without offsets";
    EXPECT_THAT(pvt_vel, testing::ElementsAre(0.25, 10.25));
}

// Every finite difference from the offset wraps exactly (the remainder of the double difference
// by the double two pi, however far from the offset), inside one turn; one that is not finite
// gives 0.
TEST(KeloDriveEncoder, WrapsThePivotAroundItsOffsetIntoOneTurn) {
    float const float_two_pi = static_cast<float>(kTwoPi);
    float const inf = std::numeric_limits<float>::infinity();
    float const float_max = std::numeric_limits<float>::max();
    // This is the reference wrap: fmod keeps the sign of the difference, so a negative remainder
    // is lifted by one turn. For example, -20 gives -20 + 3·2π ≈ -1.15, then adding 2π gives -20 +
    // 4·2π ≈ 5.13.
    auto turn = [](double a) {
        double const r = std::fmod(a, kTwoPi);
        return r < 0 ? r + kTwoPi : r;
    };
    struct Case {
        char const* what;
        float reading;
        double offset;
        double expected;
    };
    // In "one ulp below the offset" the difference is about -2.2e-16. Adding 2π to it rounds back
    // to exactly kTwoPi, which is outside [0, 2π), so the expected result is 0 rather than the
    // plain lifted remainder.
    Case const cases[] = {
        {"just below zero", -0.1f, 0.0, kTwoPi + static_cast<double>(-0.1f)},
        {"equal to the offset", 1.0f, 1.0, 0.0},
        {"exactly one turn above the offset", float_two_pi, float_two_pi - kTwoPi, 0.0},
        {"one ulp below the offset", 1.0f, std::nextafter(1.0, 2.0), 0.0},
        {"several turns", 20.0f, 0.5, 19.5 - 3 * kTwoPi},
        {"several turns below", -20.0f, 0.0, -20.0 + 4 * kTwoPi},
        {"1e12 above", 1e12f, 0.0, turn(static_cast<double>(1e12f))},
        {"1e30 above", 1e30f, 0.0, turn(static_cast<double>(1e30f))},
        {"1e30 below", -1e30f, 0.0, turn(static_cast<double>(-1e30f))},
        {"the largest float", float_max, 0.0, turn(static_cast<double>(float_max))},
        {"an offset of 1e300", 0.0f, 1e300, turn(-1e300)},
        {"an infinite reading", inf, 0.0, 0.0},
        {"a negative infinite reading", -inf, 0.0, 0.0},
        {"a reading that is not a number", std::numeric_limits<float>::quiet_NaN(), 0.0, 0.0},
        {"an offset that is not a number", 1.0f, std::numeric_limits<double>::quiet_NaN(), 0.0},
        {"an infinite offset", 1.0f, -static_cast<double>(inf), 0.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        int const drives = 1;
        Msr m;
        m.Put<float>(kEncoderPivot, c.reading);
        // The -1 start makes a skipped write fail the lower bound below.
        double pvt_pos = -1;
        hwlink_kelo_drive_encoder b{&drives,   &m.image, nullptr, nullptr,
                                    &c.offset, &pvt_pos, nullptr};
        hwlink_kelo_drive_encoder_update(&b);
        // Besides matching the reference within 1e-12, every result, including the non-finite
        // cases that give 0, must lie in the half-open range [0, 2π).
        EXPECT_NEAR(pvt_pos, c.expected, 1e-12);
        EXPECT_GE(pvt_pos, 0.0);
        EXPECT_LT(pvt_pos, kTwoPi);
    }
}

// Without an offset pointer the pivot is not wrapped: -0.1f stays negative instead of becoming 2π
// - 0.1.
TEST(KeloDriveEncoder, RawPivotKeepsNegativeReadings) {
    int const drives = 1;
    Msr m;
    m.Put<float>(kEncoderPivot, -0.1f);
    double pvt_pos = 0;
    hwlink_kelo_drive_encoder b{&drives, &m.image, nullptr, nullptr, nullptr, &pvt_pos, nullptr};
    hwlink_kelo_drive_encoder_update(&b);
    EXPECT_EQ(pvt_pos, static_cast<double>(-0.1f));
}

// Each of the four output pointers is nulled in turn; the skipped array must keep its -1 marks
// while the other three are still filled.
TEST(KeloDriveEncoder, SkipsEveryOutputThatIsNotGiven) {
    int const drives = 1;
    auto msr = Readings(drives);
    // Outputs in descriptor order: wheel positions, wheel velocities, pivot position and
    // velocity (one entry each for one drive).
    std::vector<double> const expected[4] = {{1, 2}, {3, 4}, {0.5}, {0.25}};
    for (int skipped = 0; skipped < 4; ++skipped) {
        SCOPED_TRACE(skipped);
        std::vector<double> out[4] = {{-1, -1}, {-1, -1}, {-1}, {-1}};
        double* given[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
        // Only one pointer is null per pass, so a block that stopped at the first missing output
        // would fail on the ones after it.
        given[skipped] = nullptr;
        hwlink_kelo_drive_encoder b{&drives, msr.data(), given[0], given[1],
                                    nullptr, given[2],   given[3]};
        hwlink_kelo_drive_encoder_update(&b);
        for (int o = 0; o < 4; ++o) {
            if (o == skipped)
                EXPECT_THAT(out[o], testing::Each(-1.0));
            else
                EXPECT_EQ(out[o], expected[o]) << "output " << o;
        }
    }
}

// Rates come from the gyro fields (8, 9, 10 for drive 0) and accelerations from the accelerometer
// (5, 6, 7), three entries per drive.
TEST(KeloDriveImu, CopiesRatesAndAccelerationsPerAxis) {
    int const drives = 2;
    auto msr = Readings(drives);
    double rate[6], acc[6];
    hwlink_kelo_drive_imu b{&drives, msr.data(), rate, acc};
    hwlink_kelo_drive_imu_update(&b);
    EXPECT_THAT(rate, testing::ElementsAre(8, 9, 10, 18, 19, 20));
    EXPECT_THAT(acc, testing::ElementsAre(5, 6, 7, 15, 16, 17));

    // With a null rate pointer the accelerations must still be written in full.
    double only_acc[6] = {};
    hwlink_kelo_drive_imu skip{&drives, msr.data(), nullptr, only_acc};
    hwlink_kelo_drive_imu_update(&skip);
    EXPECT_THAT(only_acc, testing::ElementsAre(5, 6, 7, 15, 16, 17));
}

// The eight words a command image carries besides command2 and timestamp.
struct Command {
    // The fields follow their byte offsets in the image; command2 and the timestamp are left out
    // because the blocks must not change them.
    uint16_t command1;
    float sp1, sp2, l1p, l1n, l2p, l2n;
    // Bitwise float comparison also makes a NaN equal to the same NaN, so expected images can be
    // written as plain literals.
    friend bool operator==(Command const& a, Command const& b) {
        // Floats compared bit for bit: 0 and -0 differ, as on the wire.
        auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; };
        return a.command1 == b.command1 && same(a.sp1, b.sp1) && same(a.sp2, b.sp2) &&
               same(a.l1p, b.l1p) && same(a.l1n, b.l1n) && same(a.l2p, b.l2p) && same(a.l2n, b.l2n);
    }
    // This lets gtest print both images when a comparison fails.
    friend std::ostream& operator<<(std::ostream& os, Command const& c) {
        return os << "{" << c.command1 << ", " << c.sp1 << ", " << c.sp2 << ", " << c.l1p << ", "
                  << c.l1n << ", " << c.l2p << ", " << c.l2n << "}";
    }
};

// The copy into Cmd is read at the fixed offsets, so a field written at a wrong offset shows up as
// a wrong value here.
Command Read(hwlink_kelo_drive_api_cmd_pdo const& image) {
    Cmd c{image};
    Command r{};
    r.command1 = c.Get<uint16_t>(kCommand1);
    r.sp1 = c.Get<float>(kSetpoint1);
    r.sp2 = c.Get<float>(kSetpoint2);
    r.l1p = c.Get<float>(kLimit1P);
    r.l1n = c.Get<float>(kLimit1N);
    r.l2p = c.Get<float>(kLimit2P);
    r.l2n = c.Get<float>(kLimit2N);
    return r;
}

// Command images pre-filled with marks in every byte, command2 and timestamp included.
class KeloDriveActuator : public testing::Test {
protected:
    static constexpr int kDrives = 3;
    // Every byte is first set to 0x5a, then command2 and the timestamp get distinct marks. Tests
    // that loop call SetUp() again so that each pass starts from fresh marks.
    void SetUp() override {
        for (auto& image : cmd) {
            Cmd c;
            std::memset(&c.image, 0x5a, sizeof c.image);
            c.Put<uint16_t>(kCommand2, 0xbeef);
            c.Put<uint64_t>(kTimestamp, 0x1122334455667788u);
            image = c.image;
        }
    }
    // The blocks must write only command1, the set-points and the limits; these two fields keep
    // the marks set in SetUp.
    void ExpectCommand2AndTimestampUntouched() {
        for (auto const& image : cmd) {
            Cmd c{image};
            EXPECT_EQ(c.Get<uint16_t>(kCommand2), 0xbeef);
            EXPECT_EQ(c.Get<uint64_t>(kTimestamp), 0x1122334455667788u);
        }
    }

    int const drives = kDrives;
    hwlink_kelo_drive_api_cmd_pdo cmd[kDrives];
    std::vector<hwlink_ctrl_mode> mode;
    // The arrays hold two wheels per drive, indexed 2d and 2d + 1. Drive 0's torques over kt give
    // 2.9 / 0.29 = 10 A and -0.58 / 0.29 = -2 A. Drive 1's kt of 0 gives 1/0 and 0/0.
    double vel[2 * kDrives] = {1.5, -2.5, 3.0, 4.0, 5.0, 6.0};
    double trq[2 * kDrives] = {2.9, -0.58, 1.0, 0.0, 1.0, 1.0};
    double cur[2 * kDrives] = {3.0, 0.1, 7.0, 8.0, 9.0, 10.0};
    double max_cur[2 * kDrives] = {10.0, 11.0, 12.0, 13.0, 14.0, 15.0};
    double kt[2 * kDrives] = {0.29, 0.29, 0.0, 0.0, 1.0, 1.0};
    // ctrl_mode stays null until Bind points it at the mode vector.
    hwlink_kelo_drive_actuator b{&drives, cmd, nullptr, vel, trq, cur, max_cur, kt};

    // This must be called after every assignment to mode, because the assignment may move its
    // storage.
    void Bind() { b.ctrl_mode = mode.data(); }
};

// VELOCITY gives word 11, set-points vel and limits ±cur (3 and 0.1 for drive 0). FORCE gives word
// 3, set-points torque / kt and limits ±20. CURRENT gives word 3, set-points cur (9 and 10 for
// drive 2) and limits 0.
TEST_F(KeloDriveActuator, EachModeWritesItsCommandWordSetpointsAndLimits) {
    auto const V = HWLINK_CTRL_MODE_VELOCITY, F = HWLINK_CTRL_MODE_FORCE,
               C = HWLINK_CTRL_MODE_CURRENT;
    mode = {V, F, C};
    Bind();
    hwlink_kelo_drive_actuator_update(&b);
    EXPECT_EQ(Read(cmd[0]), (Command{11, 1.5f, -2.5f, 3.0f, -3.0f, 0.1f, -0.1f}));
    // Torque constant 0: infinite (1/0) and undefined (0/0) currents become no current.
    EXPECT_EQ(Read(cmd[1]), (Command{3, 0.0f, 0.0f, 20.0f, -20.0f, 20.0f, -20.0f}));
    EXPECT_EQ(Read(cmd[2]), (Command{3, 9.0f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
    ExpectCommand2AndTimestampUntouched();
}

// For drive 0, 2.9 / 0.29 = 10 and -0.58 / 0.29 = -2. For drive 2, 1 / 1 = 1 on both wheels.
TEST_F(KeloDriveActuator, ForceDividesTorqueByTheTorqueConstant) {
    auto const F = HWLINK_CTRL_MODE_FORCE;
    mode = {F, F, F};
    Bind();
    hwlink_kelo_drive_actuator_update(&b);
    EXPECT_EQ(Read(cmd[0]), (Command{3, 10.0f, -2.0f, 20.0f, -20.0f, 20.0f, -20.0f}));
    EXPECT_EQ(Read(cmd[2]), (Command{3, 1.0f, 1.0f, 20.0f, -20.0f, 20.0f, -20.0f}));
}

// The set-point is checked as the drive receives it, a float: a quotient past the float's range
// is as infinite on the wire as one past the double's, and commands no current either.
TEST_F(KeloDriveActuator, ForceCurrentThatIsNotFiniteAsAFloatIsZero) {
    struct Case {
        double torque, constant;
        float current;
    };
    // Float max is about 3.4028e38, so 1e39 and 1 / 1e-39 = 1e39 overflow as floats and become 0.
    // 3.4e38 is below it and passes unchanged.
    Case const cases[] = {
        {1e39, 0.29, 0.0f},  {-1e39, 0.29, 0.0f}, {1e300, 0.29, 0.0f},  {1.0, 1e-39, 0.0f},
        {-1.0, 1e-39, 0.0f}, {HUGE_VAL, 1.0, 0.0f}, {1.0, 0.0, 0.0f},   {3.4e38, 1.0, 3.4e38f},
        {-3.4e38, 1.0, -3.4e38f}, {2.9, 0.29, 10.0f},
    };
    mode = {HWLINK_CTRL_MODE_FORCE, HWLINK_CTRL_MODE_FORCE, HWLINK_CTRL_MODE_FORCE};
    Bind();
    // Only wheel 1 of drive 0 changes, so sp2 stays at -0.58 / 0.29 = -2 in every case.
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.torque << " N m / " << c.constant << " N m/A");
        trq[0] = c.torque;
        kt[0] = c.constant;
        hwlink_kelo_drive_actuator_update(&b);
        EXPECT_EQ(Read(cmd[0]), (Command{3, c.current, -2.0f, 20.0f, -20.0f, 20.0f, -20.0f}));
    }
}

// A single drive in POSITION or in an unknown mode (7) makes every drive take the stop image: word
// 11, set-points 0 and limits ±max_current.
TEST_F(KeloDriveActuator, PositionOrUnknownModeStopsEveryDrive) {
    auto const V = HWLINK_CTRL_MODE_VELOCITY, F = HWLINK_CTRL_MODE_FORCE,
               P = HWLINK_CTRL_MODE_POSITION;
    auto const unknown = static_cast<hwlink_ctrl_mode>(7);
    for (auto modes : {std::vector<hwlink_ctrl_mode>{V, F, P}, {V, unknown, F}, {P, V, F}}) {
        SetUp();
        mode = modes;
        Bind();
        hwlink_kelo_drive_actuator_update(&b);
        for (int d = 0; d < kDrives; ++d) {
            float const m1 = static_cast<float>(max_cur[2 * d]),
                        m2 = static_cast<float>(max_cur[2 * d + 1]);
            EXPECT_EQ(Read(cmd[d]), (Command{11, 0.0f, 0.0f, m1, -m1, m2, -m2})) << "drive " << d;
        }
        ExpectCommand2AndTimestampUntouched();
    }
}

// Every pointer except drives, cmd and max_current is null here, so the stop path reads only
// these.
TEST_F(KeloDriveActuator, StopNeedsOnlyTheCurrentLimits) {
    hwlink_kelo_drive_actuator stop{&drives, cmd,     nullptr, nullptr,
                                    nullptr, nullptr, max_cur, nullptr};
    hwlink_kelo_drive_actuator_stop(&stop);
    EXPECT_EQ(Read(cmd[1]), (Command{11, 0.0f, 0.0f, 12.0f, -12.0f, 13.0f, -13.0f}));
    ExpectCommand2AndTimestampUntouched();
}

TEST_F(KeloDriveActuator, LimitsAreNegatedAfterRounding) {
    // Drive 1 takes 1e-40, which rounds to a nonzero subnormal float. Only the first wheel's pair
    // is checked, where the lower limit must be the exact negation of the rounded upper one, with
    // the opposite sign bit.
    double odd[2 * kDrives] = {0.1, 1.0 / 3.0, 1e-40, -0.0, 2.5, 2.5};
    b.act_cur_cmd = odd;
    mode = {HWLINK_CTRL_MODE_VELOCITY, HWLINK_CTRL_MODE_VELOCITY, HWLINK_CTRL_MODE_VELOCITY};
    Bind();
    hwlink_kelo_drive_actuator_update(&b);
    for (int d = 0; d < kDrives; ++d) {
        Command c = Read(cmd[d]);
        EXPECT_EQ(c.l1n, -c.l1p);
        EXPECT_EQ(std::signbit(c.l1n), !std::signbit(c.l1p));
        EXPECT_EQ(c.l1p, static_cast<float>(odd[2 * d]));
    }
}

// Every float the blocks write into a command image is finite, in every mode: a value that is
// not finite as the float the drive receives (NaN, an infinity, or a double past the float's
// range) is sent as 0. In VELOCITY and in the stop command that 0 is a current limit: the wheel
// gets no current rather than an unbounded one.
TEST_F(KeloDriveActuator, EveryModeWritesOnlyFiniteFloats) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    auto const V = HWLINK_CTRL_MODE_VELOCITY, C = HWLINK_CTRL_MODE_CURRENT,
               P = HWLINK_CTRL_MODE_POSITION;
    struct Case {
        char const* what;
        hwlink_ctrl_mode mode;
        double* array;  // the array whose entry 0 (first wheel of drive 0) gets the value
        double value;
        Command expected;  // drive 0's image
    };
    // In VELOCITY or stop, a non-finite current limit becomes 0 and its negation -0. In CURRENT,
    // the bad set-point becomes 0 and drive 0's second wheel keeps cur[1] = 0.1.
    Case const cases[] = {
        {"velocity set-point NaN", V, vel, nan, {11, 0.0f, -2.5f, 3.0f, -3.0f, 0.1f, -0.1f}},
        {"velocity set-point +inf", V, vel, inf, {11, 0.0f, -2.5f, 3.0f, -3.0f, 0.1f, -0.1f}},
        {"velocity set-point -inf", V, vel, -inf, {11, 0.0f, -2.5f, 3.0f, -3.0f, 0.1f, -0.1f}},
        {"velocity set-point 1e39", V, vel, 1e39, {11, 0.0f, -2.5f, 3.0f, -3.0f, 0.1f, -0.1f}},
        {"velocity limit NaN", V, cur, nan, {11, 1.5f, -2.5f, 0.0f, -0.0f, 0.1f, -0.1f}},
        {"velocity limit +inf", V, cur, inf, {11, 1.5f, -2.5f, 0.0f, -0.0f, 0.1f, -0.1f}},
        {"velocity limit -1e39", V, cur, -1e39, {11, 1.5f, -2.5f, 0.0f, -0.0f, 0.1f, -0.1f}},
        {"current set-point NaN", C, cur, nan, {3, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"current set-point -inf", C, cur, -inf, {3, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"current set-point 1e39", C, cur, 1e39, {3, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"stop current NaN", P, max_cur, nan, {11, 0.0f, 0.0f, 0.0f, -0.0f, 11.0f, -11.0f}},
        {"stop current inf", P, max_cur, inf, {11, 0.0f, 0.0f, 0.0f, -0.0f, 11.0f, -11.0f}},
        {"stop current -1e39", P, max_cur, -1e39, {11, 0.0f, 0.0f, 0.0f, -0.0f, 11.0f, -11.0f}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The entry is restored right after the update, so each later case starts from the
        // fixture's values.
        double const kept = c.array[0];
        c.array[0] = c.value;
        mode = {c.mode, c.mode, c.mode};
        Bind();
        hwlink_kelo_drive_actuator_update(&b);
        c.array[0] = kept;
        EXPECT_EQ(Read(cmd[0]), c.expected);
        // The finiteness check covers all three drives, not just the altered one, so a fault
        // leaking into a neighbour's image is caught too.
        for (int d = 0; d < kDrives; ++d) {
            Command const w = Read(cmd[d]);
            for (float f : {w.sp1, w.sp2, w.l1p, w.l1n, w.l2p, w.l2n})
                EXPECT_TRUE(std::isfinite(f)) << "drive " << d << ": " << w;
        }
        ExpectCommand2AndTimestampUntouched();
    }
}

// act_cur_cmd is signed where it is a CURRENT set-point; where it is a VELOCITY limit its
// magnitude bounds both sides, so a drive switched from CURRENT to VELOCITY keeps an upper limit
// at or above its lower one (a reversed pair would let the drive's loop run the wheel away).
TEST_F(KeloDriveActuator, VelocityLimitsStayOrderedFromANegativeCurrent) {
    // Drive 0 sends -5 and 5 as CURRENT set-points. When switched to VELOCITY its limits become ±5
    // for both wheels. Drive 2's -20 gives ±20 and its 0.25 gives ±0.25.
    double signed_cur[2 * kDrives] = {-5.0, 5.0, -0.0, -1e-40, -20.0, 0.25};
    b.act_cur_cmd = signed_cur;
    mode = {HWLINK_CTRL_MODE_CURRENT, HWLINK_CTRL_MODE_CURRENT, HWLINK_CTRL_MODE_CURRENT};
    Bind();
    hwlink_kelo_drive_actuator_update(&b);
    EXPECT_EQ(Read(cmd[0]), (Command{3, -5.0f, 5.0f, 0.0f, 0.0f, 0.0f, 0.0f}));

    mode = {HWLINK_CTRL_MODE_VELOCITY, HWLINK_CTRL_MODE_VELOCITY, HWLINK_CTRL_MODE_VELOCITY};
    Bind();
    hwlink_kelo_drive_actuator_update(&b);
    EXPECT_EQ(Read(cmd[0]), (Command{11, 1.5f, -2.5f, 5.0f, -5.0f, 5.0f, -5.0f}));
    EXPECT_EQ(Read(cmd[2]), (Command{11, 5.0f, 6.0f, 20.0f, -20.0f, 0.25f, -0.25f}));
    for (int d = 0; d < kDrives; ++d) {
        Command const c = Read(cmd[d]);
        // The limits must stay ordered and non-negative on the upper side, and each lower limit
        // must be the exact negation of its upper one.
        EXPECT_GE(c.l1p, c.l1n) << "drive " << d << ": " << c;
        EXPECT_GE(c.l2p, c.l2n) << "drive " << d << ": " << c;
        EXPECT_FALSE(std::signbit(c.l1p)) << "drive " << d << ": " << c;
        EXPECT_FALSE(std::signbit(c.l2p)) << "drive " << d << ": " << c;
        EXPECT_EQ(c.l1n, -c.l1p);
        EXPECT_EQ(c.l2n, -c.l2p);
    }

    // The stop command's limits follow the same rule.
    double signed_max[2 * kDrives] = {-10.0, 10.0, -1.0, 1.0, -2.0, 2.0};
    // A negative max_current of -10 still yields limits of +10 and -10 in the stop image.
    b.max_current = signed_max;
    hwlink_kelo_drive_actuator_stop(&b);
    EXPECT_EQ(Read(cmd[0]), (Command{11, 0.0f, 0.0f, 10.0f, -10.0f, 10.0f, -10.0f}));
}

}  // namespace
