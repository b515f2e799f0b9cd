/*
 * Producers write only the future array and consumers read only the current one. The swap
 * exchanges the two pointers, so no flag is copied and both arrays stay the caller's.
 */
#include <fsmcore/event_loop.h>

#include <string.h>

#include "fsmcore/src/nbx/fsm_assert.h"

__attribute__((visibility("default"))) void produce_event(event_data* eventData,
                                                          uint32_t eventIndex) {
    FSM_ASSERT(eventData);
    FSM_ASSERT(eventData->futureEvents);
    FSM_ASSERT(eventIndex < eventData->numEvents);
    eventData->futureEvents[eventIndex] = true;
}

__attribute__((visibility("default"))) bool consume_event(const event_data* eventData,
                                                          uint32_t eventIndex) {
    FSM_ASSERT(eventData);
    FSM_ASSERT(eventData->currentEvents);
    FSM_ASSERT(eventIndex < eventData->numEvents);
    return eventData->currentEvents[eventIndex];
}

__attribute__((visibility("default"))) void reconfig_event_buffers(event_data* eventData) {
    FSM_ASSERT(eventData);
    FSM_ASSERT(eventData->futureEvents);
    FSM_ASSERT(eventData->currentEvents);
    bool* produced = eventData->futureEvents;
    eventData->futureEvents = eventData->currentEvents;
    eventData->currentEvents = produced;
    /* The array cleared here is the one that was current until now. Clearing it before the swap
       would wipe the events just produced. */
    memset(eventData->futureEvents, 0, eventData->numEvents * sizeof *eventData->futureEvents);
}
