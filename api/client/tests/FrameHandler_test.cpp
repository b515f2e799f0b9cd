/*
 * Tests FrameHandler, which matches each received frame to a pending registration under the id
 * part of its message word and completes that registration. Registrations come as promises
 * (registerMessage, addPromise), response functions (registerMessageCallback, addCallback) and
 * caller-owned slots (registerSlot, addSlot); the add forms pick a free id themselves. Promises
 * and slots end at once when answered, failed or abandoned. A response function ends through
 * expireCallbacks, which runs it on the calling thread whenever it timed out or was failed. The
 * tests build frames with the Response helper, feed them to manageReceivedMessage, and check
 * futures, slots, function runs, isPending and nextExpiry.
 */
#include "api/client/FrameHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/common/HeaderWords.h"
#include "api/common/ZBasicException.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {
namespace {

using std::chrono::milliseconds;

// Builds a response frame whose frame word carries the response type, device 0 and the given error
// and sub-error codes. The service word is always composed from 0xFF0 and 2, so registrations that
// name functionUid(0xFF0, 2) accept it unless a test overwrites the service word.
Frame Response(uint32_t messageInfo, uint32_t errorCode = 0, uint32_t subCode = 0,
               std::string const& payload = "") {
    Frame frame;
    frame.mutable_header()->set_frame_info(
        HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, errorCode, subCode));
    frame.mutable_header()->set_message_info(messageInfo);
    frame.mutable_header()->set_service_info(HeaderWords::ComposeServiceInfo(0xFF0, 2));
    frame.set_payload(payload);
    return frame;
}

// A successful answer completes the promise inside manageReceivedMessage and removes the
// registration. That frees id 5 at once, so a second registerMessage(5) is pending again and the
// same frame completes it.
TEST(FrameHandlerTest, SuccessfulResponseCompletesFutureAndFreesTheId) {
    FrameHandler handler(1000);
    auto future = handler.registerMessage(5);
    Frame response = Response(5, 0, 0, "abc");
    EXPECT_EQ(handler.manageReceivedMessage(response).error_code(), 0);
    // A wait of zero shows the value was set synchronously by manageReceivedMessage, without the
    // test blocking.
    ASSERT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(future.get().payload(), "abc");
    EXPECT_FALSE(handler.isPending(5));

    auto again = handler.registerMessage(5);
    EXPECT_TRUE(handler.isPending(5));
    handler.manageReceivedMessage(response);
    EXPECT_EQ(again.get().payload(), "abc");
}

TEST(FrameHandlerTest, MatchesOnTheLow16BitsOfTheMessageWord) {
    FrameHandler handler(1000);
    auto future = handler.registerMessage(5);
    // The message word carries 1 above the id and 5 as the id. It still matches registration 5, so
    // only the id part takes part in the match.
    Frame response = Response(HeaderWords::ComposeMessageInfo(1, 5));
    handler.manageReceivedMessage(response);
    EXPECT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
}

TEST(FrameHandlerTest, ErrorResponsesBecomeDetailedExceptions) {
    struct Case {
        std::string payload;
        std::string description;
    };
    Error sent = ZError::fillError(ERROR_DEVICE, DEVICE_DISCONNECTED, "x");
    Error zeroCode;  // parses, but carries no code: the header's codes are used
    // A parsable Error with a non-zero code supplies its own description, here "x". An empty
    // payload, bytes that fail to parse, and an Error without a code all fall back to the header's
    // codes with the fixed non-parsable description.
    for (Case const& c :
         {Case{sent.SerializeAsString(), "x"},
          Case{"", "Non-parsable payload received from device."},
          Case{"\xff\xff", "Non-parsable payload received from device."},
          Case{zeroCode.SerializeAsString(), "Non-parsable payload received from device."}}) {
        FrameHandler handler(1000);
        auto future = handler.registerMessage(9);
        // The header carries the same codes the sent Error does, so the code checks hold in all
        // four cases.
        Frame response = Response(9, ERROR_DEVICE, DEVICE_DISCONNECTED, c.payload);
        handler.manageReceivedMessage(response);
        try {
            future.get();
            ADD_FAILURE() << "no exception";
        } catch (ZDetailedException const& e) {
            Error const error = e.getErrorRecord().getError();
            EXPECT_EQ(error.error_code(), ERROR_DEVICE);
            EXPECT_EQ(error.sub_error_code(), DEVICE_DISCONNECTED);
            EXPECT_EQ(error.description(), c.description);
            ASSERT_TRUE(e.getErrorRecord().isThereHeaderInfo());
            // The exception keeps the header of the frame that failed the promise, not only the
            // Error.
            EXPECT_EQ(e.getErrorRecord().getHeader().frameInfo, response.header().frame_info());
        }
    }
}

