/* One-shot command tool of the power-management board ("KELO_ECAT_FRD2_PMU1.0", bus position 1):
 *   mirel-pmu-control <iface> <command 0..6>
 * opens the EtherCAT bus on <iface> through SOEM directly (its own context, not the wrapper),
 * prints the board's readings and sends it one command word.
 *
 * The command is read whole: text that is not a plain decimal number 0..6 is refused.
 * Exit status: 1 for wrong arguments; 0 otherwise, also after a bus failure (its line is on
 * standard output). A bus whose process image exceeds the I/O map, or whose slave 1 is not the
 * board with its full images, is refused before any image is read or sent. Readings are printed
 * only from a frame every slave answered (its full working counter); otherwise a failure line
 * stands in their place and no command is sent. A command whose frame does not come back full
 * is reported as not confirmed.
 */
#include <ctype.h>
#include <limits.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <hwlink/functions/ethercat.h>
#include <hwlink/types/mirel_power_board.h>

#define PMU_SLAVE 1
#define STATE_TIMEOUT_US 2000000
#define RECEIVE_TIMEOUT_US 2000

static const char pmu_name[] = "KELO_ECAT_FRD2_PMU1.0";

/* The command words of the board, by command number. */
static const struct {
    const char* usage;
    uint32_t word;
} commands[] = {
    {"  0: Base and torso off", 4},           {"  1: Base on, torso off", 7},
    {"  2: Base on (default), torso on", 32}, {"  3: Base off, torso on", 36},
    {"  4: Base on, torso on", 39},           {"  5: Do not shutdown PMU", 0},
    {"  6: Shutdown PMU with delay", 65},
};
#define NUM_COMMANDS ((int)(sizeof commands / sizeof commands[0]))

/* The context and everything it points to, I/O map included; zeroed, as SOEM expects. */
static hwlink_ethercat_comm comm;

static uint32_t int_to_command(int number) {
    if (number < 0 || number >= NUM_COMMANDS) {
        printf("Invalid input: %d\n", number);
        return 0;
    }
    return commands[number].word;
}

static void print_usage(const char* program) {
    printf("Usage: %s <iface> <command>\n", program);
    printf("Example: %s enp2s0 2\n", program);
    printf("Commands:\n");
    for (int i = 0; i < NUM_COMMANDS; i++) printf("%s\n", commands[i].usage);
}

/* The command number of text: its leading decimal number clamped to int (0 when it has none);
 * *whole tells whether the text is that number and nothing else (no blank, no trailing text). */
