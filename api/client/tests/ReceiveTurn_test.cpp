/*
 * Tests ReceiveTurn, which decides which thread steps a transport's receive loop: a blocking
 * caller, the owner's poll, or a background thread, depending on what the transport reports.
 * QueueTransport keeps frames in memory. The test pushes serialized frames, and processReceive
 * waits for one or for an interrupt, counts the step and delivers the frames through the onMessage
 * callback on the stepping thread. The fixture routes that callback into a FrameHandler request
 * table and, for a completed slot, into turn->answered, and it records which thread received each
 * message id. Tests start callers on async threads, wait until one is inside a step, push answers,
 * then check results, step counts and receiving threads.
 */
#include "api/client/ReceiveTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/HeaderWords.h"

namespace Tamrix {
namespace Api {
namespace {

using Clock = ReceiveTurn::Clock;
using std::chrono::milliseconds;

// A transport in memory: the test queues frames, a receive step waits for one (or for an
// interrupt) and delivers what is queued on the stepping thread.
class QueueTransport : public ITransportClient {
public:
    // ownThread and handsOver are returned by receivesOnOwnThread and handOverReceiving; the mode
    // test maps false/false to kOwner, true/true to kBackground and true/false to
    // kTransportThread.
    QueueTransport(bool ownThread, bool handsOver) : ownThread(ownThread), handsOver(handsOver) {}

    bool connect(std::string, uint32_t) override { return true; }
    void disconnect() override {}
    void send(char const*, uint32_t) override {}
    void onMessage(std::function<void(char const*, uint32_t)> callback) override {
        deliver = std::move(callback);
    }
    uint8_t* getTxBuffer(uint32_t const&) override { return nullptr; }
    uint32_t getMaxTxBufferSize() override { return 0; }
    // Sets the port to 0 and returns that same 0 as the address.
    uint32_t getHostAddress(std::string&, uint32_t& port) override { return port = 0; }
    bool receivesOnOwnThread() const override { return ownThread; }
    bool handOverReceiving() override { return handsOver; }

    int32_t processReceive(long waitUs) override {
        std::deque<std::string> frames;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++steps;
            // Both counters rise before the wait, so waitForStep sees a thread inside a step even
            // while it is still waiting for frames.
            ++inStep;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::microseconds(waitUs),
                             [&] { return !queue.empty() || interrupted; });
            // Consumed here, so one interruptReceive ends only the step it reaches, not later
            // ones.
            interrupted = false;
            // Frames are taken under the lock but delivered after it is released, so push and the
            // counters are not blocked while the callback runs request-table and turn code.
            frames.swap(queue);
        }
        for (std::string const& frame : frames) deliver(frame.data(), frame.size());
        std::lock_guard<std::mutex> lock(mutex);
        // Drops only after delivery, so stepsInProgress reads zero only when no thread is inside a
        // step or its callbacks.
        --inStep;
        changed.notify_all();
        return 0;
    }
    // If no step is waiting, the flag stays set and the next step returns at once without waiting.
    void interruptReceive() override {
        std::lock_guard<std::mutex> lock(mutex);
        interrupted = true;
        changed.notify_all();
    }