TEST(FrameHandlerTest, UnregisteredResponseIsReportedNotThrown) {
    FrameHandler handler(1000);
    Frame response = Response(7);
    // A frame with no registration is returned as an Error rather than thrown. Its description
    // names the id, here 7.
    Error const error = handler.manageReceivedMessage(response);
    EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(error.sub_error_code(), UNREGISTERED_FRAME_RECEIVED);
    EXPECT_EQ(error.description(), "Unregistered message received: messageId=7");
}

TEST(FrameHandlerTest, SetMessageExceptionFailsThePromiseOnce) {
    FrameHandler handler(1000);
    auto future = handler.registerMessage(5);
    HeaderInfo header;
    header.messageInfo = HeaderWords::ComposeMessageInfo(3, 5);
    Error error = ZError::fillError(ERROR_PROTOCOL_CLIENT, METHOD_FAILED, "gone");
    // setMessageException matches by the id part (5), fails the promise with a ZDetailedException
    // and removes the registration.
    handler.setMessageException(header, error);
    EXPECT_THROW(future.get(), ZDetailedException);
    // The id is gone after the first failure, so failing it again throws ZBasicException.
    EXPECT_THROW(handler.setMessageException(header, error), ZBasicException);

    auto delivered = handler.registerMessage(5);
    Frame response = Response(5);
    handler.manageReceivedMessage(response);
    try {
        // After a normal answer removed id 5, the same call throws with the fixed
        // unregistered-message text.
        handler.setMessageException(header, error);
        ADD_FAILURE() << "no exception";
    } catch (ZBasicException const& e) {
        EXPECT_STREQ(e.what(), "Tried accessing an unregistered message.");
    }
}

TEST(FrameHandlerTest, TimedOutPromiseDoesNotPoisonItsId) {
    FrameHandler handler(1000);
    auto abandoned = handler.registerMessage(5);
    EXPECT_EQ(abandoned.wait_for(milliseconds(1)), std::future_status::timeout);
    // The ids wrapped: the same id serves a new request.
    auto fresh = handler.registerMessage(5);
    Frame response = Response(5, 0, 0, "new");
    handler.manageReceivedMessage(response);
    EXPECT_EQ(fresh.get().payload(), "new");
    EXPECT_THROW(abandoned.get(), std::future_error);
}

TEST(FrameHandlerTest, CallbackRunsOnceOutsideTheLockAndMayRegisterMore) {
    FrameHandler handler(1000);
    int calls = 0;
    // The function runs once and then leaves the table, so a second delivery of the same frame
    // reports UNREGISTERED_FRAME_RECEIVED. Registrations made from inside the function (a response
    // function and a promise) stay pending afterwards.
    handler.registerMessageCallback(3, [&](Frame const& frame) {
        ++calls;
        EXPECT_EQ(frame.payload(), "cb");
        // Would deadlock if the handler still held its mutex.
        handler.registerMessageCallback(4, [](Frame const&) {});
        (void)handler.registerMessage(6);
    });
    Frame response = Response(3, 0, 0, "cb");
    EXPECT_EQ(handler.manageReceivedMessage(response).error_code(), 0);
    EXPECT_EQ(handler.manageReceivedMessage(response).sub_error_code(),
              UNREGISTERED_FRAME_RECEIVED);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(handler.isPending(4));
    EXPECT_TRUE(handler.isPending(6));
}

// A promise and a response function under one id are held apart, and the response function takes
// the first answer. A second registerMessageCallback for a pending id is ignored, so "first" runs.
// The promise stays pending until the next answer arrives.
TEST(FrameHandlerTest, CallbackWinsOverPromiseAndFirstCallbackStays) {
    FrameHandler handler(1000);
    std::string seen;
    auto future = handler.registerMessage(8);
    handler.registerMessageCallback(8, [&](Frame const&) { seen += "first"; });
    handler.registerMessageCallback(8, [&](Frame const&) { seen += "second"; });
    Frame response = Response(8);
    handler.manageReceivedMessage(response);
    EXPECT_EQ(seen, "first");
    EXPECT_EQ(future.wait_for(milliseconds(0)), std::future_status::timeout);
    handler.manageReceivedMessage(response);
    EXPECT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
}

