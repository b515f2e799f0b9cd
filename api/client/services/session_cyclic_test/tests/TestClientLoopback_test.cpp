// The generated TestClient over the real router client and a scripted device on loopback TCP:
// notifications that follow their subscription reply at once, several clients of one service,
// ordered delivery, devices that stop reading or go away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/session_cyclic_test/TestClient.h"
#include "api/client/tests/ClientTesting.h"
#include "api/client/tests/ScriptedDevice.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"

namespace {

using namespace Tamrix::Api;
using Testing::ScriptedDevice;
using Testing::ThreadsOfThisProcess;
namespace TestService = Tamrix::Api::Test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The service id given to ScriptedDevice::Notification; the constants below are function ids,
// matched against the function id that FunctionOf reads from each request.
constexpr uint32_t kTest = 4080;
constexpr uint32_t kSubscribe = 6;    // OnNotificationTestNotif
constexpr uint32_t kTrigger = 10;     // TestTriggerNotif
constexpr uint32_t kParamOnly = 3;    // TestParamOnly
constexpr uint32_t kTimeout = 5;      // TestTimeout
constexpr uint32_t kDisconnect = 35;  // Disconnect

// Reads the function id from the request's service_info header word, which is what
// TopicDevice::answer switches on.
uint32_t FunctionOf(Frame const& request) {
    return HeaderWords::FunctionId(request.header().service_info());
}

// A serialized TestNotification whose value the tests read back, so order and loss can be checked
// value by value.
std::string Notification(uint32_t value) {
    TestService::TestNotification notification;
    notification.set_value(value);
    return notification.SerializeAsString();
}

// Subscriptions get identifiers 1, 2, ...; each reply goes out together with `burst`
// notifications for the new identifier (values 1..burst). A trigger publishes one notification
// to every subscription. Other requests are answered, except kTimeout (never) and kDisconnect
// (the device hangs up).
class TopicDevice {
public:
    // The device's handler captures `this`; burst and the counters are declared before `device`,
    // so they are initialized before the device exists to call answer.
    explicit TopicDevice(uint32_t burst = 1)
        : burst(burst), device([this](Frame const& request) { return answer(request); }) {}

    uint16_t port() const { return device.port; }

private:
    ScriptedDevice::Reply answer(Frame const& request) {
        ScriptedDevice::Reply reply;
        switch (FunctionOf(request)) {
            // Pre-increment makes the first identifier 1. The reply and its burst go out as one
            // Reply, so notifications follow the answer at once: with burst 3, the second
            // subscription gets handle 2, then values 1, 2, 3 under identifier 2. Burst 0 sends
            // the handle alone.
            case kSubscribe: {
                Common::NotificationHandle handle;
                handle.set_identifier(++subscriptions);
                reply.frames.push_back(ScriptedDevice::Answer(request, handle.SerializeAsString()));
                for (uint32_t value = 1; value <= burst; ++value) {
                    reply.frames.push_back(ScriptedDevice::Notification(
                        kTest, kSubscribe, subscriptions, Notification(value)));
                }
                return reply;
            }
            // Each trigger raises `published` and sends that value once to every identifier
            // 1..subscriptions; `break` then falls through to the plain answer below. With no
            // subscriptions only the answer goes out.
            case kTrigger:
                ++published;
                for (uint32_t id = 1; id <= subscriptions; ++id) {
                    reply.frames.push_back(ScriptedDevice::Notification(kTest, kSubscribe, id,
                                                                        Notification(published)));
                }
                break;
            // An empty Reply: the request is never answered, so only the caller's time-out ends
            // it.
            case kTimeout:
                return reply;
            case kDisconnect:
                reply.next = ScriptedDevice::Next::kHangUp;
                return reply;
            default:
                break;
        }
        // Reached by kTrigger and by every function id not listed, each answered with an answer
        // frame built by ScriptedDevice::Answer without a payload argument.
        reply.frames.push_back(ScriptedDevice::Answer(request));
        return reply;
    }