    void push(Frame const& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(frame.SerializeAsString());
        changed.notify_all();
    }
    // Waits until a thread is inside a receive step.
    bool waitForStep() {
        std::unique_lock<std::mutex> lock(mutex);
        // Bounded at 10 seconds, so a test fails instead of hanging when no thread ever steps.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return inStep > 0; });
    }
    int stepsMade() {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    int stepsInProgress() {
        std::lock_guard<std::mutex> lock(mutex);
        return inStep;
    }

private:
    bool const ownThread;
    bool const handsOver;
    std::function<void(char const*, uint32_t)> deliver;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool interrupted = false;
    int steps = 0;
    int inStep = 0;
};

// Builds a response frame whose message_info carries the id that the request table matches against
// a slot or callback; the other ComposeFrameInfo fields are zero.
Frame Answer(uint32_t messageId) {
    Frame frame;
    frame.mutable_header()->set_frame_info(
        HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, 0, 0));
    frame.mutable_header()->set_message_info(messageId);
    return frame;
}

// A turn over a queue transport, dispatching as a router client does: answers go to the request
// table, and a completed caller is woken.
class ReceiveTurnTest : public ::testing::Test {
protected:
    // The transport is made before the turn because the turn holds a reference to it.
    // setOpen(true) comes last, because poll on a closed turn returns kNotRunning without
    // stepping.
    void make(bool ownThread, bool handsOver) {
        transport = std::make_unique<QueueTransport>(ownThread, handsOver);
        turn = std::make_unique<ReceiveTurn>(*transport, requests);
        transport->onMessage([this](char const* data, uint32_t length) {
            Frame frame;
            frame.ParseFromArray(data, static_cast<int>(length));
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Recorded before dispatch, so receiver() already has the thread by the time the
                // woken caller returns.
                receivedOn[frame.header().message_info()] = std::this_thread::get_id();
            }
            ResponseSlot* completed = nullptr;
            requests.manageReceivedMessage(frame, &completed);
            // manageReceivedMessage reports the slot an answer completed; answered on its done
            // flag wakes the caller blocked in await on that flag.
            if (completed != nullptr) turn->answered(completed->done);
        });
        turn->setOpen(true);
    }
    void TearDown() override {
        // Stops the turn while the transport and request table it uses are still alive.
        if (turn) turn->stop();
    }

    std::thread::id receiver(uint32_t messageId) {
        std::lock_guard<std::mutex> lock(mutex);
        return receivedOn[messageId];
    }
    // A blocking caller on a thread of its own: its result and the thread.
    std::future<bool> awaitAside(ResponseSlot& slot, std::thread::id& thread,
                                 milliseconds limit = std::chrono::seconds(10)) {
        // Slot and thread are captured by reference, so they must outlive the future. The thread
        // id is written before await, and reading the future's result orders that write before the
        // test reads it.
        return std::async(std::launch::async, [this, &slot, &thread, limit] {
            thread = std::this_thread::get_id();
            return turn->await(slot.done, Clock::now() + limit);
        });
    }

    // A blocking caller on a thread of its own.
    struct Caller {
        ResponseSlot slot;
        uint32_t id = 0;
        std::thread::id thread;
        std::future<bool> done;  // what its await returned
    };
    // Registers the caller's request and starts it; returns once it receives (holds the turn).
    void startReceiving(Caller& caller) {
        caller.id = requests.addSlot(&caller.slot);
        caller.done = awaitAside(caller.slot, caller.thread);
        // Uses ASSERT inside a helper, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE to
        // stop on failure.
        ASSERT_TRUE(transport->waitForStep());
    }

    FrameHandler requests{600000};
    std::unique_ptr<QueueTransport> transport;
    std::unique_ptr<ReceiveTurn> turn;
    std::mutex mutex;
    std::map<uint32_t, std::thread::id> receivedOn;
};

TEST_F(ReceiveTurnTest, TheModeFollowsTheTransport) {
    struct Case {
        bool ownThread;
        bool handsOver;
        ReceiveTurn::Mode mode;
    };
    for (Case const& c : {Case{false, false, ReceiveTurn::Mode::kOwner},
                          Case{true, true, ReceiveTurn::Mode::kBackground},
                          Case{true, false, ReceiveTurn::Mode::kTransportThread}}) {
        make(c.ownThread, c.handsOver);
        EXPECT_EQ(turn->mode(), c.mode);
        // The turn is destroyed before the next make replaces the transport it refers to.
        turn.reset();
    }
}

