#include "api/client/NotificationHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/common/HeaderWords.h"
#include "schemas/Common.pb.h"
#include "schemas/Test.pb.h"

namespace Tamrix {
namespace Api {
namespace {

using Common::NotificationHandle;

Frame Notification(uint32_t messageId, std::string const& payload, uint32_t deviceId = 0) {
    Frame frame;
    frame.mutable_header()->set_frame_info(
        HeaderWords::ComposeFrameInfo(FRAME_TYPE_NOTIFICATION, deviceId, 0, 0));
    frame.mutable_header()->set_message_info(HeaderWords::ComposeMessageInfo(0, messageId));
    frame.mutable_header()->set_service_info(HeaderWords::ComposeServiceInfo(0xFF0, 6));
    frame.set_payload(payload);
    return frame;
}

std::string Handle(uint32_t identifier) {
    NotificationHandle handle;
    handle.set_identifier(identifier);
    return handle.SerializeAsString();
}

// Collects what user functions receive, and on which threads.
// Shared with the detached threads, which may still be finishing when a test ends.
struct Recorder : std::enable_shared_from_this<Recorder> {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<uint32_t> values;
    std::set<std::thread::id> threads;

    std::function<void(NotificationHandle)> function() {
        return [self = shared_from_this()](NotificationHandle handle) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->values.insert(handle.identifier());
            self->threads.insert(std::this_thread::get_id());
            self->changed.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return values.size() >= count; });
    }
};

void ExpectUnregistered(Error const& error, uint32_t id, std::string const& device = "") {
    EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(error.sub_error_code(), UNREGISTERED_NOTIFICATION_RECEIVED);
    EXPECT_EQ(error.description(),
              "Unregistered notification has been received. id: " + std::to_string(id) + device);
}

TEST(NotificationHandlerTest, UnknownIdIsReported) {
    NotificationHandler handler;
    Frame frame = Notification(9, Handle(1));
    ExpectUnregistered(handler.call(frame), 9);
}

TEST(NotificationHandlerTest, EveryCallbackOfTheIdRunsOnTheDeliveryThread) {
    NotificationHandler handler;
    auto recorder = std::make_shared<Recorder>();
    handler.addCallback<NotificationHandle>(9, recorder->function());
    handler.addCallback<NotificationHandle>(9, recorder->function());
    Frame frame = Notification(9, Handle(42));
    EXPECT_EQ(handler.call(frame).error_code(), 0);
    ASSERT_TRUE(recorder->waitFor(2));
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->values, (std::multiset<uint32_t>{42, 42}));
    EXPECT_EQ(recorder->threads.size(), 1u);
    EXPECT_EQ(recorder->threads.count(std::this_thread::get_id()), 0u);
}

TEST(NotificationHandlerTest, TenThousandNotificationsArriveInOrderOnOneThread) {
    std::vector<uint32_t> order;  // outlives the handler whose thread writes it
    NotificationHandler handler;
    auto recorder = std::make_shared<Recorder>();
    handler.addCallback<NotificationHandle>(1, [&order, recorder](NotificationHandle handle) {
        order.push_back(handle.identifier());  // only the delivery thread touches it
        recorder->function()(handle);
    });
    handler.addCallback<NotificationHandle>(2, recorder->function());
    constexpr uint32_t kCount = 10000;
    for (uint32_t i = 0; i < kCount; ++i) {
        Frame frame = Notification(1 + i % 2, Handle(i));
        ASSERT_EQ(handler.call(frame).error_code(), 0);
    }
    ASSERT_TRUE(recorder->waitFor(kCount));
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kCount; i += 2) expected.push_back(i);
    EXPECT_EQ(order, expected);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->threads.size(), 1u);
    EXPECT_EQ(handler.droppedNotifications(), 0u);
}

