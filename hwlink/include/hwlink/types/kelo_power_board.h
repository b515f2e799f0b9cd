/* Process-data images of the KELO power board (which reports the battery through its
 * battery-management part) and the descriptor of its mapping block
 * (hwlink/functions/kelo_power_board.h). Images are packed and little-endian.
 */
#ifndef HWLINK_TYPES_KELO_POWER_BOARD_H
#define HWLINK_TYPES_KELO_POWER_BOARD_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Input image, 68 bytes. */
typedef struct __attribute__((packed)) hwlink_kelo_power_board_api_msr_pdo {
    uint64_t timestamp;
    uint16_t status;
    uint16_t error;
    uint16_t warning;
    float output_current;
    float output_voltage;
    float output_power;
    float aux_port_current;
    float generic_data_1;
    uint32_t generic_data_2;
    uint16_t bmsm_power_device_id;
    uint16_t bmsm_status;
    float bmsm_voltage;
    float bmsm_current;
    float bmsm_temperature;
    uint16_t bmsm_soc;
    uint32_t bmsm_sn;
    uint32_t bmsm_generic_data_1;
    float bmsm_generic_data_2;
} hwlink_kelo_power_board_api_msr_pdo;

/* Output image, 12 bytes. */
typedef struct __attribute__((packed)) hwlink_kelo_power_board_api_cmd_pdo {
    uint32_t generic_command;
    uint32_t charge_command;
    uint16_t shutdown_command;
    uint16_t power_device_id;
} hwlink_kelo_power_board_api_cmd_pdo;

static_assert(sizeof(hwlink_kelo_power_board_api_msr_pdo) == 68, "KELO board input image size");
static_assert(offsetof(hwlink_kelo_power_board_api_msr_pdo, output_current) == 14,
              "output_current offset");
static_assert(offsetof(hwlink_kelo_power_board_api_msr_pdo, bmsm_power_device_id) == 38,
              "bmsm_power_device_id offset");
static_assert(offsetof(hwlink_kelo_power_board_api_msr_pdo, bmsm_soc) == 54, "bmsm_soc offset");
static_assert(offsetof(hwlink_kelo_power_board_api_msr_pdo, bmsm_generic_data_2) == 64,
              "bmsm_generic_data_2 offset");
static_assert(sizeof(hwlink_kelo_power_board_api_cmd_pdo) == 12, "KELO board output image size");
static_assert(offsetof(hwlink_kelo_power_board_api_cmd_pdo, power_device_id) == 10,
              "power_device_id offset");

/* Every member but msr_pdo and cmd_pdo is an optional output, skipped when null. */
typedef struct hwlink_kelo_power_board {
    const hwlink_kelo_power_board_api_msr_pdo* msr_pdo;
    hwlink_kelo_power_board_api_cmd_pdo* cmd_pdo;
    int* soc_msr;        /* state of charge, % */
    double* voltage_msr; /* battery, V */
    double* current_msr; /* battery, A */
    double* power_msr;   /* board output, W */
} hwlink_kelo_power_board;

#ifdef __cplusplus
}
#endif

#endif
