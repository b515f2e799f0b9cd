// BaseClient subscriptions used as an application uses them: every Base topic on the device
// demo and on two bridged sub-devices (whose identifiers all start at 1), in both receive modes
// (the router client's receive thread, and an owner polling processReceive), unsubscribing in
// several orders, closing sessions, subscribing and unsubscribing from notification functions,
// several clients, slow functions and the per-connection subscription limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/base/BaseClient.h"
#include "api/common/ZDetailedException.h"
#include "examples/device_demo/DemoArm.h"
#include "examples/device_demo/DeviceDemo.h"
#include "examples/tests/DeviceDemoThread.h"
#include "schemas/Session.pb.h"

namespace {

using namespace Tamrix::Api;
using Tamrix::Api::Base::BaseClient;
using namespace std::chrono_literals;

constexpr uint32_t kCreateSession = 0x10001;
constexpr uint32_t kCloseSession = 0x10002;

// Publishes on every Base topic when PauseSequence is called, each marked with tag*100+topic
// in its timestamp's usec.
class TopicArm : public DemoArmService {
public:
    explicit TopicArm(uint32_t tag) : DemoArmService(false), tag(tag) {}
    Error PauseSequence(Session const&, Empty*, Empty*) override {
        uint32_t t = tag * 100;
#define PUB(Msg, Topic, i)                      \
    {                                           \
        Base::Msg n;                            \
        n.mutable_timestamp()->set_usec(t + i); \
        Notify##Topic(n);                       \
    }
        PUB(ConfigurationChangeNotification, ConfigurationChangeTopic, 0)
        PUB(MappingInfoNotification, MappingInfoTopic, 1)
        PUB(ControlModeNotification, ControlModeTopic, 2)
        PUB(OperatingModeNotification, OperatingModeTopic, 3)
        PUB(SequenceInfoNotification, SequenceInfoTopic, 4)
        PUB(ProtectionZoneNotification, ProtectionZoneTopic, 5)
        PUB(UserNotification, UserTopic, 6)
        PUB(ControllerNotification, ControllerTopic, 7)
        PUB(ActionNotification, ActionTopic, 8)
        PUB(RobotEventNotification, RobotEventTopic, 9)
        PUB(ServoingModeNotification, ServoingModeTopic, 10)
        PUB(FactoryNotification, FactoryTopic, 11)
        PUB(NetworkNotification, NetworkTopic, 12)
        PUB(ArmStateNotification, ArmStateTopic, 13)
#undef PUB
        return Error();
    }
    Error StopSequence(Session const&, Empty*, Empty*) override {
        while ((router->GetNextNotificationId() & 0xFFFF) != 0) {
        }
        return Error();
    }

private:
    uint32_t tag;
};

constexpr int kTopics = 14;

struct Recorder : std::enable_shared_from_this<Recorder> {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<uint32_t>> runs;  // label -> tags received
    size_t total = 0;

    template <typename N>
    std::function<void(N)> function(std::string label) {
        return [self = shared_from_this(), label](N n) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->runs[label].push_back(n.timestamp().usec());
            ++self->total;
            self->changed.notify_all();
        };
    }
    bool waitTotal(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return total >= count; });
    }
    std::map<std::string, std::vector<uint32_t>> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }
};

using Handles = std::vector<Common::NotificationHandle>;

