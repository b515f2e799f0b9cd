// The traffic-lights example, built with 0.1 s per light and 1 s in all, as a black box.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zaos/tests/RunProgram.h"

namespace {

std::vector<std::string> Lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TrafficLightsExample, CyclesTheLightsFromRedAndYellowAndEndsAfterTheGlobalTimeOut) {
    ProgramResult const run = RunProgram({TRAFFIC_LIGHTS_FAST});
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> const lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines.front(), "Starting traffic light example");
    EXPECT_EQ(lines.back(), "State machine completed successfully");

    // One line per switch, never for a light that merely holds. The red entered from Start is
    // not printed, so the first line shows red and yellow.
    std::string const cycle[] = {
        "lights: r=[x] y=[x] g=[ ]",
        "lights: r=[ ] y=[ ] g=[x]",
        "lights: r=[ ] y=[x] g=[x]",
        "lights: r=[x] y=[ ] g=[ ]",
    };
    size_t const switches = lines.size() - 2;
    // A switch every 0.1 s of processor time within 1 s: at most 9 (the time-out wins a tie).
    EXPECT_GE(switches, 4u) << run.out;
    EXPECT_LE(switches, 9u) << run.out;
    for (size_t i = 0; i < switches; ++i) EXPECT_EQ(lines[i + 1], cycle[i % 4]) << "switch " << i;
}

}  // namespace
