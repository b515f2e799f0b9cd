/*
 * The step validates the machine's tables, then scans the reactions in order. It reads conditions
 * through consume_event and writes fired events through produce_event, so it changes nothing but
 * currentStateIndex and the future buffer.
 */
#include <fsmcore/fsm.h>

#include "fsmcore/src/nbx/fsm_assert.h"

__attribute__((visibility("default"))) void fsm_step_nbx(fsm_nbx* fsm) {
    FSM_ASSERT(fsm);
    FSM_ASSERT(fsm->eventData);
    FSM_ASSERT(fsm->states);
    FSM_ASSERT(fsm->reactions);
    FSM_ASSERT(fsm->transitions);
    FSM_ASSERT(fsm->numStates > 1);
    FSM_ASSERT(fsm->numTransitions > 0);
    /* The indices are unsigned: the lower bounds of the texts hold by type. */
    FSM_ASSERT_TEXT(fsm->startStateIndex < fsm->numStates,
                    "fsm->startStateIndex >= 0 && fsm->startStateIndex < fsm->numStates");
    FSM_ASSERT_TEXT(fsm->endStateIndex < fsm->numStates,
                    "fsm->endStateIndex >= 0 && fsm->endStateIndex < fsm->numStates");
    FSM_ASSERT_TEXT(fsm->currentStateIndex < fsm->numStates,
                    "fsm->currentStateIndex >= 0 && fsm->currentStateIndex < fsm->numStates");

    /* At the end state the step returns before it reads any reaction, so no event or table index
       is checked there. */
    if (fsm->currentStateIndex == fsm->endStateIndex) return;

    for (uint32_t i = 0; i < fsm->numReactions; i++) {
        const fsm_reaction* reaction = &fsm->reactions[i];
        if (!consume_event(fsm->eventData, reaction->conditionEventIndex)) continue;

        uint32_t transIndex = reaction->transitionIndex;
        FSM_ASSERT(transIndex < fsm->numTransitions);
        const fsm_transition* transition = &fsm->transitions[transIndex];
        FSM_ASSERT(transition->startStateIndex < fsm->numStates);
        /* A reaction whose event is current but whose transition starts elsewhere is skipped, and
           the scan goes on. In the traffic example, while in Green, EV_GLOBAL_TIMEOUT skips
           transitions 1 and 4 until the third reaction matches transition 7. */
        if (transition->startStateIndex != fsm->currentStateIndex) continue;
        /* Checked before it is taken: the machine never stands outside its state table. */
        FSM_ASSERT(transition->endStateIndex < fsm->numStates);

        fsm->currentStateIndex = transition->endStateIndex;
        if (reaction->numFiredEvents == 0) return;
        FSM_ASSERT(fsm->reactions[i].firedEventIndices);
        for (uint32_t k = 0; k < reaction->numFiredEvents; k++) {
            produce_event(fsm->eventData, reaction->firedEventIndices[k]);
        }
        return;
    }
}