// Subscribes to every topic of the device; labels "<dev>:<i>".
Handles SubscribeAll(BaseClient& c, Recorder& r, uint32_t device,
                     RouterClientSendOptions const& o) {
    Handles h;
    Common::NotificationOptions no;
    auto L = [&](int i) { return std::to_string(device) + ":" + std::to_string(i); };
#define SUB(Msg, Topic, i) \
    h.push_back(c.OnNotification##Topic(r.function<Base::Msg>(L(i)), no, device, o));
    SUB(ConfigurationChangeNotification, ConfigurationChangeTopic, 0)
    SUB(MappingInfoNotification, MappingInfoTopic, 1)
    SUB(ControlModeNotification, ControlModeTopic, 2)
    SUB(OperatingModeNotification, OperatingModeTopic, 3)
    SUB(SequenceInfoNotification, SequenceInfoTopic, 4)
    SUB(ProtectionZoneNotification, ProtectionZoneTopic, 5)
    SUB(UserNotification, UserTopic, 6)
    SUB(ControllerNotification, ControllerTopic, 7)
    SUB(ActionNotification, ActionTopic, 8)
    SUB(RobotEventNotification, RobotEventTopic, 9)
    SUB(ServoingModeNotification, ServoingModeTopic, 10)
    SUB(FactoryNotification, FactoryTopic, 11)
    SUB(NetworkNotification, NetworkTopic, 12)
    SUB(ArmStateNotification, ArmStateTopic, 13)
#undef SUB
    return h;
}

void OpenSession(RouterClient& router, uint32_t deviceId, RouterClientSendOptions const& options) {
    Session::CreateSessionInfo session;
    session.set_username("test");
    router.call(session.SerializeAsString(), kCreateSession, options, deviceId);
}

DeviceDemo::Options Opts(uint32_t tag, std::vector<std::pair<uint8_t, uint16_t>> subs = {},
                         uint16_t port = 0) {
    DeviceDemo::Options options;
    options.port = port;
    options.acceptIntervalMs = 10;
    options.makeBaseService = [tag] { return std::make_unique<TopicArm>(tag); };
    for (auto const& s : subs) {
        SubDeviceAddress a;
        a.deviceId = s.first;
        a.host = "127.0.0.1";
        a.port = s.second;
        options.subDevices.push_back(a);
    }
    return options;
}

// Each topic's function of the device received tag*100+topic once for each tag, in order.
void ExpectRuns(std::map<std::string, std::vector<uint32_t>> const& seen, uint32_t device,
                std::vector<uint32_t> tags) {
    for (int i = 0; i < kTopics; ++i) {
        std::string const label = std::to_string(device) + ":" + std::to_string(i);
        std::vector<uint32_t> want;
        for (auto t : tags) want.push_back(t * 100 + i);
        auto it = seen.find(label);
        std::vector<uint32_t> got = it == seen.end() ? std::vector<uint32_t>{} : it->second;
        EXPECT_EQ(got, want) << label;
    }
}

class BaseClientAcrossDevices : public ::testing::TestWithParam<bool> {};

// Every topic on device 0 and two sub-devices, in each receive mode; unsubscribing in various
// orders; CloseSession of a sub-device; CloseSession of device 0.
TEST_P(BaseClientAcrossDevices, EveryTopicOnThreeDevices) {
    DeviceDemoThread subA(Opts(5));
    DeviceDemoThread subB(Opts(6));
    DeviceDemoThread main(Opts(1, {{5, subA.port}, {6, subB.port}}));

    bool const thread = GetParam();
    RouterClientSendOptions o;
    o.timeoutMs = 3000;
    RouterClient router(std::make_unique<TransportClientTcp>(thread), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", main.port));
    std::atomic<bool> stop{false};
    std::thread poller;
    if (!thread) {
        poller = std::thread([&] {
            while (!stop) router.processReceive(2000);
        });
    }
    OpenSession(router, 0, o);
    OpenSession(router, 5, o);
    OpenSession(router, 6, o);
    BaseClient client(&router);
    auto rec = std::make_shared<Recorder>();
    Handles h0 = SubscribeAll(client, *rec, 0, o);
    Handles h5 = SubscribeAll(client, *rec, 5, o);
    Handles h6 = SubscribeAll(client, *rec, 6, o);
    for (int i = 0; i < kTopics; ++i) {
        EXPECT_EQ(h0[i].identifier(), h5[i].identifier());
        EXPECT_EQ(h0[i].identifier(), h6[i].identifier());
    }
    client.PauseSequence(0, o);
    client.PauseSequence(5, o);
    client.PauseSequence(6, o);
    ASSERT_TRUE(rec->waitTotal(3 * kTopics));
    std::this_thread::sleep_for(100ms);
    {
        auto s = rec->seen();
        ExpectRuns(s, 0, {1});
        ExpectRuns(s, 5, {5});
        ExpectRuns(s, 6, {6});
    }
    // Unsubscribe: device 5 in reverse order, device 6 the even topics.
    for (int i = kTopics - 1; i >= 0; --i) client.Unsubscribe(h5[i], 5, o);
    for (int i = 0; i < kTopics; i += 2) client.Unsubscribe(h6[i], 6, o);
    client.PauseSequence(0, o);
    client.PauseSequence(5, o);
    client.PauseSequence(6, o);
    ASSERT_TRUE(rec->waitTotal(3 * kTopics + kTopics + kTopics / 2));
    std::this_thread::sleep_for(100ms);
    {
        auto s = rec->seen();
        ExpectRuns(s, 0, {1, 1});
        ExpectRuns(s, 5, {5});
        for (int i = 0; i < kTopics; ++i) {
            auto l = "6:" + std::to_string(i);
            std::vector<uint32_t> want{600u + i};
            if (i % 2) want.push_back(600u + i);
            EXPECT_EQ(s[l], want) << l;
        }
    }
    // CloseSession of device 6 alone: device 0 keeps notifying.
    router.call(std::string(), kCloseSession, o, 6);
    OpenSession(router, 6, o);
    client.PauseSequence(6, o);
    client.PauseSequence(0, o);
    ASSERT_TRUE(rec->waitTotal(3 * kTopics + kTopics + kTopics / 2 + kTopics));
    std::this_thread::sleep_for(100ms);
    {
        auto s = rec->seen();
        ExpectRuns(s, 0, {1, 1, 1});
        for (int i = 1; i < kTopics; i += 2) {
            auto l = "6:" + std::to_string(i);
            EXPECT_EQ(s[l].size(), 2u) << l;
        }
    }
    // New subscriptions on device 6 in the new session.
    SubscribeAll(client, *rec, 6, o);
    client.PauseSequence(6, o);
    ASSERT_TRUE(rec->waitTotal(3 * kTopics + kTopics + kTopics / 2 + 2 * kTopics));
    std::this_thread::sleep_for(100ms);
    {
        auto s = rec->seen();
        for (int i = 0; i < kTopics; ++i) {
            auto l = "6:" + std::to_string(i);
            std::vector<uint32_t> want{600u + i};
            if (i % 2) want.push_back(600u + i);
            want.push_back(600u + i);
            EXPECT_EQ(s[l], want) << l;
        }
    }
    // CloseSession of device 0 ends every device's.
    router.call(std::string(), kCloseSession, o, 0);
    OpenSession(router, 0, o);
    OpenSession(router, 5, o);
    OpenSession(router, 6, o);
    client.PauseSequence(0, o);
    client.PauseSequence(5, o);
    client.PauseSequence(6, o);
    std::this_thread::sleep_for(300ms);
    {
        auto s = rec->seen();
        ExpectRuns(s, 0, {1, 1, 1});
    }
    std::weak_ptr<Recorder> held = rec;
    size_t total;
    {
        std::lock_guard<std::mutex> l(rec->mutex);
        total = rec->total;
    }
    rec.reset();
    // One more subscription on each device releases the ended ones there.
    auto rec2 = std::make_shared<Recorder>();
    SubscribeAll(client, *rec2, 0, o);
    SubscribeAll(client, *rec2, 5, o);
    SubscribeAll(client, *rec2, 6, o);
    EXPECT_TRUE(held.expired()) << total;
    client.PauseSequence(0, o);
    client.PauseSequence(5, o);
    client.PauseSequence(6, o);
    ASSERT_TRUE(rec2->waitTotal(3 * kTopics));
    std::this_thread::sleep_for(100ms);
    {
        auto s = rec2->seen();
        ExpectRuns(s, 0, {1});
        ExpectRuns(s, 5, {5});
        ExpectRuns(s, 6, {6});
    }
    stop = true;
    router.disconnect();
    if (poller.joinable()) poller.join();
}

struct Flag : std::enable_shared_from_this<Flag> {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> states;
    std::function<void(Base::ArmStateNotification)> function() {
        return [self = shared_from_this()](Base::ArmStateNotification n) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->states.push_back(n.active_state());
            self->changed.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return states.size() >= count; });
    }
    std::vector<uint32_t> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
};