// Owner mode: the first caller holds the turn, so it delivers the second caller's answer. After
// the third caller returns, the waiting fourth one takes the turn and receives its own answer.
TEST_F(ReceiveTurnTest, CallersReceiveInTurnAndTheTurnPassesOn) {
    make(false, false);  // no background thread: only callers receive
    ResponseSlot first, second;
    uint32_t const firstId = requests.addSlot(&first);
    uint32_t const secondId = requests.addSlot(&second);
    std::thread::id firstThread, secondThread;
    auto firstDone = awaitAside(first, firstThread);
    ASSERT_TRUE(transport->waitForStep());  // the first caller holds the turn
    auto secondDone = awaitAside(second, secondThread);
    // The holder delivers another caller's answer, and that caller returns.
    std::this_thread::sleep_for(milliseconds(20));
    transport->push(Answer(secondId));
    EXPECT_TRUE(secondDone.get());
    EXPECT_EQ(receiver(secondId), firstThread);
    transport->push(Answer(firstId));
    EXPECT_TRUE(firstDone.get());
    EXPECT_EQ(receiver(firstId), firstThread);

    // The turn passes to a caller that waited while another one received.
    ResponseSlot third, fourth;
    uint32_t const thirdId = requests.addSlot(&third);
    uint32_t const fourthId = requests.addSlot(&fourth);
    std::thread::id thirdThread, fourthThread;
    auto thirdDone = awaitAside(third, thirdThread);
    ASSERT_TRUE(transport->waitForStep());
    auto fourthDone = awaitAside(fourth, fourthThread);
    std::this_thread::sleep_for(milliseconds(20));  // the fourth caller waits for its turn
    transport->push(Answer(thirdId));
    EXPECT_TRUE(thirdDone.get());
    transport->push(Answer(fourthId));
    EXPECT_TRUE(fourthDone.get());
    EXPECT_EQ(receiver(fourthId), fourthThread);
}

// Owner mode with no answer pushed: await returns false, and not before its deadline.
TEST_F(ReceiveTurnTest, ACallerWithoutAnswerReturnsAtItsDeadline) {
    make(false, false);
    ResponseSlot slot;
    requests.addSlot(&slot);
    auto const start = Clock::now();
    EXPECT_FALSE(turn->await(slot.done, start + milliseconds(50)));
    EXPECT_GE(Clock::now() - start, milliseconds(50));
}

TEST_F(ReceiveTurnTest, TheOwnersPollStepsOnlyWhileNobodyElseReceives) {
    make(false, false);
    // With nobody receiving, poll(0) makes exactly one step and returns 0.
    EXPECT_EQ(turn->poll(0), 0);
    EXPECT_EQ(transport->stepsMade(), 1);
    Caller caller;
    ASSERT_NO_FATAL_FAILURE(startReceiving(caller));
    int const steps = transport->stepsMade();
    auto const start = Clock::now();
    // The caller holds the turn, so poll returns 0 without stepping: stepsMade is unchanged
    // afterwards.
    EXPECT_EQ(turn->poll(50000), 0);  // waits for the turn, which does not come in time
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(transport->stepsMade(), steps);
    transport->push(Answer(caller.id));
    EXPECT_TRUE(caller.done.get());
    // A closed connection is not touched.
    turn->setOpen(false);
    EXPECT_EQ(turn->poll(0), ITransportClient::kNotRunning);
    EXPECT_EQ(transport->stepsMade(), steps);
}

