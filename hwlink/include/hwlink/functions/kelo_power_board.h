/* Mapping block of the KELO power board (images in hwlink/types/kelo_power_board.h).
 * Run it after the cycle's EtherCAT update, once the input image is fresh.
 */
#ifndef HWLINK_FUNCTIONS_KELO_POWER_BOARD_H
#define HWLINK_FUNCTIONS_KELO_POWER_BOARD_H

#include <hwlink/types/kelo_power_board.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the state of charge, the battery's voltage and current (battery-management fields)
 * and the board's output power into the outputs that are given, then clears the generic,
 * charge and shutdown commands; power_device_id is kept. Requires the descriptor, msr_pdo and
 * cmd_pdo (asserted in every build type). */
void hwlink_kelo_power_board_update(hwlink_kelo_power_board* b);

#ifdef __cplusplus
}
#endif

#endif