TEST(FrameHandlerTest, ExpiredCallbackIsTakenOutAtTheNextRegistrationAndEndsWithATimeOut) {
    // The handler-wide time-out here is 300 ms, and the 330 ms sleep leaves 30 ms of margin past
    // the expiry of id 1.
    FrameHandler handler(300);
    std::vector<Frame> seen;
    handler.registerMessageCallback(1, [&](Frame const& frame) { seen.push_back(frame); });
    std::this_thread::sleep_for(milliseconds(330));
    // Registering id 2 removes the expired id 1 from matching, so its late answer is unregistered.
    // Its function is not run by this registering call.
    handler.registerMessageCallback(2, [](Frame const&) {});
    Frame response = Response(1);
    EXPECT_EQ(handler.manageReceivedMessage(response).sub_error_code(),
              UNREGISTERED_FRAME_RECEIVED);
    EXPECT_TRUE(seen.empty());  // not on the registering thread
    EXPECT_TRUE(handler.isPending(2));
    // The receiving side ends it once, with a time-out answer of its own id.
    EXPECT_EQ(handler.expireCallbacks(), 1u);
    EXPECT_EQ(handler.expireCallbacks(), 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(HeaderWords::MessageId(seen[0].header().message_info()), 1u);
    EXPECT_EQ(HeaderWords::ErrorCode(seen[0].header().frame_info()), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(HeaderWords::SubErrorCode(seen[0].header().frame_info()), METHOD_TIMEOUT);
    Error error;
    ASSERT_TRUE(error.ParseFromString(seen[0].payload()));
    EXPECT_EQ(error.description(), "no response within 300 ms");
}

TEST(FrameHandlerTest, CallbacksCarryTheirOwnTimeOuts) {
    FrameHandler handler(600000);
    std::vector<uint32_t> order;
    auto record = [&](uint32_t id) {
        return [&order, id](Frame const& frame) {
            EXPECT_EQ(HeaderWords::SubErrorCode(frame.header().frame_info()), METHOD_TIMEOUT);
            order.push_back(id);
        };
    };
    // The third argument gives a response function its own time-out in ms. Without it the
    // handler's constructor value applies (600000 ms here).
    handler.registerMessageCallback(1, record(1), 5000);
    handler.registerMessageCallback(2, record(2), 20);
    handler.registerMessageCallback(3, record(3));  // the handler's own ten minutes
    // nextExpiry gives the earliest due time. Id 2's 20 ms comes first.
    EXPECT_LE(handler.nextExpiry(), FrameHandler::Clock::now() + milliseconds(20));
    std::this_thread::sleep_for(milliseconds(40));
    // After 40 ms only id 2's 20 ms has passed, so only it runs.
    handler.expireCallbacks();
    EXPECT_EQ(order, (std::vector<uint32_t>{2}));
    // Next in line is id 1's own five seconds, not the handler's ten minutes.
    auto const next = handler.nextExpiry();
    EXPECT_LE(next, FrameHandler::Clock::now() + milliseconds(5000));
    // The upper bound shows the queue next holds id 1's 5 s, not id 3's ten minutes. The lower
    // bound shows that entry is not yet due.
    EXPECT_GT(next, FrameHandler::Clock::now() + milliseconds(1000));
    EXPECT_TRUE(handler.isPending(1));
    EXPECT_TRUE(handler.isPending(3));
}

TEST(FrameHandlerTest, FailedSendEndsItsCallbackOnceWithTheError) {
    FrameHandler handler(1000);
    int calls = 0;
    handler.registerMessageCallback(4, [&](Frame const& frame) {
        ++calls;
        EXPECT_EQ(HeaderWords::SubErrorCode(frame.header().frame_info()), SEND_FAILED);
    });
    // failCallback returns true when it ends a pending response function. The function does not
    // run yet; the handler marks it due at once, which nextExpiry reports as time_point::min().
    EXPECT_TRUE(
        handler.failCallback(4, ZError::fillError(ERROR_PROTOCOL_CLIENT, SEND_FAILED, "x")));
    // Id 4 is no longer pending, so this returns false and the empty Error is never delivered.
    EXPECT_FALSE(handler.failCallback(4, Error()));
    EXPECT_EQ(handler.nextExpiry(), FrameHandler::Clock::time_point::min());  // due at once
    Frame late = Response(4);
    EXPECT_EQ(handler.manageReceivedMessage(late).sub_error_code(), UNREGISTERED_FRAME_RECEIVED);
    // Two rounds of expireCallbacks still run the failed function only once, with the failCallback
    // error's sub-code.
    handler.expireCallbacks();
    handler.expireCallbacks();
    EXPECT_EQ(calls, 1);
}

TEST(FrameHandlerTest, SlotsTakeTheirAnswerInPlace) {
    FrameHandler handler(1000);
    ResponseSlot slot;
    std::vector<std::string> steps;
    // The hook sees done still false, so it runs before the slot is marked done.
    std::function<void(Frame const&)> const onAnswer = [&](Frame const& frame) {
        EXPECT_FALSE(slot.done.load());
        steps.push_back("hook " + frame.payload());
    };
    // The slot keeps only the address of the hook, so onAnswer must outlive the registration.
    slot.onAnswer = &onAnswer;
    handler.registerSlot(5, &slot);
    Frame response = Response(5, 0, 0, "answer");
    ResponseSlot* completed = nullptr;
    // On a successful answer the frame is written into the slot, done is set, and the slot's
    // address is reported through the out parameter.
    handler.manageReceivedMessage(response, &completed);
    EXPECT_EQ(completed, &slot);
    EXPECT_TRUE(slot.done.load());
    EXPECT_EQ(slot.frame.payload(), "answer");
    EXPECT_FALSE(slot.error);
    EXPECT_EQ(steps, (std::vector<std::string>{"hook answer"}));
    // withdraw returns false because the answer already removed id 5.
    EXPECT_FALSE(handler.withdraw(5));  // already answered

    ResponseSlot failed;
    failed.onAnswer = &onAnswer;
    handler.registerSlot(6, &failed);
    Frame error = Response(6, ERROR_DEVICE, ROBOT_IN_FAULT);
    // An error answer stores a ZDetailedException in slot.error and sets done without running the
    // hook.
    handler.manageReceivedMessage(error);
    EXPECT_TRUE(failed.done.load());
    EXPECT_THROW(std::rethrow_exception(failed.error), ZDetailedException);
    EXPECT_EQ(steps.size(), 1u);  // the hook runs for answers without error only

    ResponseSlot abandoned;
    handler.registerSlot(7, &abandoned);
    // A withdrawn slot is no longer matched: its late answer is unregistered and the slot stays
    // untouched.
    EXPECT_TRUE(handler.withdraw(7));
    Frame late = Response(7);
    EXPECT_EQ(handler.manageReceivedMessage(late).sub_error_code(), UNREGISTERED_FRAME_RECEIVED);
    EXPECT_FALSE(abandoned.done.load());
}

TEST(FrameHandlerTest, StaleExpiryEntryDoesNotRemoveALaterRegistrationOfTheSameId) {
    constexpr milliseconds kTimeout(300);
    // The clean-up must come after the first registrations expired and before the second one of
    // id 1 does. A stall of the machine beyond that window spoils a run, which is then repeated.
    bool shown = false;
    // Up to five attempts, because a stall past the time window spoils a run.
    for (int run = 0; run < 5 && !shown; ++run) {
        FrameHandler handler(kTimeout.count());
        bool secondCalled = false;
        // Both functions get 300 ms. Id 2 is queued for expiry before id 1.
        handler.registerMessageCallback(2, [](Frame const&) {});
        handler.registerMessageCallback(1, [](Frame const&) {});
        auto const firstRegistered = std::chrono::steady_clock::now();
        Frame first = Response(1);
        handler.manageReceivedMessage(first);  // id 1's expiry entry stays queued behind id 2
        std::this_thread::sleep_for(milliseconds(150));
        auto const secondRegistered = std::chrono::steady_clock::now();
        handler.registerMessageCallback(1, [&](Frame const&) { secondCalled = true; });
        // This sleeps until 30 ms past the first registrations' expiry. Id 2 and the stale entry
        // of the first id 1 are then due, while the second id 1, registered 150 ms later, is not.
        std::this_thread::sleep_until(firstRegistered + kTimeout + milliseconds(30));
        handler.registerMessageCallback(3, [](Frame const&) {});  // id 2 has expired by now
        // Registration times are whole milliseconds: leave two for the rounding.
        if (std::chrono::steady_clock::now() - secondRegistered >= kTimeout - milliseconds(2)) {
            continue;
        }
        EXPECT_FALSE(handler.isPending(2));
        // The stale entry did not remove the second registration of id 1, so this answer reaches
        // its function.
        handler.manageReceivedMessage(first);
        EXPECT_TRUE(secondCalled);
        shown = true;
    }
    EXPECT_TRUE(shown) << "every run stalled for longer than the time-out";
}

TEST(FrameHandlerTest, AbandonAllEndsEveryRegistrationOnce) {
    // Promises and slots end at once either way; response functions here, or at the next
    // expireCallbacks() when they are left to the receiving side.
    for (auto functions :
         {FrameHandler::Functions::kHere, FrameHandler::Functions::kOnReceivingSide}) {
        // With kOnReceivingSide, the response functions wait for the next expireCallbacks instead
        // of running inside abandonAll.
        bool const later = functions == FrameHandler::Functions::kOnReceivingSide;
        SCOPED_TRACE(later ? "on the receiving side" : "here");
        FrameHandler handler(1000);
        auto future = handler.registerMessage(1);
        ResponseSlot slot;
        handler.registerSlot(3, &slot);
        std::vector<uint32_t> ended;
        for (uint32_t id : {2u, 4u}) {
            handler.registerMessageCallback(id, [&ended, id](Frame const& frame) {
                EXPECT_EQ(HeaderWords::SubErrorCode(frame.header().frame_info()),
                          DEVICE_DISCONNECTED);
                ended.push_back(id);
            });
        }
        // abandonAll fails the promise and the slot with the given Error immediately, whichever
        // Functions value is passed.
        handler.abandonAll(ZError::fillError(ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED, "lost"),
                           functions);
        EXPECT_THROW(future.get(), ZDetailedException);
        EXPECT_TRUE(slot.done.load());
        EXPECT_THROW(std::rethrow_exception(slot.error), ZDetailedException);
        if (later) {
            EXPECT_TRUE(ended.empty());
            // Left to the receiving side, both response functions are due at once, and the next
            // expireCallbacks runs the two of them.
            EXPECT_EQ(handler.nextExpiry(), FrameHandler::Clock::time_point::min());
            EXPECT_EQ(handler.expireCallbacks(), 2u);
        }
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(ended, (std::vector<uint32_t>{2, 4}));
        for (uint32_t id : {1u, 2u, 3u, 4u}) EXPECT_FALSE(handler.isPending(id));
        // Every registration is already gone, so a second abandonAll and an expireCallbacks end
        // nothing more.
        handler.abandonAll(Error());
        handler.expireCallbacks();
        EXPECT_EQ(ended.size(), 2u);
    }
}

TEST(FrameHandlerTest, DestructionBreaksPendingPromises) {
    std::future<Frame> future;
    {
        FrameHandler handler(1000);
        future = handler.registerMessage(1);
    }
    // Destroying the handler leaves the promise without a value, so get() throws
    // std::future_error.
    EXPECT_THROW(future.get(), std::future_error);
}

TEST(FrameHandlerTest, ConcurrentRegistrationsAndDeliveries) {
    // A time-out far beyond any stall of the registering thread: none of the functions expires.
    FrameHandler handler(600000);
    constexpr int kIds = 2000;
    std::vector<std::future<Frame>> futures(kIds);
    // All promises are registered before the second thread starts, so every response delivered
    // below finds its promise.
    for (int i = 0; i < kIds; ++i) futures[i] = handler.registerMessage(i);
    std::atomic<int> callbacks{0};
    // This thread registers response functions for ids 2000 to 3999 while the main thread delivers
    // answers to ids 0 to 1999.
    std::thread registrar([&] {
        for (int i = kIds; i < 2 * kIds; ++i) {
            handler.registerMessageCallback(i, [&](Frame const&) { ++callbacks; });
        }
    });
    for (int i = 0; i < kIds; ++i) {
        Frame response = Response(i);
        handler.manageReceivedMessage(response);
    }
    // Joining first ensures each function is registered before its answer is delivered.
    registrar.join();
    for (int i = kIds; i < 2 * kIds; ++i) {
        Frame response = Response(i);
        handler.manageReceivedMessage(response);
    }
    for (auto& future : futures)
        EXPECT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(callbacks.load(), kIds);
}

TEST(FrameHandlerFreeIds, TheIdFreeLongestIsTakenAndIdsRegisteredByTheCallerArePassedOver) {
    FrameHandler handler(600000);
    ResponseSlot slots[4];
    // A caller-chosen id is passed over by the picking add forms.
    handler.registerMessageCallback(2, [](Frame const&) {});  // chosen by the caller
    // Picking starts at 1, and 2 is skipped because it is taken. That makes the first two picks 1
    // and 3.
    EXPECT_EQ(handler.addSlot(&slots[0]), 1u);
    EXPECT_EQ(handler.addSlot(&slots[1]), 3u);
    Frame answer = Response(1);
    // Answering id 1 frees it, then withdraw frees 2. Both queue behind every id never used yet, 1
    // ahead of 2.
    handler.manageReceivedMessage(answer);  // 1 is free again, behind all never used
    EXPECT_TRUE(handler.withdraw(2));
    std::future<Frame> future;
    // addPromise takes the time-out in ms and writes the future through its second argument.
    // addCallback takes the function and then its time-out.
    EXPECT_EQ(handler.addPromise(1000, future), 4u);
    EXPECT_EQ(handler.addCallback([](Frame const&) {}, 1000), 5u);
    for (uint32_t id = 6; id <= 0xFFFF; ++id) ASSERT_EQ(handler.addSlot(&slots[2]), id);
    // Among never-used ids, 0 comes after 65535. After it come 1 and then 2, in the order they
    // were freed.
    EXPECT_EQ(handler.addSlot(&slots[2]), 0u);
    EXPECT_EQ(handler.addSlot(&slots[2]), 1u);  // in the order they became free
    EXPECT_EQ(handler.addSlot(&slots[2]), 2u);
}

TEST(FrameHandlerFreeIds, WithEveryIdPendingNothingIsRegisteredAndNothingPendingTouched) {
    FrameHandler handler(600000);
    std::vector<uint32_t> answered;
    // Registration i takes id i + 1, and the last one, i = 65535, takes id 0. All 65536 ids end up
    // pending.
    for (uint32_t i = 0; i < 0x10000; ++i) {
        ASSERT_NE(handler.addCallback([&answered, i](Frame const&) { answered.push_back(i); },
                                      600000),
                  FrameHandler::kNoFreeId);
    }
    ResponseSlot slot;
    std::future<Frame> future;
    // With no free id, addPromise returns kNoFreeId and leaves the future invalid.
    EXPECT_EQ(handler.addPromise(1000, future), FrameHandler::kNoFreeId);
    EXPECT_FALSE(future.valid());
    EXPECT_EQ(handler.addSlot(&slot), FrameHandler::kNoFreeId);
    EXPECT_EQ(handler.addCallback([&](Frame const&) { answered.push_back(0xFFFFFFFF); }, 1000),
              FrameHandler::kNoFreeId);
    for (uint32_t id = 0; id < 0x10000; ++id) ASSERT_TRUE(handler.isPending(id));
    // Every time-out is ten minutes, so nothing is due.
    EXPECT_EQ(handler.expireCallbacks(), 0u);
    // Each registration still answers to its own id (id i + 1 was taken i-th).
    Frame answer = Response(7);
    // Id 7 was taken by registration 6, so 6 is recorded. The answer frees id 7, which the next
    // addSlot takes.
    handler.manageReceivedMessage(answer);
    EXPECT_EQ(answered, (std::vector<uint32_t>{6}));
    EXPECT_EQ(handler.addSlot(&slot), 7u);
}

// A registration that names its request's function takes only a response of that function; a
// frame under its id that names another service or function, or is no response (the request
// sent back), is reported as unregistered and leaves it pending, in every form. One that names
// none takes any answer.
TEST(FrameHandlerFreeIds, ARegistrationTakesOnlyAnAnswerOfItsOwnFunction) {
    // This names the same function that Response's default service word carries.
    uint32_t const own = functionUid(0xFF0, 2);
    FrameHandler handler(600000);
    std::future<Frame> future;
    ResponseSlot slot;
    std::vector<std::string> answered;
    auto const record = [&answered](Frame const& frame) { answered.push_back(frame.payload()); };
    // The argument after the time-out is the sending-number pointer, unused here. The last
    // argument names the function a registration accepts answers from.
    uint32_t const ids[] = {handler.addPromise(600000, future, nullptr, own),
                            handler.addSlot(&slot, own),
                            handler.addCallback(record, 600000, nullptr, own)};
    for (uint32_t id : ids) {
        // The other function numbers, the other service, and an all-zero service word are all
        // refused for each of the three forms.
        for (uint32_t otherService : {HeaderWords::ComposeServiceInfo(0xFF0, 3),
                                      HeaderWords::ComposeServiceInfo(0xFF1, 2),
                                      HeaderWords::ComposeServiceInfo(0, 0)}) {
            Frame late = Response(id, 0, 0, "late");
            late.mutable_header()->set_service_info(otherService);
            EXPECT_EQ(handler.manageReceivedMessage(late).sub_error_code(),
                      UNREGISTERED_FRAME_RECEIVED)
                << id;
            EXPECT_TRUE(handler.isPending(id)) << id;
        }
        Frame reflected = Response(id, 0, 0, "the request itself");
        // A request-type frame under the registration's id is refused too, even with the right
        // service word.
        reflected.mutable_header()->set_frame_info(
            HeaderWords::ComposeFrameInfo(FRAME_TYPE_REQUEST, 0, 0, 0));
        EXPECT_EQ(handler.manageReceivedMessage(reflected).sub_error_code(),
                  UNREGISTERED_FRAME_RECEIVED)
            << id;
        EXPECT_TRUE(handler.isPending(id)) << id;
        Frame mine = Response(id, 0, 0, "mine");  // service version 1, whatever the request's
        EXPECT_EQ(handler.manageReceivedMessage(mine).error_code(), 0) << id;
        EXPECT_FALSE(handler.isPending(id)) << id;
    }
    ASSERT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(future.get().payload(), "mine");
    EXPECT_EQ(slot.frame.payload(), "mine");
    EXPECT_EQ(answered, (std::vector<std::string>{"mine"}));

    // Without a function named (and for the caller-chosen forms) any answer is taken.
    uint32_t const any = handler.addCallback(record, 600000);
    Frame late = Response(any, 0, 0, "any");
    late.mutable_header()->set_service_info(HeaderWords::ComposeServiceInfo(0xFF0, 3));
    EXPECT_EQ(handler.manageReceivedMessage(late).error_code(), 0);
    // The caller-chosen form with the now free id ids[0] also accepts the service word that a
    // function-named registration refused.
    auto chosen = handler.registerMessage(ids[0]);
    late.mutable_header()->set_message_info(ids[0]);
    EXPECT_EQ(handler.manageReceivedMessage(late).error_code(), 0);
    EXPECT_EQ(chosen.get().payload(), "any");
}

TEST(FrameHandlerFreeIds, APromiseExpiresLikeAResponseFunctionAndFreesItsId) {
    FrameHandler handler(600000);
    std::future<Frame> future;
    auto const added = FrameHandler::Clock::now();
    // A promise added with a 200 ms time-out is queued for expiry like a response function.
    uint32_t const id = handler.addPromise(200, future);
    auto const registered = FrameHandler::Clock::now();
    EXPECT_LE(handler.nextExpiry(), registered + milliseconds(200));
    auto const early = handler.expireCallbacks();
    // Not before its time (taken in whole milliseconds), unless the machine held this thread up
    // that long.
    if (FrameHandler::Clock::now() - added < milliseconds(199)) {
        EXPECT_EQ(early, 0u);
    }
    std::this_thread::sleep_until(registered + milliseconds(220));
    // Across the early call and this one, exactly one expiry happens.
    EXPECT_EQ(early + handler.expireCallbacks(), 1u);
    EXPECT_FALSE(handler.isPending(id));
    // With nothing queued, nextExpiry reports time_point::max().
    EXPECT_EQ(handler.nextExpiry(), FrameHandler::Clock::time_point::max());
    ASSERT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
    try {
        future.get();
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().error_code(), ERROR_PROTOCOL_CLIENT);
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), METHOD_TIMEOUT);
        EXPECT_EQ(e.getErrorRecord().getError().description(), "no response within 200 ms");
        // The time-out exception carries a header with the registration's own id.
        EXPECT_EQ(HeaderWords::MessageId(e.getErrorRecord().getHeader().messageInfo), id);
    }
    Frame late = Response(id);
    EXPECT_EQ(handler.manageReceivedMessage(late).sub_error_code(), UNREGISTERED_FRAME_RECEIVED);
}

