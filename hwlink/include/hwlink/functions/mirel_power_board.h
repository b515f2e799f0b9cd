/* Mapping block of the power-management board (images in hwlink/types/mirel_power_board.h).
 * Run it after the cycle's EtherCAT update, once the input image is fresh.
 */
#ifndef HWLINK_FUNCTIONS_MIREL_POWER_BOARD_H
#define HWLINK_FUNCTIONS_MIREL_POWER_BOARD_H

#include <hwlink/types/mirel_power_board.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies voltage, current, power (widened to double), status and time stamp into the outputs
 * that are given. The command image is left exactly as the caller wrote it: commands reach
 * the board through the caller's writes. Requires the descriptor, msr_pdo and cmd_pdo
 * (asserted in every build type). */
void hwlink_mirel_power_board_update(hwlink_mirel_power_board* b);

#ifdef __cplusplus
}
#endif

#endif
