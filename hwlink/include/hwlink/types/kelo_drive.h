/* Process-data images of the KELO wheel drive ("KELOD105": two driven wheels on a pivot and an
 * IMU), its control modes, and the descriptors of its mapping blocks
 * (hwlink/functions/kelo_drive.h).
 *
 * Images are packed, little-endian, floats IEEE 754 single precision; read and write them
 * through memcpy or the blocks, never through misaligned pointers to their fields.
 * Drive i of *num_drives owns image i, entries 2i and 2i+1 of every per-wheel array (first and
 * second wheel) and entries 3i..3i+2 of every IMU array (x, y, z). Angles are in radians.
 */
#ifndef HWLINK_TYPES_KELO_DRIVE_H
#define HWLINK_TYPES_KELO_DRIVE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Input image (measured data), 172 bytes. */
typedef struct __attribute__((packed)) hwlink_kelo_drive_api_msr_pdo {
    uint16_t status1;
    uint16_t status2;
    uint64_t sensor_ts;
    uint64_t setpoint_ts;
    float encoder_1;
    float velocity_1;
    float current_1_d;
    float current_1_q;
    float current_1_u;
    float current_1_v;
    float current_1_w;
    float voltage_1;
    float voltage_1_u;
    float voltage_1_v;
    float voltage_1_w;
    float temperature_1;
    float encoder_2;
    float velocity_2;
    float current_2_d;
    float current_2_q;
    float current_2_u;
    float current_2_v;
    float current_2_w;
    float voltage_2;
    float voltage_2_u;
    float voltage_2_v;
    float voltage_2_w;
    float temperature_2;
    float encoder_pivot;
    float velocity_pivot;
    float voltage_bus;
    uint64_t imu_ts;
    float accel_x;
    float accel_y;
    float accel_z;
    float gyro_x;
    float gyro_y;
    float gyro_z;
    float temperature_imu;
    float pressure;
    float current_in;
} hwlink_kelo_drive_api_msr_pdo;

/* Output image (commands), 36 bytes. command1 11: velocity control with current limits;
 * 3: current control. */
typedef struct __attribute__((packed)) hwlink_kelo_drive_api_cmd_pdo {
    uint16_t command1;
    uint16_t command2;
    float setpoint1; /* first wheel */
    float setpoint2; /* second wheel */
    float limit1_p;  /* first wheel, upper limit */
    float limit1_n;  /* first wheel, lower limit */
    float limit2_p;
    float limit2_n;
    uint64_t timestamp;
} hwlink_kelo_drive_api_cmd_pdo;

static_assert(sizeof(hwlink_kelo_drive_api_msr_pdo) == 172, "KELO drive input image size");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, sensor_ts) == 4, "sensor_ts offset");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, encoder_1) == 20, "encoder_1 offset");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, encoder_2) == 68, "encoder_2 offset");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, encoder_pivot) == 116, "pivot offset");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, imu_ts) == 128, "imu_ts offset");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, accel_x) == 136, "accel_x offset");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, gyro_x) == 148, "gyro_x offset");
static_assert(offsetof(hwlink_kelo_drive_api_msr_pdo, current_in) == 168, "current_in offset");
static_assert(sizeof(hwlink_kelo_drive_api_cmd_pdo) == 36, "KELO drive output image size");
static_assert(offsetof(hwlink_kelo_drive_api_cmd_pdo, setpoint1) == 4, "setpoint1 offset");
static_assert(offsetof(hwlink_kelo_drive_api_cmd_pdo, limit1_p) == 12, "limit1_p offset");
static_assert(offsetof(hwlink_kelo_drive_api_cmd_pdo, limit2_n) == 24, "limit2_n offset");
static_assert(offsetof(hwlink_kelo_drive_api_cmd_pdo, timestamp) == 28, "timestamp offset");

typedef enum hwlink_ctrl_mode {
    HWLINK_CTRL_MODE_POSITION = 0, /* not driven: stops every drive */
    HWLINK_CTRL_MODE_VELOCITY = 1, /* wheel velocities (rad/s) within current limits (A) */
    HWLINK_CTRL_MODE_FORCE = 2,    /* wheel torques (N m) through the torque constants */
    HWLINK_CTRL_MODE_CURRENT = 3   /* wheel currents (A) */
} hwlink_ctrl_mode;

/* d = *num_drives. Outputs are optional (skipped when null); pivot_pos_off is an optional
 * input: with it the pivot position is wrapped into [0, 2 pi) around the offset. */
typedef struct hwlink_kelo_drive_encoder {
    const int* num_drives;
    const hwlink_kelo_drive_api_msr_pdo* msr_pdo; /* [d] */
    double* wheel_pos_msr;                        /* [2d] rad */
    double* wheel_vel_msr;                        /* [2d] rad/s */
    const double* pivot_pos_off;                  /* [d] rad */
    double* pivot_pos_msr;                        /* [d] rad */
    double* pivot_vel_msr;                        /* [d] rad/s */
} hwlink_kelo_drive_encoder;

typedef struct hwlink_kelo_drive_imu {
    const int* num_drives;
    const hwlink_kelo_drive_api_msr_pdo* msr_pdo; /* [d] */
    double* imu_ang_vel_msr;                      /* [3d] gyro x, y, z */
    double* imu_lin_acc_msr;                      /* [3d] accel x, y, z */
} hwlink_kelo_drive_imu;

/* The arrays a drive's mode needs are required (asserted) when a drive uses that mode. */
typedef struct hwlink_kelo_drive_actuator {
    const int* num_drives;
    hwlink_kelo_drive_api_cmd_pdo* cmd_pdo; /* [d] */
    const hwlink_ctrl_mode* ctrl_mode;      /* [d] */
    const double* act_vel_cmd;              /* [2d] VELOCITY set-points */
    const double* act_trq_cmd;              /* [2d] FORCE set-points */
    const double* act_cur_cmd;              /* [2d] CURRENT set-points (signed), VELOCITY
                                               limits (their magnitude) */
    const double* max_current;              /* [2d] limits of the stop command (magnitude) */
    const double* trq_const;                /* [2d] FORCE: N m per A */
} hwlink_kelo_drive_actuator;

#ifdef __cplusplus
}
#endif

#endif
