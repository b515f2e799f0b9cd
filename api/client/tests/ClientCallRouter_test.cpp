// The call forms of the generated clients (ClientCall) over a RouterClient and a scripted device,
// in every way of receiving (a background thread, the owner polling, a transport's own thread):
// subscriptions whose keys meet after an id wrap or a reconnection, futures waited on in response
// functions, and the owner's longest poll.
#include "api/client/ClientCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client/NotificationHandler.h"
#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/tests/ClientTesting.h"
#include "api/client/tests/ScriptedDevice.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "schemas/Common.pb.h"

namespace Tamrix {
namespace Api {
namespace {

using Common::NotificationHandle;
using std::chrono::milliseconds;
using Testing::ScriptedDevice;

constexpr uint32_t kService = 2;
constexpr char kTimeoutText[] = "timeout detected: TestClient::Call\n";

enum Function : uint32_t {
    kEcho = 1,         // answers with the request's payload
    kSilent = 2,       // never answered
    kSubscribe = 3,    // answers with the next subscription id of this connection
    kUnsubscribe = 4,  // answers when the id is a live subscription of this connection
    kNotify = 5,       // sends a notification with the request's id as its key, then answers
    kRestart = 6,      // answers, then hangs up: the device forgets its subscriptions
};

uint32_t Uid(Function function) {
    return (kService << 16) | function;
}

// The Session service's CloseSession: the device ends the session's subscriptions, or refuses
// when the request's payload says "refuse".
constexpr uint32_t kCloseSessionUid = 0x10002;
constexpr uint32_t kSessionService = 1;

// A device handing out subscription ids from `nextId`, one counter per connection.
class Device {
public:
    explicit Device(uint32_t firstId) : firstId(firstId), nextId(firstId) {}

    void skipTo(uint32_t next) {
        std::lock_guard<std::mutex> lock(mutex);
        nextId = next;
    }

    ScriptedDevice::Reply answer(Frame const& request) {
        ScriptedDevice::Reply reply;
        NotificationHandle handle;
        handle.ParseFromString(request.payload());
        std::lock_guard<std::mutex> lock(mutex);
        if (HeaderWords::ServiceId(request.header().service_info()) == kSessionService) {
            if (request.payload() == "refuse") {
                reply.frames.push_back(Refusal(request));
            } else {
                live.clear();
                reply.frames.push_back(ScriptedDevice::Answer(request));
            }
            return reply;
        }
        switch (HeaderWords::FunctionId(request.header().service_info())) {
            case kSilent:
                return reply;
            case kSubscribe:
                handle.set_identifier(nextId++);
                live.push_back(handle.identifier());
                break;
            case kUnsubscribe: {
                auto const found = std::find(live.begin(), live.end(), handle.identifier());
                if (found == live.end()) {
                    reply.frames.push_back(Refusal(request));
                    return reply;
                }
                live.erase(found);
                break;
            }
            case kNotify:
                reply.frames.push_back(ScriptedDevice::Notification(
                    kService, kNotify, handle.identifier(), request.payload()));
                break;
            case kRestart:
                live.clear();
                nextId = firstId;
                reply.next = ScriptedDevice::Next::kHangUp;
                break;
            default:
                break;
        }
        reply.frames.push_back(ScriptedDevice::Answer(request, handle.SerializeAsString()));
        return reply;
    }

private:
    static Frame Refusal(Frame const& request) {
        Frame answer = ScriptedDevice::Answer(
            request, ZError::fillError(ERROR_DEVICE, ENTITY_NOT_FOUND, "no such subscription")
                         .SerializeAsString());
        answer.mutable_header()->set_frame_info(
            HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, ERROR_DEVICE, ENTITY_NOT_FOUND));
        return answer;
    }

    std::mutex mutex;
    uint32_t const firstId;
    uint32_t nextId;
    std::vector<uint32_t> live;
};

// What the notification functions saw, in order: "<name>:<identifier>".
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> runs;

    std::function<void(NotificationHandle)> function(std::string name) {
        return [this, name](NotificationHandle note) {
            std::lock_guard<std::mutex> lock(mutex);
            runs.push_back(name + ":" + std::to_string(note.identifier()));
            changed.notify_all();
        };
    }
    // Waits until the run `last` is seen; then every earlier delivery has run (one delivery
    // thread, in arrival order).
    std::vector<std::string> until(std::string const& last) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10),
                         [&] { return std::find(runs.begin(), runs.end(), last) != runs.end(); });
        return runs;
    }
};

