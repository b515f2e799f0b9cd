/*
 * Checks that ZoSupervisor::GetTimerConfig finds a timer's configuration directly after its
 * ZiModule part, and returns null for a null timer. It also checks that Init copies settings from
 * the node words but keeps the node's own instance number.
 */
#include "zaos/drivers/ZoSupervisor.h"

#include <gtest/gtest.h>

#include "zaos/drivers/ZoTimer.h"
#include "zaos/node/tests/NodeConfigHelper.h"

namespace {

TEST(ZoSupervisor, TimerConfigFollowsTheModulePart) {
    ZoTimer timer(0, 7, nullptr);
    ZoTimerDriver::tConfiguration* config = ZoSupervisor::GetTimerConfig(&timer);
    ASSERT_NE(config, nullptr);
    auto* modulePart = reinterpret_cast<char*>(static_cast<ZiModule*>(&timer));
    EXPECT_EQ(reinterpret_cast<char*>(config), modulePart + sizeof(ZiModule));
    EXPECT_EQ(config->instance, 7u);
    EXPECT_EQ(ZoSupervisor::GetTimerConfig(nullptr), nullptr);

    TestNodeConfig words(ZoTimerDriver::kConfigurationWords);
    // Word 8 arrives as settings[7], so the settings start one word into the node words.
    words[8] = 99;
    // Word 0 is set to 5 to show that Init does not take the instance from the words.
    words[0] = 5;
    EXPECT_EQ(timer.Init(words), 0);
    EXPECT_EQ(config->instance, 7u);  // the node's own instance number
    EXPECT_EQ(config->settings[7], 99u);
}

}  // namespace
