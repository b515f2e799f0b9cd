/* ZoStandardDescriptors: descriptors 0, 1 and 2 are open in every program of the project.
 *
 * A program started with one of them closed would give that number to the first file or socket
 * it opens, and its own output (printf, perror, a failed assertion) would then go there: into a
 * connection, a device, a file it writes. ZoKeepStandardDescriptorsOpen opens /dev/null on each
 * of 0, 1 and 2 that is closed (0 to read, 1 and 2 to write) and leaves open ones alone.
 * A program linked through the CMake rule zaos_program() runs it before main and before its own
 * static constructors (a constructor of the earliest priority a program may use), so nothing it
 * opens can take those numbers.
 *
 * Errors: -1 with errno when /dev/null cannot be opened (the descriptors are then as they were,
 * but for those opened already), else 0. Thread rules: start-up only, before other threads. C11
 * and C++ alike.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int ZoKeepStandardDescriptorsOpen(void);
/* Which of 0, 1 and 2 were found closed and opened on /dev/null (bit 1 << fd), since the start:
 * a program whose output was closed may say so and stop. */
int ZoStandardDescriptorsFoundClosed(void);

#ifdef __cplusplus
}
#endif