enum class Mode { kBackground, kOwner, kTransportThread };

std::unique_ptr<ITransportClient> TransportFor(Mode mode) {
    if (mode == Mode::kTransportThread) return std::make_unique<Testing::KeepsItsThread>();
    return std::make_unique<TransportClientTcp>(mode == Mode::kBackground);
}

// A router client on the device, receiving on its background thread, polled by an owner thread
// (as an application built without receive thread does), or on a transport's own thread.
class Connected {
public:
    Connected(Mode mode, uint32_t firstId)
        : device(firstId),
          scripted([this](Frame const& request) { return device.answer(request); }, true),
          router(TransportFor(mode), 5000) {
        EXPECT_TRUE(router.connect("127.0.0.1", scripted.port));
        if (mode == Mode::kOwner) {
            owner = std::thread([this] {
                while (polling) router.processReceive(2000);
            });
        }
        dispatcher = ClientCall::RegisterDispatcher(&router, kService, &handler);
    }
    ~Connected() {
        ClientCall::WithdrawDispatcher(&router, kService, dispatcher);
        polling = false;
        if (owner.joinable()) owner.join();
    }

    NotificationHandle subscribe(std::function<void(NotificationHandle)> function) {
        return ClientCall::Subscribe<NotificationHandle>(
            &router, &handler, std::move(function), NotificationHandle(), Uid(kSubscribe), 0,
            options, kTimeoutText, ClientCall::EmptyCallback::kSkip);
    }
    void unsubscribe(NotificationHandle const& handle) {
        ClientCall::Unsubscribe(&router, &handler, handle, Uid(kUnsubscribe), 0, options,
                                kTimeoutText);
    }
    // The device sends a notification with the key of `identifier`, carrying it.
    void notify(uint32_t identifier) {
        NotificationHandle key;
        key.set_identifier(identifier);
        ClientCall::Call<void>(&router, key, Uid(kNotify), 0, options, kTimeoutText);
    }

    RouterClientSendOptions options;
    Device device;
    ScriptedDevice scripted;
    RouterClient router;
    NotificationHandler handler;
    uint32_t dispatcher = 0;
    std::atomic<bool> polling{true};
    std::thread owner;
};

class ClientCallRouter : public ::testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(EveryWayOfReceiving, ClientCallRouter,
                         ::testing::Values(Mode::kBackground, Mode::kOwner, Mode::kTransportThread),
                         [](auto const& info) {
                             switch (info.param) {
                                 case Mode::kBackground:
                                     return "Background";
                                 case Mode::kOwner:
                                     return "Owner";
                                 default:
                                     return "TransportThread";
                             }
                         });

// The device's counter passed 65,536: the second subscription gets 65543, the key of the first
// (7). Ending the first leaves the second's function in place, and the first's runs no more.
TEST_P(ClientCallRouter, UnsubscribeEndsOnlyItsOwnSubscriptionWhenKeysMeet) {
    Connected client(GetParam(), 7);
    Seen seen;
    NotificationHandle const first = client.subscribe(seen.function("first"));
    client.device.skipTo(7 + 65536);  // ids 8 to 65542 went to other applications
    NotificationHandle const second = client.subscribe(seen.function("second"));
    NotificationHandle const marker = client.subscribe(seen.function("marker"));
    ASSERT_EQ(first.identifier(), 7u);
    ASSERT_EQ(second.identifier(), 65543u);

    client.unsubscribe(first);
    client.notify(65543);
    client.notify(marker.identifier());
    EXPECT_EQ(seen.until("marker:65544"),
              (std::vector<std::string>{"second:65543", "marker:65544"}));
}