// A registration being sent does not expire: its sender decides whether it ends as not sent
// (never as unanswered) or went out, after which its time-out applies, also one that passed.
TEST(FrameHandlerFreeIds, ARegistrationBeingSentExpiresOnlyOnceItsSenderSaysItWentOut) {
    FrameHandler handler(600000);
    std::future<Frame> future;
    // A pointer passed at registration marks it as being sent, and sendEnded must be given back
    // the number it holds. While being sent, the registration does not expire, even with a 0 ms
    // time-out.
    uint64_t promiseSending = 0;
    uint32_t const promiseId = handler.addPromise(0, future, &promiseSending);
    std::vector<std::string> ended;
    uint64_t callbackSending = 0;
    uint32_t const callbackId = handler.addCallback(
        [&](Frame const& frame) {
            Error error;
            error.ParseFromString(frame.payload());
            ended.push_back(error.description());
        },
        0, &callbackSending);
    std::this_thread::sleep_for(milliseconds(2));
    // Both registrations are still being sent, so nothing is queued and nothing expires, although
    // their 0 ms time-outs passed.
    EXPECT_EQ(handler.nextExpiry(), FrameHandler::Clock::time_point::max());
    EXPECT_EQ(handler.expireCallbacks(), 0u);
    EXPECT_TRUE(handler.isPending(promiseId));

    // The response function's request never left; the promise's did.
    Error notSent = FrameHandler::NotSentError(0);
    EXPECT_TRUE(handler.failCallback(callbackId, notSent));
    handler.sendEnded(callbackId, callbackSending);    // ended already: nothing to do
    // A number that is not this registration's is ignored, and the promise stays held as being
    // sent.
    handler.sendEnded(promiseId, promiseSending + 1);  // another registration's number
    EXPECT_EQ(handler.expireCallbacks(), 1u);
    EXPECT_EQ(ended, (std::vector<std::string>{"request not sent within 0 ms"}));
    EXPECT_TRUE(handler.isPending(promiseId));
    // The matching number marks the request as sent out. The 0 ms time-out has already passed, so
    // the promise is due at once.
    handler.sendEnded(promiseId, promiseSending);
    EXPECT_LE(handler.nextExpiry(), FrameHandler::Clock::now());
    EXPECT_EQ(handler.expireCallbacks(), 1u);
    try {
        future.get();
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().description(), "no response within 0 ms");
    }
    // IsNotSent tells a not-sent error frame built by ErrorFrame from a time-out frame.
    EXPECT_TRUE(FrameHandler::IsNotSent(FrameHandler::ErrorFrame(1, notSent)));
    Error const timedOut =
        ZError::fillError(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT, "no response within 0 ms");
    EXPECT_FALSE(FrameHandler::IsNotSent(FrameHandler::ErrorFrame(1, timedOut)));
}

