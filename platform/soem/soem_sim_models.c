/* Device models of the simulated bus. Each model answers one frame: it writes its inputs from
 * the state it is in when the frame passes, then takes the frame's outputs. Images are
 * little-endian; a model only touches the bytes the slave really has (sizes may be overridden
 * in the bus file), by building a full image locally.
 */
#include <math.h>
#include <string.h>

#include "soem_sim.h"

static void put(uint8_t* image, size_t offset, const void* value, size_t size) {
    memcpy(image + offset, value, size);
}
static void put_f32(uint8_t* image, size_t offset, double value) {
    float f = (float)value;
    put(image, offset, &f, sizeof f);
}
static void put_u16(uint8_t* image, size_t offset, uint16_t value) {
    put(image, offset, &value, sizeof value);
}
static void put_u32(uint8_t* image, size_t offset, uint32_t value) {
    put(image, offset, &value, sizeof value);
}
static void put_u64(uint8_t* image, size_t offset, uint64_t value) {
    put(image, offset, &value, sizeof value);
}
static float get_f32(const uint8_t* image, size_t offset) {
    float f;
    memcpy(&f, image + offset, sizeof f);
    return f;
}
static uint16_t get_u16(const uint8_t* image, size_t offset) {
    uint16_t v;
    memcpy(&v, image + offset, sizeof v);
    return v;
}
static uint32_t get_u32(const uint8_t* image, size_t offset) {
    uint32_t v;
    memcpy(&v, image + offset, sizeof v);
    return v;
}

static size_t min_size(size_t a, size_t b) {
    return a < b ? a : b;
}

/* Copies the slave's outputs into a zeroed full-size command image. */
static void take_outputs(const soem_sim_slave* s, const uint8_t* out, uint8_t* image,
                         size_t image_size) {
    memset(image, 0, image_size);
    if (out) memcpy(image, out, min_size(s->out_bytes, image_size));
}
/* Copies the start of a full-size measurement image into the slave's inputs; a slave without
 * inputs (in null) gets nothing. */
static void give_inputs(const soem_sim_slave* s, const uint8_t* image, size_t image_size,
                        uint8_t* in) {
    if (in) memcpy(in, image, min_size(s->in_bytes, image_size));
}

/* Records the outputs when they differ from the last recorded ones (always the first time). */
static bool outputs_changed(soem_sim_slave* s, const uint8_t* out) {
    if (!out || !s->out_bytes) return false;
    if (s->recorded && memcmp(s->last_out, out, s->out_bytes) == 0) return false;
    memcpy(s->last_out, out, s->out_bytes);
    s->recorded = true;
    return true;
}

static const double two_pi = 6.283185307179586;

static double wrap_angle(double a) {
    double r = fmod(a, two_pi);
    return r < 0 ? r + two_pi : r;
}

/* ---- KELO wheel drive ------------------------------------------------------------------ */

enum {
    DRV_MSR_SIZE = 172,
    DRV_CMD_SIZE = 36,
    DRV_STATUS1 = 0,
    DRV_SENSOR_TS = 4,
    DRV_SETPOINT_TS = 12,
    DRV_WHEEL1 = 20, /* encoder, velocity, currents d q u v w, voltages, temperature */
    DRV_WHEEL2 = 68,
    DRV_WHEEL_VELOCITY = 4,
    DRV_WHEEL_CURRENT_Q = 12,
    DRV_WHEEL_VOLTAGE = 28,
    DRV_WHEEL_TEMPERATURE = 44,
    DRV_ENCODER_PIVOT = 116,
    DRV_VELOCITY_PIVOT = 120,
    DRV_VOLTAGE_BUS = 124,
    DRV_IMU_TS = 128,
    DRV_ACCEL_Z = 144,
    DRV_TEMPERATURE_IMU = 160,
    DRV_PRESSURE = 164,
    DRV_CURRENT_IN = 168,
    DRV_COMMAND1 = 0,
    DRV_SETPOINT1 = 4,
    DRV_LIMIT1_P = 12,
};

enum { WHEEL1_POS, WHEEL1_VEL, WHEEL2_POS, WHEEL2_VEL, PIVOT_POS, PIVOT_VEL, CURRENT1, CURRENT2 };

/* Wheel: inertia (kg m^2), viscous friction (N m s), torque constant (N m / A), current cap (A),
 * velocity-loop gain (A s / rad). Pivot: wheel radius over the wheels' distance from each
 * other, so that opposite wheel speeds turn the pivot. */
static const double wheel_inertia = 0.01, wheel_friction = 0.05, torque_constant = 0.29;
static const double max_current = 20.0, velocity_gain = 2.0, pivot_ratio = 0.0525 / 0.075;
static const double frame_period = 0.001;