    uint32_t const burst;
    uint32_t subscriptions = 0;  // device thread only
    // Only changed inside answer, like `subscriptions`.
    uint32_t published = 0;
    ScriptedDevice device;
};

// Notification values as a user callback saw them.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> values;

    // Each value is appended under the mutex and notify_all wakes waitFor. The lambda captures
    // `this`, which is why each test keeps Seen alive longer than the client.
    std::function<void(TestService::TestNotification)> callback() {
        return [this](TestService::TestNotification notification) {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(notification.value());
            changed.notify_all();
        };
    }
    // True as soon as at least `count` values are in; false if 20 seconds pass first.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return values.size() >= count; });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
};

class TestClientLoopback : public ::testing::Test {
protected:
    // The 5000 ms send time-out set here holds for every call unless a test lowers it.
    void Connect(uint16_t port) {
        router = std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(true), 5000);
        ASSERT_TRUE(router->connect("127.0.0.1", port));
        options.timeoutMs = 5000;
    }

    std::unique_ptr<RouterClient> router;
    RouterClientSendOptions options;
};

TEST_F(TestClientLoopback, NotificationsRightAfterTheSubscriptionReplyAreNotLost) {
    TopicDevice device;
    Connect(device.port());
    Seen seen;  // outlives the client that delivers to it
    TestService::TestClient client(router.get());
    constexpr uint32_t kPairs = 200;
    // Each subscription takes one request, so the returned identifier i + 1 shows replies matched
    // to requests in order.
    for (uint32_t i = 0; i < kPairs; ++i) {
        auto const handle =
            client.OnNotificationTestNotif(seen.callback(), TestService::NotifOption(), 0, options);
        ASSERT_EQ(handle.identifier(), i + 1);
    }
    ASSERT_TRUE(seen.waitFor(kPairs));
    // Exactly 200 after the wait: each burst notification arrived once.
    EXPECT_EQ(seen.size(), kPairs);
}

TEST_F(TestClientLoopback, TwoClientsOfOneServiceBothGetTheirNotifications) {
    // Burst 0, so values come only from triggers; one trigger reaches both subscriptions,
    // identifiers 1 and 2.
    TopicDevice device(0);
    Connect(device.port());
    // The callbacks' targets outlive the clients that deliver to them.
    Seen seenFirst, seenSecond;
    auto first = std::make_unique<TestService::TestClient>(router.get());
    auto second = std::make_unique<TestService::TestClient>(router.get());
    first->OnNotificationTestNotif(seenFirst.callback(), TestService::NotifOption(), 0, options);
    second->OnNotificationTestNotif(seenSecond.callback(), TestService::NotifOption(), 0, options);
    first->TestTriggerNotif(0, options);
    ASSERT_TRUE(seenFirst.waitFor(1));
    ASSERT_TRUE(seenSecond.waitFor(1));

    // Destroying a client while notifications for it arrive is clean, and the other goes on.
    std::atomic<bool> triggering{true};
    // The callback form with a null function sends without waiting, keeping notifications flowing
    // while `second` is destroyed.
    std::thread trigger([&] {
        while (triggering) first->TestTriggerNotif_callback(nullptr, 0);
    });
    std::this_thread::sleep_for(milliseconds(50));
    second.reset();
    size_t const before = seenFirst.size();
    EXPECT_TRUE(seenFirst.waitFor(before + 5));  // no early return: trigger must be joined
    triggering = false;
    trigger.join();
    // A blocking call after the join shows the remaining client still gets answers.
    first->TestTriggerNotif(0, options);
}

TEST_F(TestClientLoopback, TenThousandNotificationsArriveInOrderOnBoundedThreads) {
    constexpr uint32_t kCount = 10000;
    // One subscription whose reply is followed by 10000 notifications, values 1..10000.
    TopicDevice device(kCount);
    Connect(device.port());
    Seen seen;  // outlives the client that delivers to it
    TestService::TestClient client(router.get());
    // Counted before subscribing, so a thread the subscription starts shows up in threadsDuring.
    size_t const threadsBefore = ThreadsOfThisProcess();
    client.OnNotificationTestNotif(seen.callback(), TestService::NotifOption(), 0, options);
    size_t const threadsDuring = ThreadsOfThisProcess();
    ASSERT_TRUE(seen.waitFor(kCount));
    std::vector<uint32_t> expected(kCount);
    for (uint32_t i = 0; i < kCount; ++i) expected[i] = i + 1;
    // Held while comparing so the callback cannot append meanwhile.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.values, expected);
    EXPECT_LE(threadsDuring, threadsBefore + 1);  // the client's one delivery thread
    EXPECT_EQ(router->droppedNotifications(), 0u);
}