TEST(FrameHandlerFreeIds, AnAnsweredPromiseTakesItsExpiryAlong) {
    FrameHandler handler(600000);
    std::future<Frame> future;
    // An answer delivered within the 20 ms removes the promise's expiry entry as well. So
    // nextExpiry is max at once, and nothing expires after 40 ms.
    Frame answer = Response(handler.addPromise(20, future), 0, 0, "in time");
    handler.manageReceivedMessage(answer);
    EXPECT_EQ(handler.nextExpiry(), FrameHandler::Clock::time_point::max());
    std::this_thread::sleep_for(milliseconds(40));
    EXPECT_EQ(handler.expireCallbacks(), 0u);
    EXPECT_EQ(future.get().payload(), "in time");
}

TEST(FrameHandlerFreeIds, AFunctionThatGotNoIdEndsOnceOnTheExpiringSide) {
    FrameHandler handler(1000);
    std::vector<uint32_t> subCodes;
    // failUnregistered queues a function that holds no id to be run once by expireCallbacks with
    // the given Error. It is due at once, and it does not run in this call.
    handler.failUnregistered(
        [&](Frame const& frame) {
            subCodes.push_back(HeaderWords::SubErrorCode(frame.header().frame_info()));
        },
        ZError::fillError(ERROR_PROTOCOL_CLIENT, NO_MORE_STORAGE_SPACE, "full"));
    EXPECT_TRUE(subCodes.empty());
    EXPECT_EQ(handler.nextExpiry(), FrameHandler::Clock::time_point::min());
    EXPECT_EQ(handler.expireCallbacks(), 1u);
    EXPECT_EQ(handler.expireCallbacks(), 0u);
    EXPECT_EQ(subCodes, (std::vector<uint32_t>{NO_MORE_STORAGE_SPACE}));
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
