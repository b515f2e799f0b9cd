/* The mobile base in a 1 kHz torque loop: one power-management board and four KELO wheel drives
 * on the EtherCAT bus of "eno1". Drive 0 gets opposite torques on its two wheels; every cycle
 * prints the drives' wheel velocities and pivot positions and the battery's state.
 *
 * Cycles are released on a 1000 us grid of the monotonic clock, so the loop runs at 1 kHz over
 * seconds whatever each cycle's work takes; a cycle that cannot start in time is skipped, not
 * caught up.
 *
 * Returns -1 (exit status 255) after the first failing hwlink call, whose line the wrapper has
 * written to standard error; the calls of the stop below count too. A bus that configure
 * brought up is shut down before such a return. SIGINT or SIGTERM ends the loop: the drives
 * get the stop command, one more cycle sends it, the bus goes to SAFE-OP and is shut down; when
 * all of that succeeded the program prints "<n> cycles run, <m> releases skipped" (the loop's
 * cycles and the grid points it could not start in time: together they count the grid's
 * milliseconds) and exits with 0. The handler is in place before the bus is touched, and a
 * signal that arrives during start-up is kept: start-up completes and the loop runs no cycle.
 */
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <hwlink/functions/cycle_clock.h>
#include <hwlink/functions/ethercat.h>
#include <hwlink/functions/kelo_drive.h>
#include <hwlink/functions/mirel_power_board.h>

#define NUM_DRIVES 4
#define NUM_SLAVES (NUM_DRIVES + 1) /* the power-management board, then the drives */

static struct {
    int num_drives;
    struct {
        long cycle_time_exp; /* us: the cycle period */
        hwlink_cycle_clock releases;
        long cycles;  /* cycles run in the loop */
        long skipped; /* releases skipped because a cycle could not start in time */
    } time;
    struct {
        hwlink_kelo_drive_api_msr_pdo drv_msr_pdo[NUM_DRIVES];
        hwlink_kelo_drive_api_cmd_pdo drv_cmd_pdo[NUM_DRIVES];
        hwlink_mirel_power_board_api_msr_pdo pb_msr_pdo;
        hwlink_mirel_power_board_api_cmd_pdo pb_cmd_pdo;
    } ecat_comm;
    struct {
        const char* ethernet_if;
        int error_code;
        int num_exposed_slaves;
        int num_found_slaves;
        int num_active_slaves;
        int slave_idx[NUM_SLAVES];
        const char* name[NUM_SLAVES];
        unsigned int prod_code[NUM_SLAVES];
        size_t input_size[NUM_SLAVES];
        size_t output_size[NUM_SLAVES];
        bool is_connected[NUM_SLAVES];
    } ecat;
    struct {
        double pvt_off[NUM_DRIVES];
        double pvt_pos[NUM_DRIVES];
        double pvt_vel[NUM_DRIVES];
        double whl_pos[2 * NUM_DRIVES];
        double whl_vel[2 * NUM_DRIVES];
        double imu_ang_vel[3 * NUM_DRIVES];
        double imu_lin_acc[3 * NUM_DRIVES];
        double bat_volt;
        double bat_cur;
        double bat_pwr;
        uint64_t time_stamp;
        uint16_t status;
    } kelo_msr;
    struct {
        hwlink_ctrl_mode ctrl_mode[NUM_DRIVES];
        double vel[2 * NUM_DRIVES];
        double trq[2 * NUM_DRIVES];
        double cur[2 * NUM_DRIVES];
        double max_current[2 * NUM_DRIVES];
        double trq_const[2 * NUM_DRIVES];
    } kelo_cmd;
} state;

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static void fill_state(void) {
    static const char pmu_name[] = "KELO_ECAT_FRD2_PMU1.0";
    static const char drive_name[] = "KELOD105";
    static const int bus_position[NUM_SLAVES] = {1, 3, 4, 6, 7};

    state.num_drives = NUM_DRIVES;
    state.time.cycle_time_exp = 1000;

    state.ecat.ethernet_if = "eno1";
    state.ecat.num_exposed_slaves = NUM_SLAVES;
    for (int i = 0; i < NUM_SLAVES; i++) {
        bool pmu = i == 0;
        state.ecat.slave_idx[i] = bus_position[i];
        state.ecat.name[i] = pmu ? pmu_name : drive_name;
        state.ecat.prod_code[i] = pmu ? 0x90001001u : 0x02001001u;
        state.ecat.input_size[i] = pmu ? sizeof(hwlink_mirel_power_board_api_msr_pdo)
                                       : sizeof(hwlink_kelo_drive_api_msr_pdo);
        state.ecat.output_size[i] = pmu ? sizeof(hwlink_mirel_power_board_api_cmd_pdo)
                                        : sizeof(hwlink_kelo_drive_api_cmd_pdo);
    }

    for (int i = 0; i < NUM_DRIVES; i++) state.kelo_cmd.ctrl_mode[i] = HWLINK_CTRL_MODE_FORCE;
    for (int i = 0; i < 2 * NUM_DRIVES; i++) {
        state.kelo_cmd.max_current[i] = 10.0;
        state.kelo_cmd.trq_const[i] = 0.29;
    }
}

static void print_state(void) {
    for (int i = 0; i < NUM_DRIVES; i++) {
        printf("drive [id=%i, conn=%i]: w_vel[0]=%5.2f - w_vel[1]=%5.2f - p_pos=%5.2f\n", i,
               state.ecat.is_connected[i + 1], state.kelo_msr.whl_vel[2 * i],
               state.kelo_msr.whl_vel[2 * i + 1], state.kelo_msr.pvt_pos[i]);
    }
    printf("power board conn=%i: b_volt=%5.2f - b_cur[1]=%5.2f - b_pwr=%5.2f\n",
           state.ecat.is_connected[0], state.kelo_msr.bat_volt, state.kelo_msr.bat_cur,
           state.kelo_msr.bat_pwr);
    printf("\n");
}

