/* Finite-state machines of fsmcore, described by caller-owned tables (exported by libfsmcore).
 *
 * A machine stands in one state. Each reaction says: when its condition event is current and the
 * machine stands in the start state of its transition, take the transition and produce the fired
 * events. fsm_step_nbx takes at most one transition per call: the first matching reaction in
 * table order wins, and its events are seen from the next cycle on (see event_loop.h). Once the
 * machine reaches its end state, steps do nothing.
 *
 * The step writes only currentStateIndex (and the event buffer); it allocates nothing. Several
 * machines may share one event_data, stepped on one thread. Broken tables (missing, fewer than
 * two states, no transition, an index outside its table, a firing reaction without its event
 * list) stop the program through an assertion, on in every build type. An index is checked where
 * the step reads it: a reaction whose event never occurs is never checked.
 */
#ifndef FSMCORE_FSM_H
#define FSMCORE_FSM_H

#include <stdint.h>

#include <fsmcore/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One edge of the state graph; it may start and end in the same state. */
typedef struct fsm_transition {
    uint32_t startStateIndex;
    uint32_t endStateIndex;
} fsm_transition;

/* One rule of a machine. */
typedef struct fsm_reaction {
    uint32_t conditionEventIndex; /* event that must be current */
    uint32_t transitionIndex;     /* into the machine's transitions */
    uint32_t numFiredEvents;
    const uint32_t* firedEventIndices; /* [numFiredEvents]; may be null when there are none */
} fsm_reaction;

/* One state of the caller's state table; the step only requires the table to be present. */
typedef struct fsm_state {
    const char* name;
} fsm_state;

typedef struct fsm_nbx {
    uint32_t numReactions;
    uint32_t numTransitions; /* at least 1 */
    uint32_t numStates;      /* at least 2 */
    const fsm_state* states; /* [numStates] */
    uint32_t startStateIndex;
    uint32_t endStateIndex;     /* once reached, steps do nothing */
    uint32_t currentStateIndex; /* the caller sets it to startStateIndex */
    event_data* eventData;
    const fsm_reaction* reactions;     /* [numReactions], in priority order */
    const fsm_transition* transitions; /* [numTransitions] */
} fsm_nbx;

/* One step of the machine: takes the first reaction whose event is current and whose transition
 * starts in the current state, if any. */
void fsm_step_nbx(fsm_nbx* fsm);

#ifdef __cplusplus
}
#endif

#endif
