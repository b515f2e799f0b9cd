/* Traffic lights on fsmcore: one machine cycles red, red and yellow, green, green and yellow,
 * switching every SINGLE_LIGHT_TIMEOUT_SECS of processor time, and ends after GLOBAL_TIMEOUT_SECS.
 *
 * Each cycle of the busy loop produces the external events, runs the behaviour of the current
 * state, steps the machine and ends the cycle with the buffer swap. Events produced in a cycle
 * are seen in the next one: a switch is printed one cycle after it happened.
 *
 * Both time-outs may be set at build time (-DSINGLE_LIGHT_TIMEOUT_SECS=...), for a quick run.
 */
#include <stdbool.h>
#include <stdio.h>
#include <time.h>

#include <fsmcore/fsm.h>

#ifndef SINGLE_LIGHT_TIMEOUT_SECS
#define SINGLE_LIGHT_TIMEOUT_SECS 0.6
#endif
#ifndef GLOBAL_TIMEOUT_SECS
#define GLOBAL_TIMEOUT_SECS 15.0
#endif

enum {
    EV_TICK,           /* every cycle: leaves Start, keeps a light where it is */
    EV_LIGHTS_CHANGED, /* fired by a light change: print the lights in the next cycle */
    EV_LIGHT_TIMEOUT,  /* switch to the next light */
    EV_GLOBAL_TIMEOUT, /* end the run */
    NUM_EVENTS
};

enum { ST_START, ST_RED, ST_YELLOW_FROM_RED, ST_GREEN, ST_YELLOW_FROM_GREEN, ST_EXIT, NUM_STATES };

typedef struct lights {
    bool red;
    bool yellow;
    bool green;
} lights;

static void set_lights(lights* l, bool red, bool yellow, bool green) {
    l->red = red;
    l->yellow = yellow;
    l->green = green;
}

static void red_behavior(lights* l) {
    set_lights(l, true, false, false);
}
static void red_yel_behavior(lights* l) {
    set_lights(l, true, true, false);
}
static void green_behavior(lights* l) {
    set_lights(l, false, false, true);
}
static void green_yel_behavior(lights* l) {
    set_lights(l, false, true, true);
}

static const char* lamp(bool on) {
    return on ? "x" : " ";
}

static void generic_behavior(const lights* l) {
    printf("lights: r=[%s] y=[%s] g=[%s]\n", lamp(l->red), lamp(l->yellow), lamp(l->green));
}

static void fsm_behavior(const fsm_nbx* fsm, lights* l) {
    switch (fsm->currentStateIndex) {
        case ST_START:
        case ST_EXIT:
            break;
        case ST_RED:
            red_behavior(l);
            break;
        case ST_YELLOW_FROM_RED:
            red_yel_behavior(l);
            break;
        case ST_GREEN:
            green_behavior(l);
            break;
        case ST_YELLOW_FROM_GREEN:
            green_yel_behavior(l);
            break;
        default:
            printf("Unrecognized current state: %d\n", (int)fsm->currentStateIndex);
            break;
    }
    if (consume_event(fsm->eventData, EV_LIGHTS_CHANGED)) generic_behavior(l);
}

/* Processor time between two clock() readings, in seconds. */
static double seconds_between(clock_t from, clock_t to) {
    return (double)(to - from) / CLOCKS_PER_SEC;
}

int main(void) {
    bool current[NUM_EVENTS] = {false};
    bool future[NUM_EVENTS] = {false};
    event_data events = {.numEvents = NUM_EVENTS, .currentEvents = current, .futureEvents = future};

    const fsm_state states[NUM_STATES] = {
        {"Start"}, {"Red"}, {"Yellow From Red"}, {"Green"}, {"Yellow From Green"}, {"Exit"},
    };
    const fsm_transition transitions[] = {
        {ST_START, ST_RED},                           /* 0 */
        {ST_RED, ST_EXIT},                            /* 1 */
        {ST_RED, ST_RED},                             /* 2 */
        {ST_RED, ST_YELLOW_FROM_RED},                 /* 3 */
        {ST_YELLOW_FROM_RED, ST_EXIT},                /* 4 */
        {ST_YELLOW_FROM_RED, ST_YELLOW_FROM_RED},     /* 5 */
        {ST_YELLOW_FROM_RED, ST_GREEN},               /* 6 */
        {ST_GREEN, ST_EXIT},                          /* 7 */
        {ST_GREEN, ST_GREEN},                         /* 8 */
        {ST_GREEN, ST_YELLOW_FROM_GREEN},             /* 9 */
        {ST_YELLOW_FROM_GREEN, ST_EXIT},              /* 10 */
        {ST_YELLOW_FROM_GREEN, ST_YELLOW_FROM_GREEN}, /* 11 */
        {ST_YELLOW_FROM_GREEN, ST_RED},               /* 12 */
    };
    static const uint32_t lights_changed[] = {EV_LIGHTS_CHANGED};
    /* The global time-out comes first, so it wins over a light switch due in the same cycle. */
    const fsm_reaction reactions[] = {
        {EV_GLOBAL_TIMEOUT, 1, 0, NULL},
        {EV_GLOBAL_TIMEOUT, 4, 0, NULL},
        {EV_GLOBAL_TIMEOUT, 7, 0, NULL},
        {EV_GLOBAL_TIMEOUT, 10, 0, NULL},
        {EV_LIGHT_TIMEOUT, 3, 1, lights_changed},
        {EV_LIGHT_TIMEOUT, 6, 1, lights_changed},
        {EV_LIGHT_TIMEOUT, 9, 1, lights_changed},
        {EV_LIGHT_TIMEOUT, 12, 1, lights_changed},
        {EV_TICK, 0, 0, NULL},
        {EV_TICK, 2, 0, NULL},
        {EV_TICK, 5, 0, NULL},
        {EV_TICK, 8, 0, NULL},
        {EV_TICK, 11, 0, NULL},
    };
    fsm_nbx fsm = {
        .numReactions = sizeof reactions / sizeof reactions[0],
        .numTransitions = sizeof transitions / sizeof transitions[0],
        .numStates = NUM_STATES,
        .states = states,
        .startStateIndex = ST_START,
        .endStateIndex = ST_EXIT,
        .currentStateIndex = ST_START,
        .eventData = &events,
        .reactions = reactions,
        .transitions = transitions,
    };
    lights l = {false, false, false};

    printf("Starting traffic light example\n");
    const clock_t start = clock();
    clock_t last_switch = clock();

    while (fsm.currentStateIndex != ST_EXIT) {
        produce_event(&events, EV_TICK);
        const clock_t now = clock();
        if (seconds_between(last_switch, now) > SINGLE_LIGHT_TIMEOUT_SECS) {
            produce_event(&events, EV_LIGHT_TIMEOUT);
            last_switch = now;
        }
        if (seconds_between(start, now) > GLOBAL_TIMEOUT_SECS) {
            produce_event(&events, EV_GLOBAL_TIMEOUT);
        }

        fsm_behavior(&fsm, &l);
        fsm_step_nbx(&fsm);
        reconfig_event_buffers(&events);
    }

    printf("State machine completed successfully\n");
    return 0;
}
