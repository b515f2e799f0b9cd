// BaseClient subscriptions used as an application uses them: every Base topic on the device
// demo and on two bridged sub-devices (whose identifiers all start at 1), in both receive modes
// (the router client's receive thread, and an owner polling processReceive), unsubscribing in
// several orders, closing sessions, subscribing and unsubscribing from notification functions,
// several clients, slow functions, the per-connection subscription limit and keys past 65,535.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/base/BaseClient.h"
#include "api/common/ZDetailedException.h"
#include "examples/device_demo/DemoArm.h"
#include "examples/device_demo/DeviceDemo.h"
#include "examples/tests/ArmStates.h"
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
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return total;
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

using MakeArm = std::function<std::unique_ptr<BaseServer>(uint32_t tag)>;

std::unique_ptr<BaseServer> MakeTopicArm(uint32_t tag) {
    return std::make_unique<TopicArm>(tag);
}

// The device demo serving makeArm(tag), with the given sub-devices.
DeviceDemo::Options Opts(uint32_t tag, MakeArm const& makeArm = MakeTopicArm,
                         std::vector<SubDeviceAddress> const& subDevices = {}) {
    DeviceDemo::Options options;
    options.port = 0;
    options.acceptIntervalMs = 10;
    options.makeBaseService = [tag, makeArm] { return makeArm(tag); };
    options.subDevices = subDevices;
    return options;
}

// A main device (tag 1) with a device demo bridged under each given id (its tag).
struct Devices {
    explicit Devices(std::vector<uint8_t> const& ids, MakeArm const& makeArm = MakeTopicArm)
        : ids(ids) {
        std::vector<SubDeviceAddress> addresses;
        for (uint8_t id : ids) {
            subs.push_back(std::make_unique<DeviceDemoThread>(Opts(id, makeArm)));
            SubDeviceAddress address;
            address.deviceId = id;
            address.host = "127.0.0.1";
            address.port = subs.back()->port;
            addresses.push_back(address);
        }
        main = std::make_unique<DeviceDemoThread>(Opts(1, makeArm, addresses));
    }
    std::vector<uint8_t> const ids;
    std::vector<std::unique_ptr<DeviceDemoThread>> subs;
    std::unique_ptr<DeviceDemoThread> main;
};

// A router client connected to the main device, with a session on it and on each sub-device;
// it receives on its own thread, or an owner thread polls it.
struct Connection {
    Connection(Devices const& devices, bool receiveThread)
        : router(std::make_unique<TransportClientTcp>(receiveThread), 5000) {
        options.timeoutMs = 3000;
        if (!router.connect("127.0.0.1", devices.main->port)) {
            throw std::runtime_error("no connection");
        }
        if (!receiveThread) {
            poller = std::thread([this] {
                while (!stop) router.processReceive(2000);
            });
        }
        OpenSession(router, 0, options);
        for (uint8_t id : devices.ids) OpenSession(router, id, options);
    }
    ~Connection() {
        stop = true;
        router.disconnect();
        if (poller.joinable()) poller.join();
    }
    RouterClientSendOptions options;
    RouterClient router;
    std::atomic<bool> stop{false};
    std::thread poller;
};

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

// Publishes on every topic of each device and waits until `total` runs happened in all.
void PublishAll(BaseClient& client, Recorder& recorder, std::vector<uint32_t> const& devices,
                size_t total, RouterClientSendOptions const& options) {
    for (uint32_t device : devices) client.PauseSequence(device, options);
    ASSERT_TRUE(recorder.waitTotal(total));
    std::this_thread::sleep_for(100ms);  // and no more
}

std::vector<uint32_t> Repeat(uint32_t tag, size_t times) {
    return std::vector<uint32_t>(times, tag);
}

class BaseClientAcrossDevices : public ::testing::TestWithParam<bool> {};

