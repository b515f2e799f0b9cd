/* KELO power-board mapping block (contract in hwlink/functions/kelo_power_board.h). */
#include <hwlink/functions/kelo_power_board.h>

#include "hwlink/src/nbx/hwlink_assert.h"
#include "hwlink/src/nbx/kelo/pdo_field.h"

#define MSR(field) HWLINK_PDO_F32(b->msr_pdo, hwlink_kelo_power_board_api_msr_pdo, field)
#define CMD_OFFSET(field) offsetof(hwlink_kelo_power_board_api_cmd_pdo, field)

void hwlink_kelo_power_board_update(hwlink_kelo_power_board* b) {
    HWLINK_ASSERT(b);
    HWLINK_ASSERT(b->msr_pdo);
    HWLINK_ASSERT(b->cmd_pdo);
    if (b->soc_msr)
        *b->soc_msr = HWLINK_PDO_U16(b->msr_pdo, hwlink_kelo_power_board_api_msr_pdo, bmsm_soc);
    if (b->voltage_msr) *b->voltage_msr = MSR(bmsm_voltage);
    if (b->current_msr) *b->current_msr = MSR(bmsm_current);
    if (b->power_msr) *b->power_msr = MSR(output_power);
    /* Commands are one-shot: written after this call, they leave with the next frame and are
     * cleared by the next call. */
    hwlink_pdo_put_u32(b->cmd_pdo, CMD_OFFSET(generic_command), 0);
    hwlink_pdo_put_u32(b->cmd_pdo, CMD_OFFSET(charge_command), 0);
    hwlink_pdo_put_u16(b->cmd_pdo, CMD_OFFSET(shutdown_command), 0);
}