// The owner's poll blocks, without stepping, while a caller holds the turn. Once the caller gets
// its answer and returns, poll takes the turn, runs the owner's callback on its own thread and
// returns long before its limit.
TEST_F(ReceiveTurnTest, TheOwnersPollWaitsForTheTurnAndThenReceives) {
    make(false, false);
    Caller caller;
    ASSERT_NO_FATAL_FAILURE(startReceiving(caller));
    int const steps = transport->stepsMade();
    std::promise<std::thread::id> ranOn;
    uint32_t const ownerId = requests.addCallback(
        [&](Frame const&) { ranOn.set_value(std::this_thread::get_id()); }, 600000);
    std::thread::id owner;
    auto const start = Clock::now();
    auto polled = std::async(std::launch::async, [&] {
        owner = std::this_thread::get_id();
        return turn->poll(10000000);
    });
    // The owner waits: it neither returns nor steps while the caller receives.
    EXPECT_EQ(polled.wait_for(milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(transport->stepsMade(), steps);
    transport->push(Answer(caller.id));
    EXPECT_TRUE(caller.done.get());
    transport->push(Answer(ownerId));  // received by the owner, which now holds the turn
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(polled.get(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(9));
    auto ran = ranOn.get_future();
    // The callback already ran within the step, so the promise is ready the moment poll has
    // returned.
    ASSERT_EQ(ran.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(ran.get(), owner);
}

// Background mode: with no caller at all, a frame is still delivered, on a thread other than the
// test's.
TEST_F(ReceiveTurnTest, TheBackgroundThreadReceivesWhenNoCallerDoes) {
    make(true, true);
    std::promise<std::thread::id> ranOn;
    uint32_t const id = requests.addCallback(
        [&](Frame const&) { ranOn.set_value(std::this_thread::get_id()); }, 600000);
    transport->push(Answer(id));
    auto ran = ranOn.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

// In both modes where the transport has its own thread, a callback registered with 30 and a
// matching expectBy deadline ends with a METHOD_TIMEOUT frame, although no caller waits and no
// frame is pushed.
TEST_F(ReceiveTurnTest, TimeOutsEndWithoutAnyCaller) {
    for (bool handsOver : {true, false}) {
        make(true, handsOver);
        std::promise<uint32_t> ended;
        auto const start = Clock::now();
        requests.addCallback(
            [&](Frame const& frame) {
                ended.set_value(HeaderWords::SubErrorCode(frame.header().frame_info()));
            },
            30);
        turn->expectBy(start + milliseconds(30));
        auto subCode = ended.get_future();
        ASSERT_EQ(subCode.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(subCode.get(), METHOD_TIMEOUT);
        EXPECT_GE(Clock::now() - start, milliseconds(29));  // registered in whole milliseconds
        turn.reset();
    }
}

TEST_F(ReceiveTurnTest, PauseKeepsEveryOtherThreadOffTheTransportUntilResume) {
    make(false, false);
    Caller caller;
    ASSERT_NO_FATAL_FAILURE(startReceiving(caller));
    // The pause interrupts the caller's step, and stepsInProgress is zero once pause returns, so
    // pause waits for the holder to leave the transport.
    turn->pause(ReceiveTurn::Clock::time_point::max());
    EXPECT_EQ(transport->stepsInProgress(), 0);
    int const steps = transport->stepsMade();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(transport->stepsMade(), steps);
    // poll still returns 0 during the pause.
    EXPECT_EQ(turn->poll(0), 0);
    turn->resume();
    // After resume the same caller steps again and receives its answer on its own thread.
    ASSERT_TRUE(transport->waitForStep());  // the caller receives again
    transport->push(Answer(caller.id));
    EXPECT_TRUE(caller.done.get());
    EXPECT_EQ(receiver(caller.id), caller.thread);
}

// Two reconnections at once: the first one ending must not let the background thread receive
// while the second still holds receiving off.
TEST_F(ReceiveTurnTest, PausesNestAndReceivingRestartsAfterTheLastResume) {
    make(true, true);
    ASSERT_TRUE(transport->waitForStep());  // the background thread receives
    turn->pause(ReceiveTurn::Clock::time_point::max());
    // The second pause comes from another thread; get() waits until it has been registered.
    std::async(std::launch::async, [&] {
        turn->pause(ReceiveTurn::Clock::time_point::max());
    }).get();
    turn->resume();
    int const steps = transport->stepsMade();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(transport->stepsInProgress(), 0);
    // After only one of the two resumes, no step starts within 50 ms.
    EXPECT_EQ(transport->stepsMade(), steps);
    turn->resume();
    ASSERT_TRUE(transport->waitForStep());
}

TEST_F(ReceiveTurnTest, WakeAllLetsCallersSeeAnswersSetElsewhere) {
    // The request is abandoned elsewhere, with no frame; wakeAll makes the waiting caller recheck
    // its done flag and return. Zero steps shows callers never step the transport in this mode.
    make(true, false);  // the transport's own thread receives: callers only wait
    ResponseSlot slot;
    requests.addSlot(&slot);
    std::thread::id callerThread;
    auto done = awaitAside(slot, callerThread, std::chrono::seconds(60));
    std::this_thread::sleep_for(milliseconds(20));
    auto const start = Clock::now();
    requests.abandonAll(Error());
    turn->wakeAll();
    EXPECT_TRUE(done.get());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(transport->stepsMade(), 0);
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