// Every topic on device 0 and two sub-devices, whose identifiers are equal: each function gets
// its own topic of its own device. Unsubscribing in reverse order and every other one, a
// CloseSession of one sub-device, a new session there, a CloseSession of device 0 (which ends
// every device's): each ends only what it names, and the ended functions are let go.
TEST_P(BaseClientAcrossDevices, EveryTopicOnThreeDevices) {
    Devices devices({5, 6});
    Connection connection(devices, GetParam());
    RouterClient& router = connection.router;
    RouterClientSendOptions const& o = connection.options;
    BaseClient client(&router);
    auto rec = std::make_shared<Recorder>();
    Handles h0 = SubscribeAll(client, *rec, 0, o);
    Handles h5 = SubscribeAll(client, *rec, 5, o);
    Handles h6 = SubscribeAll(client, *rec, 6, o);
    for (int i = 0; i < kTopics; ++i) {
        EXPECT_EQ(h0[i].identifier(), h5[i].identifier());
        EXPECT_EQ(h0[i].identifier(), h6[i].identifier());
    }
    size_t total = 3 * kTopics;
    PublishAll(client, *rec, {0, 5, 6}, total, o);
    ExpectRuns(rec->seen(), 0, {1});
    ExpectRuns(rec->seen(), 5, {5});
    ExpectRuns(rec->seen(), 6, {6});

    for (int i = kTopics - 1; i >= 0; --i) client.Unsubscribe(h5[i], 5, o);
    for (int i = 0; i < kTopics; i += 2) client.Unsubscribe(h6[i], 6, o);
    total += kTopics + kTopics / 2;
    PublishAll(client, *rec, {0, 5, 6}, total, o);
    ExpectRuns(rec->seen(), 0, {1, 1});
    ExpectRuns(rec->seen(), 5, {5});
    // Device 6's topics: the odd ones ran `odd` times, the even ones `even` times.
    auto sixth = [&](size_t odd, size_t even) {
        auto const seen = rec->seen();
        for (int i = 0; i < kTopics; ++i) {
            auto const it = seen.find("6:" + std::to_string(i));
            ASSERT_NE(it, seen.end());
            EXPECT_EQ(it->second, Repeat(600u + i, i % 2 ? odd : even)) << i;
        }
    };
    sixth(2, 1);

    router.call(std::string(), kCloseSession, o, 6);
    OpenSession(router, 6, o);
    total += kTopics;
    PublishAll(client, *rec, {6, 0}, total, o);
    ExpectRuns(rec->seen(), 0, {1, 1, 1});
    sixth(2, 1);

    SubscribeAll(client, *rec, 6, o);
    total += kTopics;
    PublishAll(client, *rec, {6}, total, o);
    sixth(3, 2);

    router.call(std::string(), kCloseSession, o, 0);
    for (uint32_t device : {0u, 5u, 6u}) OpenSession(router, device, o);
    for (uint32_t device : {0u, 5u, 6u}) client.PauseSequence(device, o);
    std::weak_ptr<Recorder> const held = rec;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec->count(), total);  // no function of an ended session ran
    rec.reset();
    // A subscription on each device lets its ended ones go.
    auto again = std::make_shared<Recorder>();
    for (uint32_t device : {0u, 5u, 6u}) SubscribeAll(client, *again, device, o);
    EXPECT_TRUE(held.expired());
    PublishAll(client, *again, {0, 5, 6}, 3 * kTopics, o);
    ExpectRuns(again->seen(), 0, {1});
    ExpectRuns(again->seen(), 5, {5});
    ExpectRuns(again->seen(), 6, {6});
}

