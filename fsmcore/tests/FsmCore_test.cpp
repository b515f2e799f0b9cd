// fsmcore: the event double buffer, the FSM step, their assertions and the library's exports.
#include <fsmcore/fsm.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zaos/tests/AssertionMessage.h"
#include "zaos/tests/RunProgram.h"

namespace {

// Valid event indices are 0 to 5; the index kEvents itself is the out-of-range value used by the
// death tests.
constexpr uint32_t kEvents = 6;

// An event buffer of kEvents flags, all false.
struct Events {
    bool current[kEvents] = {};
    bool future[kEvents] = {};
    // The fields are, in order, the count, the current array and the future array. The two
    // pointers aim at this object's own arrays, so a copied Events would still read and write the
    // original's flags.
    event_data data{kEvents, current, future};

    // This reads the current array only, and the tests show that reading leaves the flag set.
    bool Current(uint32_t e) { return consume_event(&data, e); }
    // This swaps which array is current and clears the new future one, so events produced in one
    // cycle become visible in the next.
    void EndCycle() { reconfig_event_buffers(&data); }
};

// States A, B, C and End (the end state); the machine starts in A.
enum : uint32_t { A, B, C, End };

// The fsm_nbx field points into this object's vectors and states array. The vectors must not grow
// after construction, and a copied Machine would keep pointing at the original's storage.
struct Machine {
    std::vector<fsm_transition> transitions;
    std::vector<fsm_reaction> reactions;
    // The positions match the enum, so index End (3) names "End".
    fsm_state states[4] = {{"A"}, {"B"}, {"C"}, {"End"}};
    fsm_nbx fsm{};