static int command_number(const char* text, int* whole) {
    char* end = NULL;
    long value = strtol(text, &end, 10);
    *whole = end != text && *end == '\0' && !isspace((unsigned char)text[0]);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

/* The working counter of a frame that every slave of the bus answered: 1 for reading a slave's
 * inputs, 2 for writing its outputs. */
static int full_working_counter(int slave_count) {
    int wkc = 0;
    for (int i = 1; i <= slave_count && i < HWLINK_ETHERCAT_MAX_SLAVES; i++) {
        wkc += (comm.slave[i].Obytes ? 2 : 0) + (comm.slave[i].Ibytes ? 1 : 0);
    }
    return wkc;
}

/* Whether the mapped bus can be used: its image fits the map, and slave 1 is the board with
 * room for both its images. Says why not on standard output. */
static int bus_is_usable(int map_size, int slave_count) {
    if ((unsigned)map_size > HWLINK_ETHERCAT_IO_MAP_SIZE) {
        printf("I/O map is too small\n");
        return 0;
    }
    const ec_slavet* pmu = &comm.slave[PMU_SLAVE];
    if (slave_count < PMU_SLAVE || strcmp(pmu->name, pmu_name) != 0 ||
        pmu->Ibytes < sizeof(hwlink_mirel_power_board_api_msr_pdo) ||
        pmu->Obytes < sizeof(hwlink_mirel_power_board_api_cmd_pdo) || !pmu->inputs ||
        !pmu->outputs) {
        printf("Slave %i is not a %s power-management board\n", PMU_SLAVE, pmu_name);
        return 0;
    }
    return 1;
}

int main(int argc, char* argv[]) {
    if (argc < 3) {
        print_usage(argv[0]);
        return 1;
    }
    int whole = 0;
    int number = command_number(argv[2], &whole);
    if (number < 0 || number >= NUM_COMMANDS) {
        printf("Invalid command: %d\n", number);
        return 1;
    }
    if (!whole) {
        /* Never the number the text starts with: a typo must not become a command. */
        printf("Invalid command: \"%s\" is not a number 0..%d\n", argv[2], NUM_COMMANDS - 1);
        return 1;
    }
    uint32_t command = int_to_command(number);

    hwlink_ethercat_comm_wire(&comm);
    ecx_contextt* ctx = &comm.context;
    /* SOEM copies the name into a struct ifreq unchecked: one no interface can have is not
     * handed to it. */
    if (strnlen(argv[1], IFNAMSIZ) >= IFNAMSIZ || ecx_init(ctx, argv[1]) <= 0) {
        printf("Failed to initialize EtherCAT\n");
        return 0;
    }
    int slave_count = ecx_config_init(ctx, 1);
    if (slave_count <= 0) {
        printf("NO SLAVES!\n");
        return 0;
    }
    int map_size = ecx_config_map_group(ctx, comm.io_map, 0);

    printf("slave count: %i\n", slave_count);
    for (int i = 1; i <= slave_count; i++) {
        printf("slave [%i] has name [%s]\n", i, comm.slave[i].name);
    }
    if (!bus_is_usable(map_size, slave_count)) return 0;

    ecx_statecheck(ctx, 0, EC_STATE_SAFE_OP, STATE_TIMEOUT_US);
    if (comm.slave[0].state != EC_STATE_SAFE_OP) {
        printf("EtherCAT slaves have not reached safe operational state\n");
        ecx_readstate(ctx);
        for (int i = 1; i <= slave_count; i++) {
            if (comm.slave[i].state != EC_STATE_SAFE_OP) {
                printf("Slave %i State= %i\n", i, comm.slave[i].state);
            }
        }
        return 0;
    }

    const int full_wkc = full_working_counter(slave_count);
    ecx_send_processdata(ctx);
    int wkc = ecx_receive_processdata(ctx, RECEIVE_TIMEOUT_US);
    if (wkc < full_wkc) {
        /* The frame was lost or a slave did not answer: the map holds no readings. */
        printf("No readings from slave %i: working counter %i, expected %i\n", PMU_SLAVE, wkc,
               full_wkc);
        return 0;
    }
    /* OPERATIONAL is requested only below: this waits unless the bus already stands in it. */
    ecx_statecheck(ctx, 0, EC_STATE_OPERATIONAL, STATE_TIMEOUT_US);

    hwlink_mirel_power_board_api_msr_pdo msr;
    memcpy(&msr, comm.slave[PMU_SLAVE].inputs, sizeof msr);
    printf("voltage: %f\n", msr.voltage);
    printf("current: %f\n", msr.current);
    printf("power: %f\n", msr.power);
    printf("status: %d\n", msr.status);
    printf("time_stamp: %ld\n", (long)msr.time_stamp);

    hwlink_mirel_power_board_api_cmd_pdo cmd = {.shutdown = 0, .command = command};
    memcpy(comm.slave[PMU_SLAVE].outputs, &cmd, sizeof cmd);
    ecx_send_processdata(ctx);
    comm.slave[0].state = EC_STATE_OPERATIONAL;
    wkc = ecx_receive_processdata(ctx, RECEIVE_TIMEOUT_US);
    ecx_writestate(ctx, 0);
    if (wkc < full_wkc) {
        printf("Command word %u not confirmed by slave %i: working counter %i, expected %i\n",
               (unsigned)command, PMU_SLAVE, wkc, full_wkc);
    }
    return 0;
}
