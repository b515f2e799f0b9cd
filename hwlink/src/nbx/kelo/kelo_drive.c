/* KELO wheel-drive mapping blocks (contract in hwlink/functions/kelo_drive.h). */
#include <hwlink/functions/kelo_drive.h>

#include <math.h>

#include "hwlink/src/nbx/hwlink_assert.h"
#include "hwlink/src/nbx/kelo/pdo_field.h"

#define MSR(image, field) HWLINK_PDO_F32((image), hwlink_kelo_drive_api_msr_pdo, field)

enum { COMMAND_VELOCITY = 11, COMMAND_CURRENT = 3 };

static const double two_pi = 6.283185307179586;
static const double force_current_limit = 20.0;

/* a modulo b inside [0, b). fmod is exact for any finite a (a - floor(a / b) * b is not once a
 * is far above b); adding b to a tiny negative remainder can round to b, which is the start of
 * the circle. A non-finite a has no place on the circle: 0. */
static double floored_mod(double a, double b) {
    if (!isfinite(a)) return 0.0;
    double r = fmod(a, b);
    if (r < 0.0) r += b;
    return r >= b ? 0.0 : r;
}

void hwlink_kelo_drive_encoder_update(hwlink_kelo_drive_encoder* b) {
    HWLINK_ASSERT(b);
    HWLINK_ASSERT(b->msr_pdo);
    HWLINK_ASSERT(b->num_drives);
    for (int i = 0; i < *b->num_drives; ++i) {
        const hwlink_kelo_drive_api_msr_pdo* m = &b->msr_pdo[i];
        if (b->wheel_pos_msr) {
            b->wheel_pos_msr[2 * i] = MSR(m, encoder_1);
            b->wheel_pos_msr[2 * i + 1] = MSR(m, encoder_2);
        }
        if (b->wheel_vel_msr) {
            b->wheel_vel_msr[2 * i] = MSR(m, velocity_1);
            b->wheel_vel_msr[2 * i + 1] = MSR(m, velocity_2);
        }
        if (b->pivot_pos_msr) {
            double pivot = MSR(m, encoder_pivot);
            if (b->pivot_pos_off) pivot = floored_mod(pivot - b->pivot_pos_off[i], two_pi);
            b->pivot_pos_msr[i] = pivot;
        }
        if (b->pivot_vel_msr) b->pivot_vel_msr[i] = MSR(m, velocity_pivot);
    }
}

void hwlink_kelo_drive_imu_update(hwlink_kelo_drive_imu* b) {
    HWLINK_ASSERT(b);
    HWLINK_ASSERT(b->msr_pdo);
    HWLINK_ASSERT(b->num_drives);
    for (int i = 0; i < *b->num_drives; ++i) {
        const hwlink_kelo_drive_api_msr_pdo* m = &b->msr_pdo[i];
        if (b->imu_ang_vel_msr) {
            b->imu_ang_vel_msr[3 * i] = MSR(m, gyro_x);
            b->imu_ang_vel_msr[3 * i + 1] = MSR(m, gyro_y);
            b->imu_ang_vel_msr[3 * i + 2] = MSR(m, gyro_z);
        }
        if (b->imu_lin_acc_msr) {
            b->imu_lin_acc_msr[3 * i] = MSR(m, accel_x);
            b->imu_lin_acc_msr[3 * i + 1] = MSR(m, accel_y);
            b->imu_lin_acc_msr[3 * i + 2] = MSR(m, accel_z);
        }
    }
}

/* One wheel's part of a command: its set-point and its upper and lower limit. */
typedef struct wheel_command {
    double setpoint;
    double limit_p;
    double limit_n;
} wheel_command;

/* `value` as the float the drive receives; 0 where that float is not finite (NaN, an infinity,
 * or a double past the float's range), so that the drive never gets an undefined or unbounded
 * value: as a set-point that is no motion or no current, as a limit no current. */
static float image_float(double value) {
    float f = (float)value;
    return isfinite(f) ? f : 0.0f;
}

/* Limits of +-|limit|: the pair stays ordered whatever the sign of `limit`; the lower is the
 * negation of the upper as the drive receives it. */
