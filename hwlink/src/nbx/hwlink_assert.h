/* Assertions of the hwlink blocks: on in every build type, whatever NDEBUG says.
 *
 * HWLINK_ASSERT(expr) stops the program with the expression as its text, like assert().
 * HWLINK_ASSERT_TEXT(expr, text) checks expr but names the condition as `text`, for conditions
 * whose usual wording the compiler rejects (an unsigned compared with >= 0).
 * The line on standard error has the shape of the C library's own assertion message.
 */
#ifndef HWLINK_SRC_NBX_HWLINK_ASSERT_H
#define HWLINK_SRC_NBX_HWLINK_ASSERT_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

static inline void hwlink_assert_fail(const char* text, const char* file, unsigned line,
                                      const char* function) {
    fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
            line, function, text);
    fflush(stderr);
    abort();
}

#define HWLINK_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : hwlink_assert_fail(text, __FILE__, __LINE__, __func__))
#define HWLINK_ASSERT(expr) HWLINK_ASSERT_TEXT(expr, #expr)

#endif
