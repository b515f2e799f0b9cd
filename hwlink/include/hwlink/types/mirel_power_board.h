/* Process-data images of the power-management board ("KELO_ECAT_FRD2_PMU1.0", which switches
 * base and torso and can shut the system down) and the descriptor of its mapping block
 * (hwlink/functions/mirel_power_board.h). Images are packed and little-endian.
 */
#ifndef HWLINK_TYPES_MIREL_POWER_BOARD_H
#define HWLINK_TYPES_MIREL_POWER_BOARD_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Input image, 30 bytes. */
typedef struct __attribute__((packed)) hwlink_mirel_power_board_api_msr_pdo {
    uint16_t status;
    uint64_t time_stamp;
    float current; /* A */
    float voltage; /* V */
    float power;   /* W */
    float param1;
    uint32_t param2;
} hwlink_mirel_power_board_api_msr_pdo;

/* Output image, 6 bytes: the caller writes the board's command words into it. */
typedef struct __attribute__((packed)) hwlink_mirel_power_board_api_cmd_pdo {
    uint16_t shutdown;
    uint32_t command;
} hwlink_mirel_power_board_api_cmd_pdo;

static_assert(sizeof(hwlink_mirel_power_board_api_msr_pdo) == 30, "PMU input image size");
static_assert(offsetof(hwlink_mirel_power_board_api_msr_pdo, current) == 10, "current offset");
static_assert(offsetof(hwlink_mirel_power_board_api_msr_pdo, param2) == 26, "param2 offset");
static_assert(sizeof(hwlink_mirel_power_board_api_cmd_pdo) == 6, "PMU output image size");
static_assert(offsetof(hwlink_mirel_power_board_api_cmd_pdo, command) == 2, "command offset");

/* Every member but msr_pdo and cmd_pdo is an optional output, skipped when null. */
typedef struct hwlink_mirel_power_board {
    const hwlink_mirel_power_board_api_msr_pdo* msr_pdo;
    hwlink_mirel_power_board_api_cmd_pdo* cmd_pdo;
    uint64_t* time_stamp;
    uint16_t* status;
    double* voltage_msr;
    double* current_msr;
    double* power_msr;
} hwlink_mirel_power_board;

#ifdef __cplusplus
}
#endif

#endif