// Subscribe and unsubscribe from inside a notification function, in both receive modes.
TEST_P(BaseClientAcrossDevices, SubscribeAndUnsubscribeInsideFunctions) {
    DeviceDemoThread sub(Opts(5));
    DeviceDemoThread main(Opts(1, {{5, sub.port}}));
    bool const thread = GetParam();
    RouterClientSendOptions o;
    o.timeoutMs = 3000;
    RouterClient router(std::make_unique<TransportClientTcp>(thread), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", main.port));
    std::atomic<bool> stop{false};
    std::thread poller;
    if (!thread) {
        poller = std::thread([&] {
            while (!stop) router.processReceive(2000);
        });
    }
    OpenSession(router, 0, o);
    OpenSession(router, 5, o);
    BaseClient client(&router);
    for (uint32_t device : {0u, 5u}) {
        auto second = std::make_shared<Flag>();
        std::mutex m;
        Common::NotificationHandle own, made;
        std::atomic<int> runs{0};
        std::promise<void> done;
        auto first = [&](Base::ArmStateNotification) {
            if (runs++ != 0) return;
            made = client.OnNotificationArmStateTopic(second->function(), {}, device, o);
            {
                std::lock_guard<std::mutex> l(m);
                client.Unsubscribe(own, device, o);
            }
            done.set_value();  // last: the test's locals go once it is set
        };
        {
            std::lock_guard<std::mutex> l(m);
            own = client.OnNotificationArmStateTopic(first, {}, device, o);
        }
        client.ApplyEmergencyStop(device, o);
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
        client.ClearFaults(device, o);
        ASSERT_TRUE(second->waitFor(1));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(second->seen(), (std::vector<uint32_t>{DemoArmService::kArmReady}));
        client.Unsubscribe(made, device, o);
    }
    stop = true;
    router.disconnect();
    if (poller.joinable()) poller.join();
}

// Two router clients on one device and its sub-device: each has its own subscriptions; one's
// handle names nothing of the other's.
TEST(BaseClientsOfTwoConnections, EachKeepsItsOwnSubscriptions) {
    DeviceDemoThread sub(Opts(5));
    DeviceDemoThread main(Opts(1, {{5, sub.port}}));
    RouterClientSendOptions o;
    RouterClient ra(std::make_unique<TransportClientTcp>(true), 5000);
    RouterClient rb(std::make_unique<TransportClientTcp>(true), 5000);
    ASSERT_TRUE(ra.connect("127.0.0.1", main.port));
    ASSERT_TRUE(rb.connect("127.0.0.1", main.port));
    for (auto* r : {&ra, &rb}) {
        OpenSession(*r, 0, o);
        OpenSession(*r, 5, o);
    }
    BaseClient a(&ra), b(&rb);
    for (uint32_t device : {0u, 5u}) {
        auto fa = std::make_shared<Flag>();
        auto fb = std::make_shared<Flag>();
        auto ha = a.OnNotificationArmStateTopic(fa->function(), {}, device, o);
        auto hb = b.OnNotificationArmStateTopic(fb->function(), {}, device, o);
        try {
            b.Unsubscribe(ha, device, o);
            ADD_FAILURE() << "b ended a's subscription on device " << device;
        } catch (ZDetailedException const&) {
        }
        a.ApplyEmergencyStop(device, o);
        ASSERT_TRUE(fa->waitFor(1));
        ASSERT_TRUE(fb->waitFor(1));
        a.Unsubscribe(ha, device, o);
        b.ClearFaults(device, o);
        ASSERT_TRUE(fb->waitFor(2));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(fa->seen().size(), 1u);
        b.Unsubscribe(hb, device, o);
    }
    ra.disconnect();
    rb.disconnect();
}

// Runs waiting behind a slow function when their subscription ends (Unsubscribe, CloseSession of
// the sub-device) never begin; the other device's go on.
TEST_P(BaseClientAcrossDevices, WaitingRunsOfAnEndedSubscriptionNeverBegin) {
    for (int how = 0; how < 2; ++how) {
        DeviceDemoThread sub(Opts(5));
        DeviceDemoThread main(Opts(1, {{5, sub.port}}));
        bool const thread = GetParam();
        RouterClientSendOptions o;
        RouterClient router(std::make_unique<TransportClientTcp>(thread), 5000);
        ASSERT_TRUE(router.connect("127.0.0.1", main.port));
        std::atomic<bool> stop{false};
        std::thread poller;
        if (!thread) {
            poller = std::thread([&] {
                while (!stop) router.processReceive(2000);
            });
        }
        OpenSession(router, 0, o);
        OpenSession(router, 5, o);
        BaseClient client(&router);
        auto f0 = std::make_shared<Flag>();
        auto f5 = std::make_shared<Flag>();
        std::atomic<bool> ended{false};
        std::atomic<int> afterEnd{0};
        auto in0 = f0->function();
        auto in5 = f5->function();
        client.OnNotificationArmStateTopic(
            [in0](Base::ArmStateNotification n) {
                std::this_thread::sleep_for(30ms);
                in0(n);
            },
            {}, 0, o);
        auto h5 = client.OnNotificationArmStateTopic(
            [in5, &ended, &afterEnd](Base::ArmStateNotification n) {
                if (ended) ++afterEnd;
                std::this_thread::sleep_for(30ms);
                in5(n);
            },
            {}, 5, o);
        for (int i = 0; i < 5; ++i) {
            client.ApplyEmergencyStop(5, o);
            client.ApplyEmergencyStop(0, o);
            client.ClearFaults(5, o);
            client.ClearFaults(0, o);
        }
        // Let the last notifications reach the queue.
        std::this_thread::sleep_for(50ms);
        if (how == 0) {
            client.Unsubscribe(h5, 5, o);
        } else {
            router.call(std::string(), kCloseSession, o, 5);
        }
        ended = true;
        ASSERT_TRUE(f0->waitFor(10));
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(afterEnd.load(), 0) << how;
        EXPECT_LT(f5->seen().size(), 10u) << how;
        stop = true;
        router.disconnect();
        if (poller.joinable()) poller.join();
    }
}

// At the per-connection limit a subscription is refused and those held keep notifying; through
// the bridge too.
TEST(BaseClientSubscriptionLimit, AtTheLimitTheHeldOnesKeepNotifying) {
    DeviceDemoThread sub(Opts(5));
    DeviceDemoThread main(Opts(1, {{5, sub.port}}));
    RouterClientSendOptions o;
    RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", main.port));
    OpenSession(router, 0, o);
    OpenSession(router, 5, o);
    BaseClient client(&router);
    for (uint32_t device : {0u, 5u}) {
        auto f = std::make_shared<Flag>();
        Handles hs;
        int refused = 0;
        for (int i = 0; i < 300; ++i) {
            try {
                hs.push_back(client.OnNotificationArmStateTopic(f->function(), {}, device, o));
            } catch (ZDetailedException const& e) {
                ++refused;
                EXPECT_EQ(e.getErrorRecord().getError().error_code(), ERROR_PROTOCOL_SERVER);
                EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), NO_MORE_STORAGE_SPACE);
            }
        }
        EXPECT_EQ(hs.size(), 256u);
        EXPECT_EQ(refused, 300 - 256);
        client.ApplyEmergencyStop(device, o);
        ASSERT_TRUE(f->waitFor(hs.size()));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(f->seen().size(), hs.size());
        client.Unsubscribe(hs.front(), device, o);
        hs.erase(hs.begin());
        hs.push_back(client.OnNotificationArmStateTopic(f->function(), {}, device, o));
        for (auto const& h : hs) client.Unsubscribe(h, device, o);
        client.ClearFaults(device, o);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(f->seen().size(), 256u);
    }
    router.disconnect();
}