static wheel_command symmetric(double setpoint, double limit) {
    double magnitude = fabsf(image_float(limit));
    return (wheel_command){setpoint, magnitude, -magnitude};
}

/* Writes command1, the set-points and the limits, every float of them through image_float;
 * command2 and timestamp keep their bytes. */
static void write_command(hwlink_kelo_drive_api_cmd_pdo* p, uint16_t command, wheel_command w1,
                          wheel_command w2) {
    hwlink_pdo_put_u16(p, offsetof(hwlink_kelo_drive_api_cmd_pdo, command1), command);
    const struct {
        size_t offset;
        double value;
    } floats[] = {
        {offsetof(hwlink_kelo_drive_api_cmd_pdo, setpoint1), w1.setpoint},
        {offsetof(hwlink_kelo_drive_api_cmd_pdo, setpoint2), w2.setpoint},
        {offsetof(hwlink_kelo_drive_api_cmd_pdo, limit1_p), w1.limit_p},
        {offsetof(hwlink_kelo_drive_api_cmd_pdo, limit1_n), w1.limit_n},
        {offsetof(hwlink_kelo_drive_api_cmd_pdo, limit2_p), w2.limit_p},
        {offsetof(hwlink_kelo_drive_api_cmd_pdo, limit2_n), w2.limit_n},
    };
    for (size_t i = 0; i < sizeof floats / sizeof floats[0]; ++i)
        hwlink_pdo_put_f32(p, floats[i].offset, image_float(floats[i].value));
}

void hwlink_kelo_drive_actuator_update(hwlink_kelo_drive_actuator* b) {
    HWLINK_ASSERT(b);
    HWLINK_ASSERT(b->cmd_pdo);
    HWLINK_ASSERT(b->ctrl_mode);
    HWLINK_ASSERT(b->num_drives);
    for (int i = 0; i < *b->num_drives; ++i) {
        const int w1 = 2 * i, w2 = 2 * i + 1;
        switch (b->ctrl_mode[i]) {
            case HWLINK_CTRL_MODE_VELOCITY:
                HWLINK_ASSERT(b->act_vel_cmd);
                HWLINK_ASSERT(b->act_cur_cmd);
                write_command(&b->cmd_pdo[i], COMMAND_VELOCITY,
                              symmetric(b->act_vel_cmd[w1], b->act_cur_cmd[w1]),
                              symmetric(b->act_vel_cmd[w2], b->act_cur_cmd[w2]));
                break;
            case HWLINK_CTRL_MODE_FORCE:
                HWLINK_ASSERT(b->act_trq_cmd);
                HWLINK_ASSERT(b->trq_const);
                /* Divided in double; a quotient that is not finite (torque constant 0, or past
                 * the float's range) becomes no current in write_command. */
                write_command(
                    &b->cmd_pdo[i], COMMAND_CURRENT,
                    symmetric(b->act_trq_cmd[w1] / b->trq_const[w1], force_current_limit),
                    symmetric(b->act_trq_cmd[w2] / b->trq_const[w2], force_current_limit));
                break;
            case HWLINK_CTRL_MODE_CURRENT:
                HWLINK_ASSERT(b->act_cur_cmd);
                write_command(&b->cmd_pdo[i], COMMAND_CURRENT,
                              (wheel_command){b->act_cur_cmd[w1], 0.0, 0.0},
                              (wheel_command){b->act_cur_cmd[w2], 0.0, 0.0});
                break;
            case HWLINK_CTRL_MODE_POSITION:
            default:
                hwlink_kelo_drive_actuator_stop(b);
                return;
        }
    }
}

void hwlink_kelo_drive_actuator_stop(hwlink_kelo_drive_actuator* b) {
    HWLINK_ASSERT(b);
    HWLINK_ASSERT(b->cmd_pdo);
    HWLINK_ASSERT(b->max_current);
    HWLINK_ASSERT(b->num_drives);
    for (int i = 0; i < *b->num_drives; ++i)
        write_command(&b->cmd_pdo[i], COMMAND_VELOCITY, symmetric(0.0, b->max_current[2 * i]),
                      symmetric(0.0, b->max_current[2 * i + 1]));
}
