// ZoTimer: free timer units counted from the factory's instance mask, and a destructor that
// reaches its factory only while one is registered.
#include "zaos/drivers/ZoTimer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/chip/ChipRecorder.h"
#include "zaos/drivers/tests/FrontEndTesting.h"

namespace {

// One parameter set: the name gtest prints, the instance numbers passed to the factory's Create,
// and the count of free units every timer should then report.
struct AvailabilityCase {
    char const* name;
    std::vector<unsigned> instances;  // live timer front ends
    int available;
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(AvailabilityCase const& c, std::ostream* os) {
    *os << c.name;
}

class TimerAvailability : public ::testing::TestWithParam<AvailabilityCase> {};

TEST_P(TimerAvailability, IsTheChipsUnitsLessTheInstancesInUse) {
    ASSERT_EQ(ZoTimerDriver::kDeviceCount, 4);  // the recording chip support's
    ScopedFactory factory(new ZoTimerFactory);
    std::vector<ZiNode*> timers;
    // Create may take repeated instances and instances beyond the chip's four units, as the cases
    // below do.
    for (unsigned instance : GetParam().instances)
        timers.push_back(factory->Create(instance, nullptr));

    ZoTimer asking;  // any timer answers, a default-constructed one too
    EXPECT_EQ(asking.GetCountOfAvailableTimers(), GetParam().available);
    for (ZiNode* timer : timers) {
        EXPECT_EQ(static_cast<ZoTimer*>(timer)->GetCountOfAvailableTimers(), GetParam().available);
    }
    for (ZiNode* timer : timers) delete timer;
    // Once every created timer is deleted, all four units count as free again.
    EXPECT_EQ(asking.GetCountOfAvailableTimers(), 4);
}

// Worked from four units: instances {0,2} leave 2. Instances {5,40} also leave 2. Instances {1,1}
// take one unit twice and leave 3. Instances 0 to 4 leave 0, never a negative count.
INSTANTIATE_TEST_SUITE_P(
    Instances, TimerAvailability,
    ::testing::Values(AvailabilityCase{"None", {}, 4}, AvailabilityCase{"ZeroAndTwo", {0, 2}, 2},
                      AvailabilityCase{"NotConsecutive", {5, 40}, 2},
                      AvailabilityCase{"SharedInstance", {1, 1}, 3},
                      AvailabilityCase{"AllFour", {0, 1, 2, 3}, 0},
                      AvailabilityCase{"MoreThanTheChipHas", {0, 1, 2, 3, 4}, 0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Timer, AvailabilityFollowsTimersComingAndGoing) {
    ScopedFactory factory(new ZoTimerFactory);
    ZiNode* first = ZoNodeFactory::Create("ZoTimer", 0, nullptr);
    ZiNode* second = ZoNodeFactory::Create("ZoTimer", 2, nullptr);
    auto* timer = static_cast<ZoTimer*>(first);
    EXPECT_EQ(timer->GetCountOfAvailableTimers(), 2);
    // Destroy(2) frees unit 2 while the first timer still holds unit 0, so the count becomes 4 - 1
    // = 3.
    factory->Destroy(2);
    EXPECT_EQ(timer->GetCountOfAvailableTimers(), 3);
    delete first;
    (void)second;
}

// Two timers hold instance 1, which counts as one unit, and it stays in use until both are
// deleted.
TEST(Timer, AUnitStaysInUseWhileAnyTimerHoldsIt) {
    ScopedFactory factory(new ZoTimerFactory);
    ZiNode* first = factory->Create(1, nullptr);
    ZiNode* second = factory->Create(1, nullptr);
    ZiNode* other = factory->Create(0, nullptr);
    ZoTimer asking;
    EXPECT_EQ(asking.GetCountOfAvailableTimers(), 2);
    delete first;
    EXPECT_EQ(asking.GetCountOfAvailableTimers(), 2) << "the second unit-1 timer still runs";
    delete second;
    EXPECT_EQ(asking.GetCountOfAvailableTimers(), 3);
    delete other;
    EXPECT_EQ(asking.GetCountOfAvailableTimers(), 4);
}

TEST(Timer, WithoutAFactoryEveryUnitIsFree) {
    // This requires that no earlier test left a timer factory registered; with none, all four
    // units count as free.
    ASSERT_EQ(ZoNodeFactory::g_pFactories[kClassIdTimer], nullptr);
    ZoTimer timer;
    EXPECT_EQ(timer.GetCountOfAvailableTimers(), 4);
}

TEST(Timer, ConstructorKeepsTheInstanceArgumentUntilInit) {
    // With ~0u, the configuration keeps the raw argument 0xFFFFFFFF, while GetInstanceNumber
    // reports 0. Init then replaces the configuration's instance with that 0.
    ZoTimer timer(kClassIdNone, ~0u, nullptr);
    EXPECT_EQ(timer.GetInstanceNumber(), 0u);
    EXPECT_EQ(timer.Configuration().instance, 0xFFFFFFFFu);
    timer.Init(Pattern(9));
    EXPECT_EQ(timer.Configuration().instance, 0u);
}

// Counts what its timers tell it.
class NotingTimerFactory : public ZoTimerFactory {
public:
    // Records each instance a timer hands back, so a test can see whether a destructor reached
    // this factory.
    void Dereference(unsigned instance) override { told.push_back(instance); }
    std::vector<unsigned> told;
};

TEST(Timer, DeletedAfterItsFactoryWasRemovedTouchesNoFactory) {
    auto* factory = new NotingTimerFactory;
    ZoNodeFactory::AddFactory(factory);
    ZiNode* timer = factory->Create(3, nullptr);
    // The timer factory is unregistered before the delete, so the destructor finds none and calls
    // no Dereference.
    ZoNodeFactory::RemoveFactory(kClassIdTimer);

    delete timer;
    EXPECT_TRUE(factory->told.empty());
    delete factory;
}

TEST(Timer, AClassIdOutsideTheRegistryTouchesNoFactory) {
    NotingTimerFactory factory;
    ZoNodeFactory::AddFactory(&factory);
    // Neither class id 64 nor kClassIdNone leads to the registered timer factory, so neither
    // destructor reaches it.
    delete new ZoTimer(64, 3, nullptr);
    delete new ZoTimer(kClassIdNone, 3, nullptr);
    EXPECT_TRUE(factory.told.empty());
    // The factory is removed by pointer, since it lives on the stack and must leave the registry
    // before it goes out of scope.
    ZoNodeFactory::RemoveFactory(&factory);
}

}  // namespace
