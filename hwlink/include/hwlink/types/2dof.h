/* Two-joint simulation: the descriptor of its step.
 *
 * A robot of two joints whose measured positions follow the commanded velocities, one unit of
 * time per step. It has the function-block shape of the EtherCAT-backed blocks of hwlink, so a
 * controller can be written and run without a bus. Every array belongs to the caller and holds
 * two entries, joint 0 then joint 1.
 */
#ifndef HWLINK_TYPES_2DOF_H
#define HWLINK_TYPES_2DOF_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hwlink_2dof_nbx {
    double* jnt_pos_msr;       /* measured positions: the simulation's state */
    double* jnt_vel_msr;       /* measured velocities */
    const double* jnt_vel_cmd; /* commanded velocities */
} hwlink_2dof_nbx;

#ifdef __cplusplus
}
#endif

#endif
