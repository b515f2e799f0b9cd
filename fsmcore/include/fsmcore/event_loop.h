/* Event double buffer of fsmcore (exported by libfsmcore).
 *
 * Events are boolean flags numbered 0..numEvents-1 in two caller-owned arrays. What is produced
 * during a cycle goes to the future array; reconfig_event_buffers ends the cycle by swapping the
 * arrays (the produced events become current) and clearing the new future array. So an event
 * produced in cycle k is current during the whole of cycle k+1, for every consumer, and is gone
 * after the reconfig_event_buffers that ends cycle k+1.
 *
 * Nothing is allocated and no state is kept outside the record. Single-threaded: the loop that
 * owns the buffer calls everything. A missing array or an event index out of range stops the
 * program through an assertion (on in every build type).
 */
#ifndef FSMCORE_EVENT_LOOP_H
#define FSMCORE_EVENT_LOOP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct event_data {
    uint32_t numEvents;
    bool* currentEvents; /* [numEvents], visible in this cycle; starts all false */
    bool* futureEvents;  /* [numEvents], produced in this cycle; starts all false */
} event_data;

/* Marks event eventIndex in the future buffer; producing it twice in a cycle is producing it once.
 */
void produce_event(event_data* eventData, uint32_t eventIndex);

/* Whether event eventIndex is current. Reading does not clear it. */
bool consume_event(const event_data* eventData, uint32_t eventIndex);

/* Ends the cycle: future events become current, the new future buffer is cleared. */
void reconfig_event_buffers(event_data* eventData);

#ifdef __cplusplus
}
#endif

#endif