TEST_F(TestClientLoopback, ADeviceThatStopsReadingGivesTimeOutsAndLetsGo) {
    // The device answers nothing and stops reading after the first request.
    ScriptedDevice device([](Frame const&) {
        ScriptedDevice::Reply reply;
        reply.next = ScriptedDevice::Next::kStopReading;
        return reply;
    });
    Connect(device.port);
    TestService::TestClient client(router.get());
    options.timeoutMs = 100;
    TestService::SendStruct large;
    // 3,000,000 bytes, so repeated sends fill the socket buffers and later sends cannot complete.
    large.set_text(std::string(3000000, 'x'));
    for (int i = 0; i < 6; ++i) {
        auto const start = Clock::now();
        try {
            client.TestParamOnly(large, 0, options);
            ADD_FAILURE() << "no time-out";
        } catch (std::runtime_error const& e) {
            // Sent (in part) and unanswered, or, once the socket buffers are full, not sent.
            std::string const what = e.what();
            EXPECT_TRUE(what == "timeout detected: TestClient::TestParamOnly\n" ||
                        what.find("request not sent within 100 ms") != std::string::npos)
                << what;
        }
        // Each call ends within its 100 ms time-out plus 2 s slack, whether it timed out waiting
        // for an answer or for sending.
        EXPECT_LT(Clock::now() - start, milliseconds(100 + 2000));
    }
    auto future = client.TestParamOnly_async(large, 0, options);
    EXPECT_THROW(future.get(), std::runtime_error);
    auto const start = Clock::now();
    // Disconnect must return promptly although the socket is stuck with unsent data.
    router->disconnect();
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST_F(TestClientLoopback, ALostConnectionEndsFuturesAndCallbacksWithDisconnected) {
    TopicDevice device;
    Connect(device.port());
    // The callback's targets outlive the client that ends the call.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Error> reported;
    TestService::TestClient client(router.get());
    // 60 seconds, so only the lost connection can end the two TestTimeout calls.
    options.timeoutMs = 60000;
    auto future = client.TestTimeout_async(0, options);
    client.TestTimeout_callback(
        [&](Error const& error) {
            std::lock_guard<std::mutex> lock(mutex);
            reported.push_back(error);
            changed.notify_all();
        },
        0);
    // The device hangs up on Disconnect, failing both pending TestTimeout calls.
    client.Disconnect_callback(nullptr, 0);
    try {
        future.get();
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().error_code(), ERROR_PROTOCOL_CLIENT);
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_DISCONNECTED);
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return !reported.empty(); }));
    EXPECT_EQ(reported[0].sub_error_code(), DEVICE_DISCONNECTED);
    lock.unlock();
    // A short pause after the first report, so a second report for the same call would show up in
    // the size check.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(TestClientLoopback, AFutureTimesOutWithItsText) {
    TopicDevice device;
    Connect(device.port());
    TestService::TestClient client(router.get());
    // 100 ms, so the unanswered TestTimeout ends by time-out; 95 ms as the lower bound leaves room
    // for clock granularity.
    options.timeoutMs = 100;
    auto const start = Clock::now();
    auto future = client.TestTimeout_async(0, options);
    try {
        future.get();
        ADD_FAILURE() << "no time-out";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "timeout detected: TestClient::TestTimeout\n");
    }
    auto const took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(95));
    EXPECT_LT(took, milliseconds(100 + 2000));
    // A call after a time-out is still answered: the time-out did not break the connection.
    EXPECT_NO_THROW(client.TestParamOnly(TestService::SendStruct(), 0, options));
}

}  // namespace