// The device restarts and forgets its subscriptions; the client connects again and its next
// subscription gets the old one's id. Only the new function runs, and the old one, installed
// for a connection that ended, is no longer held.
TEST_P(ClientCallRouter, AfterAReconnectionOnlyTheNewSubscriptionRuns) {
    Connected client(GetParam(), 1);
    Seen seen;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> const oldFunction = held;
    NotificationHandle const old = client.subscribe(
        [function = seen.function("old"), held](NotificationHandle note) { function(note); });
    held.reset();
    ClientCall::Call<void>(&client.router, NotificationHandle(), Uid(kRestart), 0, client.options,
                           kTimeoutText);
    ASSERT_TRUE(client.router.connect("127.0.0.1", client.scripted.port));
    EXPECT_ANY_THROW(client.unsubscribe(old));  // the device no longer knows it

    NotificationHandle const fresh = client.subscribe(seen.function("new"));
    ASSERT_EQ(fresh.identifier(), old.identifier());
    EXPECT_TRUE(oldFunction.expired());
    client.notify(fresh.identifier());
    EXPECT_EQ(seen.until("new:1"), std::vector<std::string>{"new:1"});
}

// A response function makes a future call and waits on its future: the future ends with the
// answer, or at its own time-out when none comes, while the function waits on the thread that
// receives. A transport's own thread cannot receive for it: the call is refused at once.
TEST_P(ClientCallRouter, AFutureWaitedOnInAResponseFunctionEnds) {
    struct Case {
        Function inner;
        std::string expected;
    };
    for (Case const& c : {Case{kEcho, "answer 42"}, Case{kSilent, kTimeoutText}}) {
        Connected client(GetParam(), 1);
        std::promise<std::string> outcome;
        std::function<void(Error const&, NotificationHandle const&)> const function =
            [&](Error const&, NotificationHandle const&) {
                RouterClientSendOptions inner;
                inner.timeoutMs = 300;
                NotificationHandle request;
                request.set_identifier(42);
                std::future<NotificationHandle> future = ClientCall::AsyncCall<NotificationHandle>(
                    &client.router, request, Uid(c.inner), 0, inner, kTimeoutText);
                // Six times the call's time-out: room for a loaded machine.
                if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
                    outcome.set_value("still waiting");
                    return;
                }
                try {
                    outcome.set_value("answer " + std::to_string(future.get().identifier()));
                } catch (std::exception const& e) {
                    outcome.set_value(e.what());
                }
            };
        ClientCall::CallWithCallback(&client.router, NotificationHandle(), Uid(kEcho), 0, function);
        std::future<std::string> result = outcome.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (GetParam() == Mode::kTransportThread) {
            EXPECT_NE(result.get().find("transport's own receive thread"), std::string::npos);
        } else {
            EXPECT_EQ(result.get(), c.expected);
        }
    }
}

// disconnect() and connect() end the pending response functions on their caller's thread; one
// makes a future call and waits on it there. The client is not open, so the future ends with
// 2/50 at once, also on an owner's thread that no receive step runs on meanwhile.
TEST_P(ClientCallRouter, AFutureWaitedOnInAFunctionThatAClosingEndsEnds) {
    for (bool const reconnect : {false, true}) {
        Connected client(GetParam(), 1);
        if (client.owner.joinable()) {  // the owner closes the client itself
            client.polling = false;
            client.owner.join();
        }
        std::promise<std::string> outcome;
        std::function<void(Error const&)> const function = [&](Error const&) {
            RouterClientSendOptions inner;
            inner.timeoutMs = 300;
            std::shared_future<void> future =
                ClientCall::AsyncCall<void>(&client.router, NotificationHandle(), Uid(kEcho), 0,
                                            inner, kTimeoutText)
                    .share();
            // Six times the call's time-out: room for a loaded machine.
            if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
                outcome.set_value("still waiting");
                return;
            }
            try {
                future.get();
                outcome.set_value("answer");
            } catch (ZDetailedException const& e) {
                outcome.set_value(std::to_string(e.getErrorRecord().getError().sub_error_code()));
            } catch (std::exception const& e) {
                outcome.set_value(e.what());
            }
        };
        ClientCall::CallWithCallback(&client.router, NotificationHandle(), Uid(kSilent), 0,
                                     function);
        if (reconnect) {
            EXPECT_TRUE(client.router.connect("127.0.0.1", client.scripted.port));
        } else {
            client.router.disconnect();
        }
        std::future<std::string> result = outcome.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), std::to_string(DEVICE_DISCONNECTED)) << "reconnect " << reconnect;
    }
}