    // Each transition is {start state, end state}. Each reaction is {condition event, transition
    // index, count of fired events, fired-event array}, and that count must match the array's
    // length.
    Machine(event_data* events, std::vector<fsm_transition> t, std::vector<fsm_reaction> r)
        : transitions(std::move(t)), reactions(std::move(r)) {
        // The counts come from the vectors' sizes, and any test that shrinks these counts or edits
        // an entry does so after construction.
        fsm.numReactions = static_cast<uint32_t>(reactions.size());
        fsm.numTransitions = static_cast<uint32_t>(transitions.size());
        fsm.numStates = 4;
        fsm.states = states;
        fsm.startStateIndex = A;
        fsm.endStateIndex = End;
        fsm.currentStateIndex = A;
        fsm.eventData = events;
        fsm.reactions = reactions.data();
        fsm.transitions = transitions.data();
    }
    void Step() { fsm_step_nbx(&fsm); }
    uint32_t State() const { return fsm.currentStateIndex; }
};

// These are the fired-event arrays that reactions point at, with lengths 1 and 2.
uint32_t const kFire3[] = {3};
uint32_t const kFire4And5[] = {4, 5};

// The test produces an event in one cycle, then checks that it is readable for exactly the next
// cycle and then cleared.
TEST(EventBuffer, AnEventIsCurrentForExactlyTheCycleAfterItWasProduced) {
    Events ev;
    produce_event(&ev.data, 2);
    produce_event(&ev.data, 2);  // twice is once
    EXPECT_FALSE(ev.Current(2)) << "not before the cycle ends";
    ev.EndCycle();
    EXPECT_TRUE(ev.Current(2));
    EXPECT_TRUE(ev.Current(2)) << "reading does not clear it";
    for (uint32_t e : {0u, 1u, 3u, 4u, 5u}) EXPECT_FALSE(ev.Current(e)) << "event " << e;
    ev.EndCycle();
    EXPECT_FALSE(ev.Current(2)) << "gone one cycle later";
}

// After the first EndCycle the buffer reads ev.future, which holds 0 and 5. Event 1 is written
// into ev.current, and the second swap makes that array current again.
TEST(EventBuffer, EndOfCycleSwapsTheArraysAndClearsTheNewFuture) {
    Events ev;
    produce_event(&ev.data, 0);
    produce_event(&ev.data, kEvents - 1);
    ev.EndCycle();
    EXPECT_EQ(ev.data.currentEvents, ev.future);
    EXPECT_EQ(ev.data.futureEvents, ev.current);
    produce_event(&ev.data, 1);  // during the cycle in which 0 and 5 are current
    ev.EndCycle();
    EXPECT_EQ(ev.data.currentEvents, ev.current);
    EXPECT_FALSE(ev.Current(0));
    EXPECT_TRUE(ev.Current(1));
    EXPECT_FALSE(ev.Current(kEvents - 1));
    for (bool flag : ev.future) EXPECT_FALSE(flag);
}

TEST(FsmStep, TakesTheMatchingTransitionAndFiresItsEventsForTheNextCycle) {
    Events ev;
    Machine m(&ev.data, {{A, B}}, {{0, 0, 2, kFire4And5}});
    produce_event(&ev.data, 0);
    // Event 0 is still only in the future array, so this step sees no current event.
    m.Step();
    EXPECT_EQ(m.State(), A) << "the event is not current yet";
    ev.EndCycle();
    m.Step();
    EXPECT_EQ(m.State(), B);
    EXPECT_FALSE(ev.Current(4)) << "fired events wait for the next cycle";
    ev.EndCycle();
    EXPECT_TRUE(ev.Current(4));
    EXPECT_TRUE(ev.Current(5));
}

// Trace: event 0 is current in state A. Reaction 0 uses transition {C, End}, which does not start
// at A, so it is passed over. Reaction 1 takes A to B and fires event 3. Reaction 2 never fires,
// so events 4 and 5 stay unset. Reaction 3 would take B on to C, but the step has already taken
// its one transition.
TEST(FsmStep, FirstMatchingReactionInTableOrderWinsAndOnlyOneTransitionPerStep) {
    Events ev;
    // Reaction 0's transition starts elsewhere (C) and is skipped although its event is current;
    // reactions 1 and 2 match on the same event and state, only 1 fires; reaction 3 would go on
    // from B, but a step takes one transition at most.
    Machine m(&ev.data, {{C, End}, {A, B}, {A, C}, {B, C}},
              {{0, 0, 0, nullptr}, {0, 1, 1, kFire3}, {0, 2, 2, kFire4And5}, {0, 3, 0, nullptr}});
    produce_event(&ev.data, 0);
    ev.EndCycle();
    m.Step();
    EXPECT_EQ(m.State(), B);
    ev.EndCycle();
    EXPECT_TRUE(ev.Current(3));
    EXPECT_FALSE(ev.Current(4));
    EXPECT_FALSE(ev.Current(5));
}

TEST(FsmStep, WithoutAMatchingReactionTheStateStays) {
    Events ev;
    Machine m(&ev.data, {{A, B}}, {{1, 0, 0, nullptr}});
    produce_event(&ev.data, 0);
    ev.EndCycle();
    m.Step();
    EXPECT_EQ(m.State(), A);
}

TEST(FsmStep, SelfTransitionFiresItsEventsAndKeepsTheState) {
    Events ev;
    Machine m(&ev.data, {{A, A}}, {{0, 0, 1, kFire3}});
    produce_event(&ev.data, 0);
    ev.EndCycle();
    m.Step();
    EXPECT_EQ(m.State(), A);
    ev.EndCycle();
    EXPECT_TRUE(ev.Current(3));
}

// Reaction 1 (event 1) moves the machine from A to End. After that, every event is produced,
// including event 0, whose reaction uses transition {End, A}, yet the machine neither leaves End
// nor fires event 3.
TEST(FsmStep, TheEndStateIgnoresEveryEvent) {
    Events ev;
    Machine m(&ev.data, {{End, A}, {A, End}}, {{0, 0, 1, kFire3}, {1, 1, 0, nullptr}});
    produce_event(&ev.data, 1);
    ev.EndCycle();
    m.Step();
    ASSERT_EQ(m.State(), End);
    for (uint32_t e = 0; e < kEvents; ++e) produce_event(&ev.data, e);
    ev.EndCycle();
    m.Step();
    EXPECT_EQ(m.State(), End);
    ev.EndCycle();
    EXPECT_FALSE(ev.Current(3)) << "nothing fired";
}

// Both machines share one buffer. The first fires event 3 into the future array, so the second
// machine reacts to it only after the next EndCycle.
TEST(FsmStep, MachinesSharingABufferTriggerEachOtherInTheNextCycle) {
    Events ev;
    Machine first(&ev.data, {{A, B}}, {{0, 0, 1, kFire3}});
    Machine second(&ev.data, {{A, C}}, {{3, 0, 0, nullptr}});
    produce_event(&ev.data, 0);
    ev.EndCycle();
    // The second machine steps after the first in the same cycle, but sees event 3 only later.
    first.Step();
    second.Step();
    EXPECT_EQ(first.State(), B);
    EXPECT_EQ(second.State(), A);
    ev.EndCycle();
    second.Step();
    EXPECT_EQ(second.State(), C);
}

// Each case breaks one precondition of a valid machine; the program stops naming it.
struct BrokenMachine {
    char const* text;
    std::function<void(Machine&)> breakIt;
};

// Each case breaks one precondition on an otherwise valid machine. The death message must name the
// fsm.c file, fsm_step_nbx and the broken condition's text.
TEST(FsmStepDeathTest, BrokenTablesStopTheProgramNamingTheCondition) {
    BrokenMachine const cases[] = {
        {"fsm->eventData", [](Machine& m) { m.fsm.eventData = nullptr; }},
        {"fsm->states", [](Machine& m) { m.fsm.states = nullptr; }},
        {"fsm->reactions", [](Machine& m) { m.fsm.reactions = nullptr; }},
        {"fsm->transitions", [](Machine& m) { m.fsm.transitions = nullptr; }},
        {"fsm->numStates > 1", [](Machine& m) { m.fsm.numStates = 1; }},
        {"fsm->numTransitions > 0", [](Machine& m) { m.fsm.numTransitions = 0; }},
        {"fsm->startStateIndex >= 0 && fsm->startStateIndex < fsm->numStates",
         [](Machine& m) { m.fsm.startStateIndex = 4; }},
        {"fsm->endStateIndex >= 0 && fsm->endStateIndex < fsm->numStates",
         [](Machine& m) { m.fsm.endStateIndex = 4; }},
        {"fsm->currentStateIndex >= 0 && fsm->currentStateIndex < fsm->numStates",
         [](Machine& m) { m.fsm.currentStateIndex = 0xFFFFFFFFu; }},
        {"transIndex < fsm->numTransitions",
         [](Machine& m) { m.reactions[0].transitionIndex = 1; }},
        // Checked where the transition is read, before the machine could enter the state.
        {"transition->startStateIndex < fsm->numStates",
         [](Machine& m) { m.transitions[0].startStateIndex = 4; }},
        {"transition->endStateIndex < fsm->numStates",
         [](Machine& m) { m.transitions[0].endStateIndex = 7; }},
        {"fsm->reactions[i].firedEventIndices",
         [](Machine& m) { m.reactions[0].firedEventIndices = nullptr; }},
    };
    // A fresh buffer and machine per case keep each break separate. Event 0 is made current so the
    // step reaches the reaction and transition checks.
    for (auto const& c : cases) {
        Events ev;
        Machine m(&ev.data, {{A, B}}, {{0, 0, 1, kFire3}});
        produce_event(&ev.data, 0);
        ev.EndCycle();
        c.breakIt(m);
        // EXPECT_DEATH runs the step in a child process, so the parent's objects remain usable for
        // the next case.
        EXPECT_DEATH(m.Step(), AssertionMessage("fsm.c", "fsm_step_nbx", c.text)) << c.text;
    }
}

// The first machine dies on reading its condition, so it needs no current event. The second needs
// event 0 to be current, so that its reaction matches and reaches the produce_event call for index
// kEvents.
TEST(FsmStepDeathTest, EventsOutsideTheBufferStopInTheBuffer) {
    // A condition event is read and a fired event produced through the buffer, which checks them.
    uint32_t const kOutOfRange[] = {kEvents};
    Events ev;
    Machine condition(&ev.data, {{A, B}}, {{kEvents, 0, 0, nullptr}});
    EXPECT_DEATH(condition.Step(), AssertionMessage("event_loop.c", "consume_event",
                                                    "eventIndex < eventData->numEvents"));
    Machine fired(&ev.data, {{A, B}}, {{0, 0, 1, kOutOfRange}});
    produce_event(&ev.data, 0);
    ev.EndCycle();
    EXPECT_DEATH(fired.Step(), AssertionMessage("event_loop.c", "produce_event",
                                                "eventIndex < eventData->numEvents"));
}

TEST(EventBufferDeathTest, MissingArraysAndIndicesOutOfRangeStop) {
    Events ev;
    // These share ev's arrays but lack one pointer each, so each call trips only the check for
    // that missing pointer.
    event_data noFuture{kEvents, ev.current, nullptr};
    event_data noCurrent{kEvents, nullptr, ev.future};
    EXPECT_DEATH(produce_event(&noFuture, 0),
                 AssertionMessage("event_loop.c", "produce_event", "eventData->futureEvents"));
    EXPECT_DEATH(
        produce_event(&ev.data, kEvents),
        AssertionMessage("event_loop.c", "produce_event", "eventIndex < eventData->numEvents"));
    EXPECT_DEATH(consume_event(&noCurrent, 0),
                 AssertionMessage("event_loop.c", "consume_event", "eventData->currentEvents"));
    EXPECT_DEATH(
        consume_event(&ev.data, kEvents),
        AssertionMessage("event_loop.c", "consume_event", "eventIndex < eventData->numEvents"));
    EXPECT_DEATH(
        reconfig_event_buffers(&noFuture),
        AssertionMessage("event_loop.c", "reconfig_event_buffers", "eventData->futureEvents"));
    EXPECT_DEATH(
        reconfig_event_buffers(&noCurrent),
        AssertionMessage("event_loop.c", "reconfig_event_buffers", "eventData->currentEvents"));
}

TEST(FsmCoreLibrary, ExportsExactlyItsFourFunctions) {
    // The vectors are compared element by element, so the expected names must appear in the same
    // order as the returned list.
    EXPECT_EQ(DefinedDynamicSymbols(NM_PATH, FSMCORE_LIBRARY),
              (std::vector<std::string>{"consume_event", "fsm_step_nbx", "produce_event",
                                        "reconfig_event_buffers"}));
}

}  // namespace
