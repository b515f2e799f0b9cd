// Tables of a coordination state machine of the mobile base's ROS 2 node, in fsmcore's form: an
// event buffer of 9 events and 7 reactions, each firing one event. Transitions, states and the
// machine record live with the rest of the node.
//
// Each table exists once in the program, whichever sources include this header (C++17 inline
// variables), and is ready before main: everything here is constant-initialised, in static
// storage that is never freed.
#pragma once

#include <fsmcore/fsm.h>

#include <cstdint>

namespace mirel_coordination {

constexpr uint32_t kNumEvents = 9;

inline bool currentEvents[kNumEvents] = {};
inline bool futureEvents[kNumEvents] = {};
inline event_data eventData = {kNumEvents, currentEvents, futureEvents};

// The one event each reaction fires, by reaction.
inline uint32_t const firedEvents[] = {2, 7, 5, 7, 0, 2, 7};

// {condition event, transition, number of fired events, fired events}
inline fsm_reaction reactions[] = {
    {1, 1, 1, &firedEvents[0]}, {3, 3, 1, &firedEvents[1]}, {4, 4, 1, &firedEvents[2]},
    {6, 5, 1, &firedEvents[3]}, {8, 0, 1, &firedEvents[4]}, {8, 2, 1, &firedEvents[5]},
    {8, 6, 1, &firedEvents[6]},
};

}  // namespace mirel_coordination
