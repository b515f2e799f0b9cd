// The parameter module of the mobile base's node, on rclcpp (or its stand-in).
#include "ros_node/MirelRosInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ros_node/MirelCoordinationTables.h"

namespace {

class MirelRosInterfaceTest : public ::testing::Test {
protected:
    // Every test gets a fresh rclcpp context, shut down after it.
    void SetUp() override { rclcpp::init(0, nullptr); }
    void TearDown() override { rclcpp::shutdown(); }

    // Overrides in the node options take effect when the parameter is declared, replacing its
    // default.
    static rclcpp::NodeOptions Overriding(rclcpp::Parameter parameter) {
        return rclcpp::NodeOptions().parameter_overrides({std::move(parameter)});
    }
};

TEST_F(MirelRosInterfaceTest, InterfaceIsEno1WithoutOverride) {
    MirelRosInterface node;
    node.declare_all_parameters();
    EXPECT_EQ(node.ethernet_if(), "eno1");
    // The stored parameter and the member copy agree after declaration.
    EXPECT_EQ(node.get_parameter("ethernet_if").as_string(), "eno1");
    rcl_interfaces::msg::ParameterDescriptor const descriptor =
        node.describe_parameter("ethernet_if");
    EXPECT_EQ(descriptor.description, "EtherCAT interface name");
    EXPECT_EQ(descriptor.type, rcl_interfaces::msg::ParameterType::PARAMETER_STRING);
    EXPECT_FALSE(descriptor.read_only);
}

TEST_F(MirelRosInterfaceTest, LaunchOverrideNamesTheInterface) {
    MirelRosInterface node(Overriding({"ethernet_if", std::string("enp2s0")}));
    node.declare_all_parameters();
    EXPECT_EQ(node.ethernet_if(), "enp2s0");
}

TEST_F(MirelRosInterfaceTest, GetAllParametersPicksUpAChange) {
    MirelRosInterface node;
    node.declare_all_parameters();
    ASSERT_TRUE(node.set_parameter({"ethernet_if", std::string("eth1")}).successful);
    // set_parameter changes only the stored value; the member follows only when get_all_parameters
    // reads it.
    EXPECT_EQ(node.ethernet_if(), "eno1") << "read only when asked";
    node.get_all_parameters();
    EXPECT_EQ(node.ethernet_if(), "eth1");
}

TEST_F(MirelRosInterfaceTest, ValueOfAnotherTypeIsRefusedAndTheInterfaceStays) {
    MirelRosInterface node;
    node.declare_all_parameters();
    // The parameter is declared as a string, so an integer is refused and the stored value stays.
    EXPECT_FALSE(node.set_parameter({"ethernet_if", int64_t{7}}).successful);
    node.get_all_parameters();
    EXPECT_EQ(node.ethernet_if(), "eno1");
}

TEST_F(MirelRosInterfaceTest, SecondDeclarationThrowsAndLeavesTheInterface) {
    MirelRosInterface node(Overriding({"ethernet_if", std::string("enp2s0")}));
    node.declare_all_parameters();
    ASSERT_TRUE(node.set_parameter({"ethernet_if", std::string("eth1")}).successful);
    // The second declaration throws before reading, so the member keeps the override and not the
    // later "eth1".
    EXPECT_THROW(node.declare_all_parameters(),
                 rclcpp::exceptions::ParameterAlreadyDeclaredException);
    EXPECT_EQ(node.ethernet_if(), "enp2s0");
}

TEST_F(MirelRosInterfaceTest, OverrideThatIsNotAStringThrowsAndLeavesTheInterface) {
    MirelRosInterface node(Overriding({"ethernet_if", int64_t{1}}));
    // The integer override fails the string declaration: the member stays empty and no parameter
    // is left declared.
    EXPECT_THROW(node.declare_all_parameters(), rclcpp::exceptions::InvalidParameterTypeException);
    EXPECT_EQ(node.ethernet_if(), "");
    EXPECT_FALSE(node.has_parameter("ethernet_if"));
}

// The tables are included by this test and by the module: one definition each, at one address.
TEST(MirelCoordinationTables, EveryReactionFiresOneEventOfTheBuffer) {
    using namespace mirel_coordination;
    // Both event buffers are separate arrays of 9 entries, all false before any use.
    EXPECT_EQ(eventData.numEvents, 9u);
    EXPECT_NE(eventData.currentEvents, eventData.futureEvents);
    for (uint32_t e = 0; e < eventData.numEvents; ++e) {
        EXPECT_FALSE(eventData.currentEvents[e]);
        EXPECT_FALSE(eventData.futureEvents[e]);
    }
    std::vector<std::vector<uint32_t>> rows;
    for (fsm_reaction const& r : reactions) {
        ASSERT_EQ(r.numFiredEvents, 1u);
        ASSERT_NE(r.firedEventIndices, nullptr);
        // Each row is condition event, transition and the one fired event, compared below with the
        // tables' values.
        rows.push_back({r.conditionEventIndex, r.transitionIndex, r.firedEventIndices[0]});
    }
    EXPECT_EQ(rows,
              (std::vector<std::vector<uint32_t>>{
                  {1, 1, 2}, {3, 3, 7}, {4, 4, 5}, {6, 5, 7}, {8, 0, 0}, {8, 2, 2}, {8, 6, 7}}));
}

}  // namespace