static double clamp(double v, double lo, double hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

static double wheel_current(const uint8_t* cmd, int wheel, double velocity) {
    uint16_t command = get_u16(cmd, DRV_COMMAND1);
    double setpoint = get_f32(cmd, DRV_SETPOINT1 + 4u * (unsigned)wheel);
    double limit_p = get_f32(cmd, DRV_LIMIT1_P + 8u * (unsigned)wheel);
    double limit_n = get_f32(cmd, DRV_LIMIT1_P + 8u * (unsigned)wheel + 4u);
    double current = 0.0;
    if (command == 3) current = setpoint; /* current control; the limits are not used */
    if (command == 11) current = clamp(velocity_gain * (setpoint - velocity), limit_n, limit_p);
    if (!isfinite(current)) current = 0.0;
    return clamp(current, -max_current, max_current);
}

static void kelo_drive_inputs(const soem_sim_bus* bus, const soem_sim_slave* s, uint8_t* msr) {
    const double* x = s->x;
    uint64_t now = soem_sim_time_us(bus);
    put_u16(msr, DRV_STATUS1, s->x[CURRENT1] != 0.0 || s->x[CURRENT2] != 0.0 ? 1 : 0);
    put_u64(msr, DRV_SENSOR_TS, now);
    put_u64(msr, DRV_SETPOINT_TS, now);
    const size_t wheel[2] = {DRV_WHEEL1, DRV_WHEEL2};
    for (int w = 0; w < 2; ++w) {
        put_f32(msr, wheel[w], wrap_angle(x[w == 0 ? WHEEL1_POS : WHEEL2_POS]));
        put_f32(msr, wheel[w] + DRV_WHEEL_VELOCITY, x[w == 0 ? WHEEL1_VEL : WHEEL2_VEL]);
        put_f32(msr, wheel[w] + DRV_WHEEL_CURRENT_Q, x[w == 0 ? CURRENT1 : CURRENT2]);
        put_f32(msr, wheel[w] + DRV_WHEEL_VOLTAGE, 48.0);
        put_f32(msr, wheel[w] + DRV_WHEEL_TEMPERATURE, 35.0);
    }
    put_f32(msr, DRV_ENCODER_PIVOT, wrap_angle(x[PIVOT_POS]));
    put_f32(msr, DRV_VELOCITY_PIVOT, x[PIVOT_VEL]);
    put_f32(msr, DRV_VOLTAGE_BUS, 48.0);
    put_u64(msr, DRV_IMU_TS, now);
    put_f32(msr, DRV_ACCEL_Z, 9.81);
    put_f32(msr, DRV_TEMPERATURE_IMU, 30.0);
    put_f32(msr, DRV_PRESSURE, 1013.25);
    put_f32(msr, DRV_CURRENT_IN, 0.1 * (fabs(x[CURRENT1]) + fabs(x[CURRENT2])));
}

static void kelo_drive_exchange(soem_sim_bus* bus, soem_sim_slave* s, const uint8_t* out,
                                uint8_t* in) {
    uint8_t msr[DRV_MSR_SIZE] = {0};
    kelo_drive_inputs(bus, s, msr);
    give_inputs(s, msr, sizeof msr, in);

    uint8_t cmd[DRV_CMD_SIZE];
    take_outputs(s, out, cmd, sizeof cmd);
    double* x = s->x;
    const int pos[2] = {WHEEL1_POS, WHEEL2_POS}, vel[2] = {WHEEL1_VEL, WHEEL2_VEL};
    const int cur[2] = {CURRENT1, CURRENT2};
    for (int w = 0; w < 2; ++w) {
        x[cur[w]] = wheel_current(cmd, w, x[vel[w]]);
        double accel = (torque_constant * x[cur[w]] - wheel_friction * x[vel[w]]) / wheel_inertia;
        x[vel[w]] += accel * frame_period;
        x[pos[w]] = wrap_angle(x[pos[w]] + x[vel[w]] * frame_period);
    }
    x[PIVOT_VEL] = pivot_ratio * (x[WHEEL1_VEL] - x[WHEEL2_VEL]) / 2.0;
    x[PIVOT_POS] = wrap_angle(x[PIVOT_POS] + x[PIVOT_VEL] * frame_period);
}

/* ---- power boards ------------------------------------------------------------------------ */

/* What a board reports: the bus file's readings or the defaults of a charged 48 V battery. */
typedef struct board_readings {
    double voltage, current, power;
    uint16_t status;
} board_readings;

static board_readings read_board(const soem_sim_slave* s) {
    board_readings r;
    r.voltage = soem_sim_reading_or(s, SOEM_SIM_VOLTAGE, 51.2);
    r.current = soem_sim_reading_or(s, SOEM_SIM_CURRENT, 2.5);
    r.power = soem_sim_reading_or(s, SOEM_SIM_POWER, r.voltage * r.current);
    r.status = (uint16_t)soem_sim_reading_or(s, SOEM_SIM_STATUS, 0);
    return r;
}

/* The board's command image when it differs from the one recorded last; false otherwise. */
static bool new_command(soem_sim_slave* s, const uint8_t* out, uint8_t* cmd, size_t cmd_size) {
    if (!outputs_changed(s, out)) return false;
    take_outputs(s, out, cmd, cmd_size);
    return true;
}

/* ---- power-management board -------------------------------------------------------------- */

enum { PMU_MSR_SIZE = 30, PMU_CMD_SIZE = 6 };

static void mirel_pmu_exchange(soem_sim_bus* bus, soem_sim_slave* s, const uint8_t* out,
                               uint8_t* in) {
    board_readings r = read_board(s);
    uint8_t msr[PMU_MSR_SIZE] = {0};
    put_u16(msr, 0, r.status);
    put_u64(msr, 2, soem_sim_time_us(bus));
    put_f32(msr, 10, r.current);
    put_f32(msr, 14, r.voltage);
    put_f32(msr, 18, r.power);
    give_inputs(s, msr, sizeof msr, in);

    uint8_t cmd[PMU_CMD_SIZE];
    if (new_command(s, out, cmd, sizeof cmd))
        soem_sim_record(bus, s, "shutdown=%u command=%u", (unsigned)get_u16(cmd, 0),
                        (unsigned)get_u32(cmd, 2));
}

/* ---- KELO power board -------------------------------------------------------------------- */

enum { KPB_MSR_SIZE = 68, KPB_CMD_SIZE = 12 };

static void kelo_power_exchange(soem_sim_bus* bus, soem_sim_slave* s, const uint8_t* out,
                                uint8_t* in) {
    board_readings r = read_board(s);
    uint8_t msr[KPB_MSR_SIZE] = {0};
    put_u64(msr, 0, soem_sim_time_us(bus));
    put_u16(msr, 8, r.status);
    put_f32(msr, 14, r.current); /* output_current */
    put_f32(msr, 18, r.voltage); /* output_voltage */
    put_f32(msr, 22, r.power);   /* output_power */
    put_u16(msr, 38, 1);         /* bmsm_power_device_id */
    put_f32(msr, 42, r.voltage); /* bmsm_voltage */
    put_f32(msr, 46, r.current); /* bmsm_current */
    put_f32(msr, 50, 25.0);      /* bmsm_temperature */
    put_u16(msr, 54, (uint16_t)soem_sim_reading_or(s, SOEM_SIM_SOC, 80));
    put_u32(msr, 56, 12345); /* bmsm_sn */
    give_inputs(s, msr, sizeof msr, in);

    uint8_t cmd[KPB_CMD_SIZE];
    if (new_command(s, out, cmd, sizeof cmd))
        soem_sim_record(
            bus, s, "generic_command=%u charge_command=%u shutdown_command=%u power_device_id=%u",
            (unsigned)get_u32(cmd, 0), (unsigned)get_u32(cmd, 4), (unsigned)get_u16(cmd, 8),
            (unsigned)get_u16(cmd, 10));
}

/* ---- test models --------------------------------------------------------------------------- */

static void echo_exchange(soem_sim_bus* bus, soem_sim_slave* s, const uint8_t* out, uint8_t* in) {
    (void)bus;
    if (out && in) memcpy(in, out, min_size(s->in_bytes, s->out_bytes));
}

static void plain_exchange(soem_sim_bus* bus, soem_sim_slave* s, const uint8_t* out, uint8_t* in) {
    (void)bus;
    (void)s;
    (void)out;
    (void)in;
}

static const soem_sim_model models[] = {
    {"kelo_drive", "KELOD105", 0x02001001, DRV_MSR_SIZE, DRV_CMD_SIZE, kelo_drive_exchange},
    {"mirel_pmu", "KELO_ECAT_FRD2_PMU1.0", 0x90001001, PMU_MSR_SIZE, PMU_CMD_SIZE,
     mirel_pmu_exchange},
    {"kelo_power", "KELO_POWER_BOARD", 0x90002001, KPB_MSR_SIZE, KPB_CMD_SIZE, kelo_power_exchange},
    {"echo", "ECHO", 0x1, 8, 8, echo_exchange},
    {"plain", "PLAIN", 0x2, 0, 0, plain_exchange},
};

const soem_sim_model* soem_sim_find_model(const char* kind) {
    for (size_t i = 0; i < sizeof models / sizeof models[0]; ++i)
        if (strcmp(models[i].kind, kind) == 0) return &models[i];
    return NULL;
}