// Notifications of a subscription wait behind a run of its function when the device restarts
// and the client connects again: they were received on the connection that ended, so none of
// them begins (the run in progress finishes). A marker queued after them without a connection
// of its own tells when they would have run.
TEST_P(ClientCallRouter, RunsQueuedOnAnEndedConnectionDoNotBegin) {
    Connected client(GetParam(), 1);
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<int> runs{0};
    NotificationHandle const old = client.subscribe([&](NotificationHandle) {
        ++runs;
        std::lock_guard<std::mutex> pass(gate);
    });
    for (int i = 0; i < 3; ++i) client.notify(old.identifier());
    for (int i = 0; i < 1000 && runs == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(runs.load(), 1);  // the first run waits at the gate, two wait behind it
    ClientCall::Call<void>(&client.router, NotificationHandle(), Uid(kRestart), 0, client.options,
                           kTimeoutText);
    ASSERT_TRUE(client.router.connect("127.0.0.1", client.scripted.port));

    Seen seen;
    client.handler.addCallback<NotificationHandle>(9, seen.function("marker"));
    Frame marker = ScriptedDevice::Notification(kService, kNotify, 9, "");
    client.handler.call(marker);
    closed.unlock();
    seen.until("marker:0");
    EXPECT_EQ(runs.load(), 1);
}

// A CloseSession answered ends the session's subscriptions on the device, which then gives
// their keys out again: runs queued before the answer do not begin, the ended function is let go,
// and only the new subscription's runs. A refused CloseSession ends nothing.
TEST_P(ClientCallRouter, AfterCloseSessionOnlyTheNewSubscriptionRuns) {
    Connected client(GetParam(), 1);
    auto const closeSession = [&](std::string const& payload) {
        ClientCall::Call<void>(&client.router, payload, kCloseSessionUid, 0, client.options,
                               kTimeoutText);
    };
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<int> runs{0};
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> const oldFunction = held;
    NotificationHandle const old = client.subscribe([&runs, &gate, held](NotificationHandle) {
        ++runs;
        std::lock_guard<std::mutex> pass(gate);
    });
    held.reset();
    for (int i = 0; i < 3; ++i) client.notify(old.identifier());
    for (int i = 0; i < 1000 && runs == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(runs.load(), 1);  // the first run waits at the gate, two wait behind it

    EXPECT_THROW(closeSession("refuse"), ZDetailedException);
    closeSession("");
    client.device.skipTo(1 + 65536);  // the key of the ended subscription is free again
    Seen seen;
    NotificationHandle const fresh = client.subscribe(seen.function("new"));
    ASSERT_EQ(fresh.identifier(), 65537u);
    closed.unlock();
    client.notify(fresh.identifier());
    EXPECT_EQ(seen.until("new:65537"), std::vector<std::string>{"new:65537"});
    EXPECT_EQ(runs.load(), 1);
    // Let go once the run that was in progress returned.
    for (int i = 0; i < 500 && !oldFunction.expired(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(oldFunction.expired());

    EXPECT_THROW(closeSession("refuse"), ZDetailedException);
    NotificationHandle const marker = client.subscribe(seen.function("marker"));
    client.notify(fresh.identifier());
    client.notify(marker.identifier());
    EXPECT_EQ(seen.until("marker:65538"),
              (std::vector<std::string>{"new:65537", "new:65537", "marker:65538"}));
}

// The owner polls with a wait the clock cannot add to now: the step waits (for the answer
// below) instead of returning at once.
TEST(ClientCallRouterPoll, AWaitBeyondTheClockWaits) {
    // LONG_MAX overflows as nanoseconds; LONG_MAX / 1000 only once added to now.
    for (long const waitUs : {LONG_MAX, LONG_MAX / 1000}) {
        Device device(1);
        ScriptedDevice scripted([&](Frame const& request) { return device.answer(request); });
        RouterClient router(std::make_unique<TransportClientTcp>(false), 5000);
        ASSERT_TRUE(router.connect("127.0.0.1", scripted.port));
        std::atomic<bool> stop{false};
        std::atomic<long> returns{0};
        std::thread owner([&] {
            while (!stop) {
                router.processReceive(waitUs);
                ++returns;
            }
        });
        std::this_thread::sleep_for(milliseconds(200));
        // A wake connect() left may end the first step; a spinning poll returns thousands of
        // times.
        EXPECT_LE(returns.load(), 1) << "wait " << waitUs;
        stop = true;
        router.sendWithCallback("", 1, Uid(kEcho), 0, {});  // its answer ends the step
        owner.join();
    }
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