// A notification function subscribes anew and ends its own subscription, on the device and on a
// sub-device: the new one gets the next change, the ended one no more.
TEST_P(BaseClientAcrossDevices, SubscribeAndUnsubscribeInsideFunctions) {
    Devices devices({5});
    Connection connection(devices, GetParam());
    RouterClientSendOptions const& o = connection.options;
    BaseClient client(&connection.router);
    for (uint32_t device : {0u, 5u}) {
        auto second = std::make_shared<ArmStates>();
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
}

// Two connections to one device and its sub-device: each keeps its own subscriptions, and one's
// handle ends nothing of the other's.
TEST(BaseClientsOfTwoConnections, EachKeepsItsOwnSubscriptions) {
    Devices devices({5});
    Connection ca(devices, true), cb(devices, true);
    RouterClientSendOptions const& o = ca.options;
    BaseClient a(&ca.router), b(&cb.router);
    for (uint32_t device : {0u, 5u}) {
        auto fa = std::make_shared<ArmStates>();
        auto fb = std::make_shared<ArmStates>();
        auto ha = a.OnNotificationArmStateTopic(fa->function(), {}, device, o);
        auto hb = b.OnNotificationArmStateTopic(fb->function(), {}, device, o);
        EXPECT_THROW(b.Unsubscribe(ha, device, o), ZDetailedException) << device;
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
}

// A function slower than the notifications come: the runs waiting when the sub-device's
// subscription ends (Unsubscribe, its CloseSession, device 0's CloseSession) never begin, and the
// main device's go on in order (unless its session closed too).
TEST_P(BaseClientAcrossDevices, WaitingRunsOfAnEndedSubscriptionNeverBegin) {
    for (int how = 0; how < 3; ++how) {
        Devices devices({5});
        Connection connection(devices, GetParam());
        RouterClientSendOptions const& o = connection.options;
        BaseClient client(&connection.router);
        auto f0 = std::make_shared<ArmStates>();
        auto f5 = std::make_shared<ArmStates>();
        std::atomic<bool> ended{false};
        std::atomic<int> afterEnd{0};
        auto slowly = [&ended, &afterEnd](std::function<void(Base::ArmStateNotification)> f) {
            return [f, &ended, &afterEnd](Base::ArmStateNotification n) {
                if (ended) ++afterEnd;
                std::this_thread::sleep_for(30ms);
                f(n);
            };
        };
        client.OnNotificationArmStateTopic(
            [in = f0->function()](Base::ArmStateNotification n) {
                std::this_thread::sleep_for(30ms);
                in(n);
            },
            {}, 0, o);
        auto h5 = client.OnNotificationArmStateTopic(slowly(f5->function()), {}, 5, o);
        for (int i = 0; i < 5; ++i) {
            for (uint32_t device : {5u, 0u}) client.ApplyEmergencyStop(device, o);
            for (uint32_t device : {5u, 0u}) client.ClearFaults(device, o);
        }
        std::this_thread::sleep_for(50ms);  // the last notifications reach the queue
        if (how == 0) client.Unsubscribe(h5, 5, o);
        if (how == 1) connection.router.call(std::string(), kCloseSession, o, 5);
        if (how == 2) connection.router.call(std::string(), kCloseSession, o, 0);
        ended = true;
        if (how < 2) {
            ASSERT_TRUE(f0->waitFor(10)) << how;
            for (size_t i = 0; i < 10; ++i) {
                EXPECT_EQ(f0->seen()[i],
                          i % 2 ? DemoArmService::kArmReady : DemoArmService::kArmFault);
            }
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(afterEnd.load(), 0) << how;
        EXPECT_LT(f5->seen().size(), 10u) << how;
    }
}

// At the per-connection limit a subscription is refused 1/20 and those held keep notifying, on
// the device and through the bridge; one ended makes room for one more.
TEST(BaseClientSubscriptionLimit, AtTheLimitTheHeldOnesKeepNotifying) {
    Devices devices({5});
    Connection connection(devices, true);
    RouterClientSendOptions const& o = connection.options;
    BaseClient client(&connection.router);
    for (uint32_t device : {0u, 5u}) {
        auto f = std::make_shared<ArmStates>();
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
}

// A Base client destroyed from its own notification function of a sub-device's subscription;
// another client of the router client goes on.
TEST_P(BaseClientAcrossDevices, AClientDestroyedInItsOwnFunction) {
    Devices devices({5});
    Connection connection(devices, GetParam());
    RouterClientSendOptions const& o = connection.options;
    auto owned = std::make_unique<BaseClient>(&connection.router);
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
    BaseClient other(&connection.router);
    auto states = std::make_shared<ArmStates>();
    other.OnNotificationArmStateTopic(states->function(), {}, 5, o);
    { std::lock_guard<std::mutex> l(m); }
    other.ApplyEmergencyStop(5, o);
    ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
    other.ClearFaults(5, o);
    ASSERT_TRUE(states->waitFor(2));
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
    Devices devices({5}, [](uint32_t) { return std::make_unique<KeyZeroArm>(); });
    Connection connection(devices, true);
    RouterClientSendOptions const& o = connection.options;
    BaseClient client(&connection.router);
    for (uint32_t device : {0u, 5u}) {
        auto spent = std::make_shared<ArmStates>();
        auto spentHandle = client.OnNotificationArmStateTopic(spent->function(), {}, device, o);
        client.Unsubscribe(spentHandle, device, o);
        auto live1 = std::make_shared<ArmStates>();
        auto h1 = client.OnNotificationArmStateTopic(live1->function(), {}, device, o);
        client.PauseSequence(device, o);
        auto zero = std::make_shared<ArmStates>();
        auto hz = client.OnNotificationArmStateTopic(zero->function(), {}, device, o);
        client.PauseSequence(device, o);
        auto again = std::make_shared<ArmStates>();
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
}

INSTANTIATE_TEST_SUITE_P(ReceiveThreadOrOwnerPolling, BaseClientAcrossDevices,
                         ::testing::Values(true, false));

}  // namespace
