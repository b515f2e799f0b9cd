/*
 * Steps the two-joint simulation once: each joint's position gains its velocity command, and its
 * measured velocity becomes that command.
 */
#include <hwlink/functions/2dof.h>

#include "hwlink/src/nbx/hwlink_assert.h"

__attribute__((visibility("default"))) void hwlink_2dof_update(hwlink_2dof_nbx* b) {
    HWLINK_ASSERT(b);
    HWLINK_ASSERT(b->jnt_pos_msr);
    HWLINK_ASSERT(b->jnt_vel_msr);
    HWLINK_ASSERT(b->jnt_vel_cmd);

    /* Each of the three arrays must hold at least two entries, since both joints are indexed. */
    for (int i = 0; i < 2; i++) {
        /* The command counts as a displacement per call, with no time step: from rest, 0.1 gives
           0.1, then 0.2. */
        b->jnt_pos_msr[i] = b->jnt_vel_cmd[i] + b->jnt_pos_msr[i];
        b->jnt_vel_msr[i] = b->jnt_vel_cmd[i];
    }
}
