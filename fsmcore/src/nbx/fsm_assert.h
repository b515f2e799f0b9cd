/* Assertions of fsmcore: on in every build type, whatever NDEBUG says.
 *
 * FSM_ASSERT(expr) stops the program with the expression as its text, like assert().
 * FSM_ASSERT_TEXT(expr, text) checks expr but names the condition as `text`, for conditions whose
 * usual wording the compiler rejects (an unsigned index compared with >= 0).
 * The line on standard error has the shape of the C library's own assertion message.
 */
#ifndef FSMCORE_SRC_NBX_FSM_ASSERT_H
#define FSMCORE_SRC_NBX_FSM_ASSERT_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

static inline void fsm_assert_fail(const char* text, const char* file, unsigned line,
                                   const char* function) {
    fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
            line, function, text);
    fflush(stderr);
    abort();
}

#define FSM_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : fsm_assert_fail(text, __FILE__, __LINE__, __func__))
#define FSM_ASSERT(expr) FSM_ASSERT_TEXT(expr, #expr)

#endif
