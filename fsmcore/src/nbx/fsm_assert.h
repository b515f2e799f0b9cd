/* Assertions of fsmcore: on in every build type, whatever NDEBUG says.
 *
 * FSM_ASSERT(expr) stops the program with the expression as its text, like assert().
 * FSM_ASSERT_TEXT(expr, text) checks expr but names the condition as `text`, for conditions whose
 * usual wording the compiler rejects (an unsigned index compared with >= 0).
 * Both report through the C library's own assertion reporter, so the line is assert()'s.
 */
#ifndef FSMCORE_SRC_NBX_FSM_ASSERT_H
#define FSMCORE_SRC_NBX_FSM_ASSERT_H

/* glibc's reporter behind assert() (an LSB interface); <assert.h> declares it only when NDEBUG is
 * not defined. */
extern void __assert_fail(const char* assertion, const char* file, unsigned int line,
                          const char* function) __attribute__((__noreturn__));

#define FSM_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))
#define FSM_ASSERT(expr) FSM_ASSERT_TEXT(expr, #expr)

#endif
