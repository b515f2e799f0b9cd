// The two-joint simulation step, its shared library and its example program.
#include <hwlink/functions/2dof.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zaos/tests/AssertionMessage.h"
#include "zaos/tests/RunProgram.h"

namespace {

// The descriptor points into the struct's own arrays, so the step's writes land in pos and vel
// where the test reads them; a copy of a Joints would still point at the source's arrays.
struct Joints {
    double pos[2];
    double vel[2];
    double cmd[2];
    hwlink_2dof_nbx block{pos, vel, cmd};
};

// Each case must end with pos = pos + cmd and vel = cmd, whatever vel held before; for example,
// pos -3.0 with cmd -0.5 gives -3.5 and vel -0.5.
TEST(TwoJoint, StepAddsTheCommandAndReportsItAsVelocity) {
    struct Case {
        double pos[2];
        double vel[2];
        double cmd[2];
    };
    // Previous measured velocities never matter; a zero command holds the position.
    Case const cases[] = {
        {{0.0, 0.0}, {0.0, 0.0}, {0.1, 0.2}},
        {{1.5, -2.0}, {9.0, 9.0}, {0.0, 0.0}},
        {{-3.0, 100.0}, {-1.0, 1.0}, {-0.5, 2.5}},
    };
    for (Case const& c : cases) {
        Joints j{{c.pos[0], c.pos[1]}, {c.vel[0], c.vel[1]}, {c.cmd[0], c.cmd[1]}};
        hwlink_2dof_update(&j.block);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(j.pos[i], c.cmd[i] + c.pos[i]) << "joint " << i;
            EXPECT_EQ(j.vel[i], c.cmd[i]) << "joint " << i;
            EXPECT_EQ(j.cmd[i], c.cmd[i]) << "the command is read only";
        }
    }
}

// Exact equality holds here because 0.25 and 0.5 are binary fractions. Four steps give 4 × 0.25 =
// 1.0 and 4 × -0.5 = -2.0 with no rounding.
TEST(TwoJoint, PositionsAccumulateOverSteps) {
    Joints j{{0.0, 0.0}, {0.0, 0.0}, {0.25, -0.5}};
    for (int step = 0; step < 4; ++step) hwlink_2dof_update(&j.block);
    EXPECT_EQ(j.pos[0], 1.0);
    EXPECT_EQ(j.pos[1], -2.0);
}

// Each expected message names the source file, the function and the member text, in the shape
// hwlink_assert_fail prints.
TEST(TwoJointDeathTest, MissingDescriptorOrArrayStopsWithItsName) {
    Joints j{};
    EXPECT_DEATH(hwlink_2dof_update(nullptr),
                 AssertionMessage("2dof.c", "hwlink_2dof_update", "b"));
    // Checked in order: with every member null, the first one is named.
    j.block = {nullptr, nullptr, nullptr};
    EXPECT_DEATH(hwlink_2dof_update(&j.block),
                 AssertionMessage("2dof.c", "hwlink_2dof_update", "b->jnt_pos_msr"));
    j.block = {j.pos, nullptr, nullptr};
    EXPECT_DEATH(hwlink_2dof_update(&j.block),
                 AssertionMessage("2dof.c", "hwlink_2dof_update", "b->jnt_vel_msr"));
    j.block = {j.pos, j.vel, nullptr};
    EXPECT_DEATH(hwlink_2dof_update(&j.block),
                 AssertionMessage("2dof.c", "hwlink_2dof_update", "b->jnt_vel_cmd"));
}

// The shared library's defined dynamic symbols, as listed by nm, must be this one function and
// nothing more.
TEST(TwoJoint, LibraryExportsOnlyTheStep) {
    EXPECT_EQ(DefinedDynamicSymbols(NM_PATH, TWOJOINT_LIBRARY),
              std::vector<std::string>{"hwlink_2dof_update"});
}

// The program must exit 0 with nothing on standard error. Each line holds both positions after one
// more step, printed with six decimals.
TEST(TwoJointExample, PrintsTenStepsOfBothPositions) {
    ProgramResult const run = RunProgram({TWOJOINT_EXAMPLE});
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "0.100000 - 0.200000\n"
              "0.200000 - 0.400000\n"
              "0.300000 - 0.600000\n"
              "0.400000 - 0.800000\n"
              "0.500000 - 1.000000\n"
              "0.600000 - 1.200000\n"
              "0.700000 - 1.400000\n"
              "0.800000 - 1.600000\n"
              "0.900000 - 1.800000\n"
              "1.000000 - 2.000000\n");
}

}  // namespace
