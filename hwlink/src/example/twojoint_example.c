/* Steps the two-joint simulation ten times from rest with commands 0.1 and 0.2 and prints the two
 * positions after each step. */
#include <stdio.h>

#include <hwlink/functions/2dof.h>

int main(void) {
    double pos[2] = {0.0, 0.0};
    double vel[2] = {0.0, 0.0};
    const double cmd[2] = {0.1, 0.2};
    hwlink_2dof_nbx robot = {.jnt_pos_msr = pos, .jnt_vel_msr = vel, .jnt_vel_cmd = cmd};

    for (int step = 0; step < 10; step++) {
        hwlink_2dof_update(&robot);
        printf("%f - %f\n", pos[0], pos[1]);
    }
    return 0;
}
