/* Power-management board mapping block (contract in hwlink/functions/mirel_power_board.h). */
#include <hwlink/functions/mirel_power_board.h>

#include "hwlink/src/nbx/hwlink_assert.h"
#include "hwlink/src/nbx/kelo/pdo_field.h"

/* MSR reads one float field of the measurement image at its offset, widened to double; it relies
   on a variable `b` in scope. */
#define MSR(field) HWLINK_PDO_F32(b->msr_pdo, hwlink_mirel_power_board_api_msr_pdo, field)

/* Both images must be given. Each output pointer may be null, which skips that field only. */
void hwlink_mirel_power_board_update(hwlink_mirel_power_board* b) {
    HWLINK_ASSERT(b);
    HWLINK_ASSERT(b->msr_pdo);
    HWLINK_ASSERT(b->cmd_pdo);
    if (b->voltage_msr) *b->voltage_msr = MSR(voltage);
    if (b->current_msr) *b->current_msr = MSR(current);
    if (b->power_msr) *b->power_msr = MSR(power);
    if (b->status)
        *b->status = HWLINK_PDO_U16(b->msr_pdo, hwlink_mirel_power_board_api_msr_pdo, status);
    /* The time stamp is copied as the raw 64-bit integer of the image, with no conversion. */
    if (b->time_stamp)
        *b->time_stamp =
            HWLINK_PDO_U64(b->msr_pdo, hwlink_mirel_power_board_api_msr_pdo, time_stamp);
}
