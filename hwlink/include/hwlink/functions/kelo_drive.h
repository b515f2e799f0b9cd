/* Mapping blocks of the KELO wheel drive: between an array of drive images and joint-level
 * arrays (layout and ownership in hwlink/types/kelo_drive.h). No bus traffic happens here:
 * per cycle the caller runs the EtherCAT update, then the encoder and IMU updates on the fresh
 * input images, its controller, then the actuator update, whose images leave with the next
 * EtherCAT update.
 *
 * Values read from images are widened to double; values written are rounded to float.
 * Null required pointers stop the program through an assertion naming the member, in every
 * build type. No allocation, no locks; the caller's thread.
 */
#ifndef HWLINK_FUNCTIONS_KELO_DRIVE_H
#define HWLINK_FUNCTIONS_KELO_DRIVE_H

#include <hwlink/types/kelo_drive.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wheel positions and velocities, pivot position (raw, or wrapped into [0, 2 pi) relative to
 * pivot_pos_off when given: the exact remainder for every finite difference, 0 where the
 * difference is not finite) and pivot velocity. Requires msr_pdo and num_drives. */
void hwlink_kelo_drive_encoder_update(hwlink_kelo_drive_encoder* b);

/* Gyro rates and accelerations. Requires msr_pdo and num_drives. */
void hwlink_kelo_drive_imu_update(hwlink_kelo_drive_imu* b);

/* Builds each drive's command image from its mode:
 *   VELOCITY command 11, set-points act_vel_cmd, limits +-|act_cur_cmd|;
 *   FORCE    command 3, set-points act_trq_cmd / trq_const, limits +-20;
 *   CURRENT  command 3, set-points act_cur_cmd, limits 0.
 * A drive in POSITION or an unknown mode makes the block stop every drive instead and return.
 * In every mode, and in the stop command below, each float written is finite: a value that is
 * not finite as the image's float (NaN, an infinity, or a double past the float's range) is
 * written as 0 (no motion, no current; as a limit, no current). A limit pair is the magnitude
 * of its value on both sides, so the upper limit is never below the lower one.
 * command2 and timestamp are never written. Requires cmd_pdo, ctrl_mode, num_drives and the
 * arrays of the modes in use. */
void hwlink_kelo_drive_actuator_update(hwlink_kelo_drive_actuator* b);

/* Command 11 with zero set-points and limits +-|max_current| for every drive. Requires
 * cmd_pdo, max_current and num_drives. */
void hwlink_kelo_drive_actuator_stop(hwlink_kelo_drive_actuator* b);

#ifdef __cplusplus
}
#endif

#endif