TEST(NotificationHandlerTest, AtTheBoundNewNotificationsAreDroppedAndQueuedOnesKept) {
    // The gate and what the delivery thread writes outlive the handler.
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> entered{false};
    std::vector<uint32_t> order;  // written by the delivery thread, read after it went quiet
    NotificationHandler handler;
    handler.setDeliveryLimit(4);
    auto recorder = std::make_shared<Recorder>();
    auto record = recorder->function();
    handler.addCallback<NotificationHandle>(5, [&, record](NotificationHandle handle) {
        entered = true;
        std::lock_guard<std::mutex> wait(gate);
        order.push_back(handle.identifier());
        record(handle);
    });
    Frame first = Notification(5, Handle(100));
    handler.call(first);
    while (!entered) std::this_thread::yield();  // the first run waits at the gate
    std::vector<uint32_t> refused;
    for (uint32_t i = 101; i <= 110; ++i) {
        Frame frame = Notification(5, Handle(i));
        Error const error = handler.call(frame);
        if (error.error_code() != 0) {
            EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_CLIENT);
            EXPECT_EQ(error.sub_error_code(), NO_MORE_STORAGE_SPACE);
            refused.push_back(i);
        }
    }
    EXPECT_EQ(refused, (std::vector<uint32_t>{105, 106, 107, 108, 109, 110}));
    EXPECT_EQ(handler.droppedNotifications(), 6u);
    closed.unlock();
    ASSERT_TRUE(recorder->waitFor(5));
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(order, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
}

// Large notifications while the user function is busy: what waits stays within a few MiB.
TEST(NotificationHandlerTest, WaitingNotificationsAreBoundedInBytes) {
    struct Runs {  // outlives the handler whose delivery thread fills it
        std::mutex gate;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<uint32_t> order;
        std::atomic<bool> entered{false};
    } runs;
    std::unique_lock<std::mutex> closed(runs.gate);
    NotificationHandler handler;
    handler.addCallback<Api::Test::TestNotification>(5, [&runs](Api::Test::TestNotification note) {
        runs.entered = true;
        std::lock_guard<std::mutex> wait(runs.gate);
        std::lock_guard<std::mutex> lock(runs.mutex);
        runs.order.push_back(note.value());
        runs.changed.notify_all();
    });
    std::string const mebibyte(1 << 20, 'n');
    auto const notification = [&](uint32_t value) {
        Api::Test::TestNotification note;
        note.set_value(value);
        note.set_text(mebibyte);
        return Notification(5, note.SerializeAsString());
    };
    Frame first = notification(0);
    ASSERT_EQ(handler.call(first).error_code(), 0);
    while (!runs.entered) std::this_thread::yield();  // the first run waits at the gate

    uint32_t accepted = 0;
    for (uint32_t i = 1; i <= 64; ++i) {
        Frame frame = notification(i);
        Error const error = handler.call(frame);
        if (error.error_code() == 0) {
            EXPECT_EQ(accepted, i - 1) << "a notification taken after one was dropped";
            ++accepted;
            continue;
        }
        EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_CLIENT);
        EXPECT_EQ(error.sub_error_code(), NO_MORE_STORAGE_SPACE);
    }
    EXPECT_GE(accepted, 1u);
    EXPECT_LE(accepted, 16u);  // a few MiB
    EXPECT_EQ(handler.droppedNotifications(), 64u - accepted);
    closed.unlock();
    std::unique_lock<std::mutex> lock(runs.mutex);
    ASSERT_TRUE(runs.changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return runs.order.size() == accepted + 1; }));
    for (uint32_t i = 0; i <= accepted; ++i) EXPECT_EQ(runs.order[i], i);
}

// The byte bound counts what waits (not the run in progress) and takes one run of any size when
// none waits.
TEST(NotificationDeliveryTest, TheByteBoundCountsWaitingRuns) {
    struct Case {
        std::vector<size_t> bytes;
        std::vector<bool> taken;
    };
    for (Case const& c : {Case{{60, 40, 1}, {true, true, false}},
                          Case{{500, 1, 0}, {true, false, false}},
                          Case{{0, 100, 0, 1}, {true, true, true, false}}}) {
        auto gate = std::make_shared<std::mutex>();
        std::unique_lock<std::mutex> closed(*gate);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        NotificationDelivery delivery(100, 100);
        ASSERT_TRUE(delivery.post(
            [gate, entered] {
                *entered = true;
                std::lock_guard<std::mutex> wait(*gate);
            },
            1000));
        while (!*entered) std::this_thread::yield();
        std::vector<bool> taken;
        for (size_t bytes : c.bytes) taken.push_back(delivery.post([] {}, bytes));
        EXPECT_EQ(taken, c.taken);
        closed.unlock();
    }
}