// A Base client destroyed from its own notification function; CloseSession of device 0 ending
// the sub-device's waiting runs too.
TEST_P(BaseClientAcrossDevices, DestroyInOwnFunctionAndCloseMainSession) {
    DeviceDemoThread sub(Opts(5));
    DeviceDemoThread main(Opts(1, {{5, sub.port}}));
    bool const thread = GetParam();
    RouterClientSendOptions o;
    RouterClient router(std::make_unique<TransportClientTcp>(thread), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", main.port));
    std::atomic<bool> stop{false};
    std::thread poller;
    if (!thread) {
        poller = std::thread([&] {
            while (!stop) router.processReceive(2000);
        });
    }
    OpenSession(router, 0, o);
    OpenSession(router, 5, o);
    {
        auto owned = std::make_unique<BaseClient>(&router);
        std::promise<void> gone;
        std::mutex m;
        owned->OnNotificationArmStateTopic(
            [&](Base::ArmStateNotification) {
                bool destroyed = false;
                {
                    std::lock_guard<std::mutex> l(m);
                    if (owned) {
                        owned.reset();
                        destroyed = true;
                    }
                }
                if (destroyed) gone.set_value();  // last: the test's locals go once it is set
            },
            {}, 5, o);
        BaseClient other(&router);
        { std::lock_guard<std::mutex> l(m); }
        other.ApplyEmergencyStop(5, o);
        ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
        other.ClearFaults(5, o);
    }
    BaseClient client(&router);
    std::atomic<bool> ended{false};
    std::atomic<int> afterEnd{0};
    auto f5 = std::make_shared<Flag>();
    auto in5 = f5->function();
    client.OnNotificationArmStateTopic(
        [in5, &ended, &afterEnd](Base::ArmStateNotification n) {
            if (ended) ++afterEnd;
            std::this_thread::sleep_for(30ms);
            in5(n);
        },
        {}, 5, o);
    for (int i = 0; i < 5; ++i) {
        client.ApplyEmergencyStop(5, o);
        client.ClearFaults(5, o);
    }
    std::this_thread::sleep_for(50ms);
    router.call(std::string(), kCloseSession, o, 0);
    ended = true;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(afterEnd.load(), 0);
    stop = true;
    router.disconnect();
    if (poller.joinable()) poller.join();
}

// The simulated arm, whose PauseSequence moves the router's subscription counter on so that the
// next subscription takes key 0.
class KeyZeroArm : public DemoArmService {
public:
    KeyZeroArm() : DemoArmService(false) {}
    Error PauseSequence(Session const&, Empty*, Empty*) override {
        while ((router->GetNextNotificationId() & 0xFFFF) != 0xFFFF) {
        }
        return Error();
    }
};

// Past 65,535 subscriptions on the device and on a sub-device: key 0 works, a spent handle whose
// key a live subscription took is refused, and each function gets its own notifications.
TEST(BaseClientKeys, KeyZeroAndSpentHandlesOnADeviceAndItsSubDevice) {
    DeviceDemo::Options so;
    so.port = 0;
    so.acceptIntervalMs = 10;
    so.makeBaseService = [] { return std::make_unique<KeyZeroArm>(); };
    DeviceDemoThread sub(so);
    DeviceDemo::Options mo = so;
    SubDeviceAddress a;
    a.deviceId = 5;
    a.host = "127.0.0.1";
    a.port = sub.port;
    mo.subDevices.push_back(a);
    DeviceDemoThread main(mo);
    RouterClientSendOptions o;
    RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", main.port));
    OpenSession(router, 0, o);
    OpenSession(router, 5, o);
    BaseClient client(&router);
    for (uint32_t device : {0u, 5u}) {
        auto spent = std::make_shared<Flag>();
        auto spentHandle = client.OnNotificationArmStateTopic(spent->function(), {}, device, o);
        client.Unsubscribe(spentHandle, device, o);
        auto live1 = std::make_shared<Flag>();
        auto h1 = client.OnNotificationArmStateTopic(live1->function(), {}, device, o);
        client.PauseSequence(device, o);
        auto zero = std::make_shared<Flag>();
        auto hz = client.OnNotificationArmStateTopic(zero->function(), {}, device, o);
        client.PauseSequence(device, o);
        auto again = std::make_shared<Flag>();
        auto ha = client.OnNotificationArmStateTopic(again->function(), {}, device, o);
        EXPECT_EQ(hz.identifier(), 65536u);
        EXPECT_EQ(ha.identifier(), 2 * 65536u + 1);  // key 1 again, after the spent handle
        EXPECT_THROW(client.Unsubscribe(spentHandle, device, o), ZDetailedException);
        client.ApplyEmergencyStop(device, o);
        ASSERT_TRUE(live1->waitFor(1));
        ASSERT_TRUE(zero->waitFor(1));
        ASSERT_TRUE(again->waitFor(1));
        client.Unsubscribe(hz, device, o);
        client.ClearFaults(device, o);
        ASSERT_TRUE(again->waitFor(2));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(zero->seen().size(), 1u);
        EXPECT_EQ(live1->seen().size(), 2u);
        EXPECT_TRUE(spent->seen().empty());
        client.Unsubscribe(h1, device, o);
        client.Unsubscribe(ha, device, o);
    }
    router.disconnect();
}
INSTANTIATE_TEST_SUITE_P(ReceiveThreadOrOwnerPolling, BaseClientAcrossDevices,
                         ::testing::Values(true, false));

}  // namespace
