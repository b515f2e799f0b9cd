/* Two-joint simulation step, exported by libtwojoint.
 *
 * hwlink_2dof_update advances the simulation by one unit of time: for each joint, position +=
 * commanded velocity, and the measured velocity becomes the commanded one. It keeps no state of
 * its own. A null descriptor or member stops the program through an assertion naming it ("b",
 * "b->jnt_pos_msr", "b->jnt_vel_msr", "b->jnt_vel_cmd"), in every build type.
 */
#ifndef HWLINK_FUNCTIONS_2DOF_H
#define HWLINK_FUNCTIONS_2DOF_H

#include <hwlink/types/2dof.h>

#ifdef __cplusplus
extern "C" {
#endif

void hwlink_2dof_update(hwlink_2dof_nbx* b);

#ifdef __cplusplus
}
#endif

#endif