TEST(NotificationHandlerTest, UnparsablePayloadRunsNothingYetCallSucceeds) {
    NotificationHandler handler;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    handler.addCallback<NotificationHandle>(9, [ran](NotificationHandle) { *ran = true; });
    Frame frame = Notification(9, "\xff\xff\xff");
    EXPECT_EQ(handler.call(frame).error_code(), 0);

    NotificationDelivery delivery(10);
    CallbackFunction<NotificationHandle> object([ran](NotificationHandle) { *ran = true; },
                                                delivery);
    Error const error = object.call(frame);
    EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(error.sub_error_code(), PAYLOAD_DECODING_ERR);
    EXPECT_EQ(error.description(),
              "The data payload could not be deserialized : notification for serviceId=4080 \n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(*ran);
}

TEST(NotificationHandlerTest, ClearedIdsAndWideIdsAreNotReached) {
    NotificationHandler handler;
    auto recorder = std::make_shared<Recorder>();
    handler.addCallback<NotificationHandle>(9, recorder->function());
    handler.addCallback<NotificationHandle>(65536 + 10, recorder->function());
    handler.clearIdKeyCallbacks(9);
    handler.clearIdKeyCallbacks(12345);  // absent: nothing changes
    Frame nine = Notification(9, Handle(1));
    ExpectUnregistered(handler.call(nine), 9);
    // A notification carries 16 bits of the id: an entry above 65535 is reached by no frame of
    // device 0 (the bits above name a sub-device).
    Frame ten = Notification(10, Handle(1));
    ExpectUnregistered(handler.call(ten), 10);

    handler.addCallback<NotificationHandle>(11, recorder->function());
    handler.clearAll();
    Frame eleven = Notification(11, Handle(1));
    ExpectUnregistered(handler.call(eleven), 11);
}

// A subscription is known by its whole identifier and by the connection the device confirmed it
// on: taking it out leaves another of the same key, and a newer connection ends them all.
TEST(NotificationHandlerTest, SubscriptionsEndAloneAndWithTheirConnection) {
    NotificationHandler handler;
    auto recorder = std::make_shared<Recorder>();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> const second = held;
    handler.addSubscription<NotificationHandle>(7, 1, recorder->function());
    handler.addSubscription<NotificationHandle>(
        65536 + 7, 1,
        [function = recorder->function(), held](NotificationHandle h) { function(h); });
    held.reset();
    handler.addSubscription<NotificationHandle>(8, 0, recorder->function());  // an ended one

    EXPECT_EQ(handler.takeSubscription(7, 1).objects.size(), 1u);
    EXPECT_TRUE(handler.takeSubscription(7, 1).objects.empty());  // already taken
    Frame seven = Notification(7, Handle(70));
    EXPECT_EQ(handler.call(seven, 1).error_code(), 0);
    ASSERT_TRUE(recorder->waitFor(1));
    Frame eight = Notification(8, Handle(80));
    ExpectUnregistered(handler.call(eight, 1), 8);

    // Connection 2: what connection 1 installed is released, and its late frames reach nothing.
    handler.addSubscription<NotificationHandle>(9, 2, recorder->function());
    // Released at once by the table; the run of "seven" that just recorded may still be letting
    // go of its own hold on the delivery thread.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!second.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(second.expired());
    ExpectUnregistered(handler.call(seven, 2), 7);
    Frame nine = Notification(9, Handle(90));
    ExpectUnregistered(handler.call(nine, 1), 9);
    EXPECT_EQ(handler.call(nine, 2).error_code(), 0);
    ASSERT_TRUE(recorder->waitFor(2));
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->values, (std::multiset<uint32_t>{70, 90}));
}