/* The end of a run whose hwlink call failed after configure: the bus goes down first. */
static int fail_configured(hwlink_ethercat* ecat) {
    hwlink_ethercat_shutdown(ecat);
    return -1;
}

int main(void) {
    struct sigaction on_stop;
    memset(&on_stop, 0, sizeof on_stop);
    on_stop.sa_handler = request_stop;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGINT, &on_stop, NULL);
    sigaction(SIGTERM, &on_stop, NULL);

    fill_state();

    void* input[NUM_SLAVES] = {&state.ecat_comm.pb_msr_pdo};
    const void* output[NUM_SLAVES] = {&state.ecat_comm.pb_cmd_pdo};
    for (int i = 0; i < NUM_DRIVES; i++) {
        input[i + 1] = &state.ecat_comm.drv_msr_pdo[i];
        output[i + 1] = &state.ecat_comm.drv_cmd_pdo[i];
    }
    hwlink_ethercat ecat = {
        .ethernet_if = state.ecat.ethernet_if,
        .num_exposed_slaves = &state.ecat.num_exposed_slaves,
        .slave_idx = state.ecat.slave_idx,
        .name = state.ecat.name,
        .product_code = state.ecat.prod_code,
        .input_size = state.ecat.input_size,
        .output_size = state.ecat.output_size,
        .error_code = &state.ecat.error_code,
        .num_initial_slaves = &state.ecat.num_found_slaves,
        .num_current_slaves = &state.ecat.num_active_slaves,
        .input = input,
        .output = output,
        .is_connected = state.ecat.is_connected,
        .comm = NULL,
    };
    hwlink_kelo_drive_encoder drive_enc = {
        .num_drives = &state.num_drives,
        .msr_pdo = state.ecat_comm.drv_msr_pdo,
        .wheel_pos_msr = state.kelo_msr.whl_pos,
        .wheel_vel_msr = state.kelo_msr.whl_vel,
        .pivot_pos_off = state.kelo_msr.pvt_off,
        .pivot_pos_msr = state.kelo_msr.pvt_pos,
        .pivot_vel_msr = state.kelo_msr.pvt_vel,
    };
    hwlink_kelo_drive_imu imu = {
        .num_drives = &state.num_drives,
        .msr_pdo = state.ecat_comm.drv_msr_pdo,
        .imu_ang_vel_msr = state.kelo_msr.imu_ang_vel,
        .imu_lin_acc_msr = state.kelo_msr.imu_lin_acc,
    };
    hwlink_kelo_drive_actuator wheel_act = {
        .num_drives = &state.num_drives,
        .cmd_pdo = state.ecat_comm.drv_cmd_pdo,
        .ctrl_mode = state.kelo_cmd.ctrl_mode,
        .act_vel_cmd = state.kelo_cmd.vel,
        .act_trq_cmd = state.kelo_cmd.trq,
        .act_cur_cmd = state.kelo_cmd.cur,
        .max_current = state.kelo_cmd.max_current,
        .trq_const = state.kelo_cmd.trq_const,
    };
    hwlink_mirel_power_board power_board = {
        .msr_pdo = &state.ecat_comm.pb_msr_pdo,
        .cmd_pdo = &state.ecat_comm.pb_cmd_pdo,
        .time_stamp = &state.kelo_msr.time_stamp,
        .status = &state.kelo_msr.status,
        .voltage_msr = &state.kelo_msr.bat_volt,
        .current_msr = &state.kelo_msr.bat_cur,
        .power_msr = &state.kelo_msr.bat_pwr,
    };

    hwlink_ethercat_configure(&ecat);
    if (state.ecat.error_code < 0) return -1;
    hwlink_ethercat_start(&ecat);
    if (state.ecat.error_code < 0) return fail_configured(&ecat);

    /* Base on, torso on. */
    state.ecat_comm.pb_cmd_pdo.shutdown = 0;
    state.ecat_comm.pb_cmd_pdo.command = 32;
    hwlink_mirel_power_board_update(&power_board);
    hwlink_ethercat_update(&ecat);
    if (state.ecat.error_code < 0) return fail_configured(&ecat);

    hwlink_cycle_clock_start(&state.time.releases, state.time.cycle_time_exp * 1000);
    while (!stop_requested) {
        /* Opposite torques on the two wheels of drive 0. */
        state.kelo_cmd.trq[0] = 1.0;
        state.kelo_cmd.trq[1] = -1.0;

        hwlink_ethercat_update(&ecat);
        if (state.ecat.error_code < 0) return fail_configured(&ecat);

        hwlink_kelo_drive_encoder_update(&drive_enc);
        hwlink_kelo_drive_imu_update(&imu);
        hwlink_kelo_drive_actuator_update(&wheel_act);
        hwlink_mirel_power_board_update(&power_board);

        print_state();

        state.time.cycles++;
        state.time.skipped += hwlink_cycle_clock_wait(&state.time.releases);
    }

    /* Stopped by a signal: the drives' stop command leaves with one more cycle, then the bus
     * goes down in order. */
    hwlink_kelo_drive_actuator_stop(&wheel_act);
    hwlink_ethercat_update(&ecat);
    if (state.ecat.error_code < 0) return fail_configured(&ecat);
    hwlink_ethercat_stop(&ecat);
    if (state.ecat.error_code < 0) return fail_configured(&ecat);
    hwlink_ethercat_shutdown(&ecat);
    if (state.ecat.error_code < 0) return -1;
    printf("%ld cycles run, %ld releases skipped\n", state.time.cycles, state.time.skipped);
    return 0;
}