// Each device counts its subscriptions apart, so a main device (0) and a sub-device (5) may
// both give identifier 1: a frame's device id picks its own device's function, and the end of
// one device's subscription, or of its session, leaves the other's.
TEST(NotificationHandlerTest, TwoDevicesSubscriptionsOfOneIdentifierStayApart) {
    using Origin = NotificationHandler::Origin;
    NotificationHandler handler;
    auto main = std::make_shared<Recorder>();
    auto sub = std::make_shared<Recorder>();
    handler.addSubscription<NotificationHandle>(1, Origin{0, 1, 0}, main->function());
    handler.addSubscription<NotificationHandle>(1, Origin{5, 1, 0}, sub->function());
    Frame fromMain = Notification(1, Handle(10));
    Frame fromSub = Notification(1, Handle(50), 5);
    Frame fromAnother = Notification(1, Handle(60), 6);
    EXPECT_EQ(handler.call(fromMain, 1, 0).error_code(), 0);
    EXPECT_EQ(handler.call(fromSub, 1, 0).error_code(), 0);
    ExpectUnregistered(handler.call(fromAnother, 1, 0), 1, " (device id 6)");
    ASSERT_TRUE(main->waitFor(1));
    ASSERT_TRUE(sub->waitFor(1));

    // The sub-device's Unsubscribe takes its own function only.
    EXPECT_EQ(handler.takeSubscription(1, Origin{5, 1, 0}).objects.size(), 1u);
    ExpectUnregistered(handler.call(fromSub, 1, 0), 1, " (device id 5)");
    EXPECT_EQ(handler.call(fromMain, 1, 0).error_code(), 0);
    ASSERT_TRUE(main->waitFor(2));

    // A session of the sub-device closed: its subscriptions end, the main device's stay; one
    // confirmed before the closing installs nothing.
    handler.addSubscription<NotificationHandle>(1, Origin{5, 1, 0}, sub->function());
    ExpectUnregistered(handler.call(fromSub, 1, 1), 1, " (device id 5)");
    handler.addSubscription<NotificationHandle>(2, Origin{5, 1, 0}, sub->function());
    Frame secondFromSub = Notification(2, Handle(52), 5);
    ExpectUnregistered(handler.call(secondFromSub, 1, 1), 2, " (device id 5)");
    EXPECT_EQ(handler.call(fromMain, 1, 0).error_code(), 0);
    ASSERT_TRUE(main->waitFor(3));
    {
        std::lock_guard<std::mutex> lock(main->mutex);
        EXPECT_EQ(main->values, (std::multiset<uint32_t>{10, 10, 10}));
    }
    std::lock_guard<std::mutex> lock(sub->mutex);
    EXPECT_EQ(sub->values, (std::multiset<uint32_t>{50}));
}

// A device gives an identifier only once among its live subscriptions, and the key of one whose
// Unsubscribe went unanswered (markEnding) only once it ended: a confirmation that proves an
// installed subscription ended releases it; one that proves nothing leaves it running.
TEST(NotificationHandlerTest, AConfirmationReleasesTheSubscriptionsItProvesEnded) {
    using Origin = NotificationHandler::Origin;
    struct Case {
        char const* name;
        uint32_t first;
        bool ending;      // the first's Unsubscribe went unanswered
        uint32_t second;  // confirmed next under the same key (0: none)
        bool firstRuns;
    };
    Case const cases[] = {
        {"an ending one's key given to another identifier", 7, true, 65536 + 7, false},
        {"the same identifier given again", 7, false, 7, false},
        {"an ending one without a newer one", 7, true, 0, true},
        {"two live ones sharing a key", 7, false, 65536 + 7, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationHandler handler;
        auto first = std::make_shared<Recorder>();
        auto second = std::make_shared<Recorder>();
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> const firstHeld = held;
        handler.addSubscription<NotificationHandle>(
            c.first, Origin{5, 1, 0},
            [function = first->function(), held](NotificationHandle h) { function(h); });
        held.reset();
        if (c.ending) handler.markEnding(c.first, Origin{5, 1, 0});
        if (c.second != 0) {
            handler.addSubscription<NotificationHandle>(c.second, Origin{5, 1, 0},
                                                        second->function());
        }
        // A notification of the key, then one that runs last: once it ran, the first's ran too.
        Frame shared = Notification(7, Handle(70), 5);
        EXPECT_EQ(handler.call(shared, 1, 0).error_code(), 0);
        handler.addSubscription<NotificationHandle>(9, Origin{5, 1, 0}, second->function());
        Frame last = Notification(9, Handle(90), 5);
        EXPECT_EQ(handler.call(last, 1, 0).error_code(), 0);
        ASSERT_TRUE(second->waitFor(c.second != 0 ? 2 : 1));
        std::lock_guard<std::mutex> lock(first->mutex);
        EXPECT_EQ(first->values.size(), c.firstRuns ? 1u : 0u);
        if (!c.firstRuns) {
            EXPECT_TRUE(firstHeld.expired());  // released, not only silenced
        }
    }
}

// A device that confirms an identifier again (it restarted) gave it to a new subscription: the
// function of the one that had it before is released and never runs for the new one's frames;
// another identifier of the key, another device's and one added by hand stay.
TEST(NotificationHandlerTest, AnIdentifierConfirmedAgainReplacesTheSubscriptionThatHadIt) {
    using Origin = NotificationHandler::Origin;
    NotificationHandler handler;
    auto before = std::make_shared<Recorder>();
    auto after = std::make_shared<Recorder>();
    auto others = std::make_shared<Recorder>();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> const beforeHeld = held;
    handler.addSubscription<NotificationHandle>(
        1, Origin{5, 1, 0},
        [function = before->function(), held](NotificationHandle h) { function(h); });
    held.reset();
    handler.addSubscription<NotificationHandle>(65536 + 1, Origin{5, 1, 0}, others->function());
    handler.addSubscription<NotificationHandle>(1, Origin{0, 1, 0}, others->function());
    handler.addCallback<NotificationHandle>(5 * 65536 + 1, others->function());
    handler.addSubscription<NotificationHandle>(1, Origin{5, 1, 0}, after->function());
    EXPECT_TRUE(beforeHeld.expired());

    Frame fromSub = Notification(1, Handle(50), 5);
    EXPECT_EQ(handler.call(fromSub, 1, 0).error_code(), 0);
    ASSERT_TRUE(after->waitFor(1));
    ASSERT_TRUE(others->waitFor(2));  // the other identifier of the key and the hand-added one
    {
        std::lock_guard<std::mutex> lock(before->mutex);
        EXPECT_TRUE(before->values.empty());
    }
    EXPECT_EQ(handler.takeSubscription(1, Origin{5, 1, 0}).objects.size(), 1u);
    Frame fromMain = Notification(1, Handle(10));
    EXPECT_EQ(handler.call(fromMain, 1, 0).error_code(), 0);
    ASSERT_TRUE(others->waitFor(3));
}

// Once the callbacks are dropped, no run of theirs begins: only the run in progress finishes.
TEST(NotificationHandlerTest, NoRunBeginsOnceTheCallbacksAreDropped) {
    struct Case {
        char const* drop;
        std::function<void(NotificationHandler&)> apply;
    };
    for (Case const& c :
         {Case{"clearIdKeyCallbacks", [](NotificationHandler& h) { h.clearIdKeyCallbacks(4); }},
          Case{"clearAll", [](NotificationHandler& h) { h.clearAll(); }},
          Case{"takeSubscription",
               [](NotificationHandler& h) {
                   h.takeSubscription(4, NotificationHandler::kSameConnection);
               }},
          Case{"a newer connection",
               [](NotificationHandler& h) {
                   Frame other = Notification(6, Handle(0));
                   h.call(other, 1);
               }},
          Case{"a closed session of its device", [](NotificationHandler& h) {
                   Frame other = Notification(6, Handle(0));
                   h.call(other, NotificationHandler::kSameConnection, 1);
               }}}) {
        auto gate = std::make_shared<std::mutex>();
        std::unique_lock<std::mutex> closed(*gate);
        auto runs = std::make_shared<std::atomic<int>>(0);
        NotificationHandler handler;
        handler.addCallback<NotificationHandle>(4, [gate, runs](NotificationHandle) {
            ++*runs;
            std::lock_guard<std::mutex> wait(*gate);
        });
        for (uint32_t i = 0; i < 5; ++i) {
            Frame frame = Notification(4, Handle(i));
            ASSERT_EQ(handler.call(frame).error_code(), 0);
        }
        while (*runs == 0) std::this_thread::yield();  // the first run waits at the gate
        c.apply(handler);
        // Delivered in arrival order: once this one ran, no earlier one is left to begin.
        auto recorder = std::make_shared<Recorder>();
        handler.addCallback<NotificationHandle>(5, recorder->function());
        Frame later = Notification(5, Handle(99));
        ASSERT_EQ(handler.call(later).error_code(), 0);
        closed.unlock();
        ASSERT_TRUE(recorder->waitFor(1));
        EXPECT_EQ(*runs, 1) << "runs begun after " << c.drop << " returned";
    }
}

// A function that keeps state sees it carried from run to run, and no run copies it.
TEST(NotificationHandlerTest, EveryRunCallsTheOneSubscribedFunction) {
    auto copies = std::make_shared<std::atomic<int>>(0);
    struct Counting {  // counts its own copies
        std::shared_ptr<std::atomic<int>> copies;
        std::function<void(NotificationHandle)> record;
        uint32_t count = 0;
        Counting(std::shared_ptr<std::atomic<int>> copies,
                 std::function<void(NotificationHandle)> record)
            : copies(std::move(copies)), record(std::move(record)) {}
        Counting(Counting const& other)
            : copies(other.copies), record(other.record), count(other.count) {
            ++*copies;
        }
        Counting(Counting&&) = default;
        void operator()(NotificationHandle handle) {
            handle.set_identifier(++count);
            record(handle);
        }
    };
    auto recorder = std::make_shared<Recorder>();
    NotificationHandler handler;
    handler.addCallback<NotificationHandle>(3, Counting(copies, recorder->function()));
    int const registered = copies->load();
    for (uint32_t i = 0; i < 3; ++i) {
        Frame frame = Notification(3, Handle(0));
        ASSERT_EQ(handler.call(frame).error_code(), 0);
    }
    ASSERT_TRUE(recorder->waitFor(3));
    EXPECT_EQ(copies->load(), registered);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->values, (std::multiset<uint32_t>{1, 2, 3}));
}

TEST(NotificationHandlerTest, EmptyFunctionStartsNoThread) {
    NotificationHandler handler;
    handler.addCallback<NotificationHandle>(3, std::function<void(NotificationHandle)>());
    Frame frame = Notification(3, Handle(1));
    EXPECT_EQ(handler.call(frame).error_code(), 0);
}

TEST(NotificationHandlerTest, DestructionWaitsForTheRunningFunctionAndDropsTheRest) {
    auto recorder = std::make_shared<Recorder>();
    auto gate = std::make_shared<std::mutex>();
    std::unique_lock<std::mutex> closed(*gate);
    auto handler = std::make_unique<NotificationHandler>();
    auto record = recorder->function();
    std::atomic<bool> entered{false};
    handler->addCallback<NotificationHandle>(4, [&, gate, record](NotificationHandle handle) {
        entered = true;
        std::lock_guard<std::mutex> wait(*gate);
        record(handle);
    });
    for (uint32_t i = 0; i < 3; ++i) {
        Frame frame = Notification(4, Handle(7 + i));
        handler->call(frame);
    }
    while (!entered) std::this_thread::yield();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        handler.reset();
        destroyed = true;
    });
    // Time for the destroyer to drop the waiting deliveries and wait for the running one (ample
    // also under ThreadSanitizer, which slows threads down many times).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(destroyed);  // the running function still holds the gate
    closed.unlock();
    destroyer.join();
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->values, (std::multiset<uint32_t>{7}));
}

TEST(NotificationHandlerTest, AUserFunctionMayDestroyItsOwnHandler) {
    auto handler = std::make_unique<NotificationHandler>();
    auto recorder = std::make_shared<Recorder>();
    auto record = recorder->function();
    handler->addCallback<NotificationHandle>(6, [&handler, record](NotificationHandle handle) {
        handler.reset();
        record(handle);
    });
    Frame frame = Notification(6, Handle(3));
    handler->call(frame);
    EXPECT_TRUE(recorder->waitFor(1));
}

// What stopDelivery() returns holds once no user function runs: at once when none runs (none
// ever ran, or the delivery thread waits idle), at once inside the function that stops its own
// handler (it cannot wait for itself), otherwise once the running function returned. A
// destructor that receives while it waits on it (a polled router client) waits no longer.
TEST(NotificationHandlerTest, TheStopFlagHoldsOnceNoUserFunctionRuns) {
    NotificationHandler unused;
    EXPECT_TRUE(unused.stopDelivery().load());

    NotificationHandler idle;
    std::atomic<int> runs{0};
    idle.addCallback<NotificationHandle>(5, [&](NotificationHandle) { ++runs; });
    Frame first = Notification(5, Handle(1));
    idle.call(first);
    while (runs < 1) std::this_thread::yield();
    EXPECT_TRUE(idle.stopDelivery().load());

    auto gate = std::make_shared<std::mutex>();
    std::unique_lock<std::mutex> closed(*gate);
    NotificationHandler busy;
    std::atomic<bool> entered{false};
    busy.addCallback<NotificationHandle>(6, [&, gate](NotificationHandle) {
        entered = true;
        std::lock_guard<std::mutex> wait(*gate);
    });
    Frame blocking = Notification(6, Handle(2));
    busy.call(blocking);
    while (!entered) std::this_thread::yield();
    std::atomic<bool> const& stopped = busy.stopDelivery();
    EXPECT_FALSE(stopped.load());  // the running function still holds the gate
    closed.unlock();
    while (!stopped) std::this_thread::yield();

    NotificationHandler own;
    std::atomic<int> seenInside{-1};
    std::atomic<bool> ownEntered{false};
    own.addCallback<NotificationHandle>(7, [&](NotificationHandle) {
        seenInside = own.stopDelivery().load() ? 1 : 0;
        ownEntered = true;
    });
    Frame self = Notification(7, Handle(1));
    own.call(self);
    while (!ownEntered) std::this_thread::yield();
    EXPECT_EQ(seenInside.load(), 1);
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
