/* Test-only entry points of the software token module: failure injection and a call
 * trace. Production callers never use them. */
#ifndef VQPKCS11_SOFTTOKEN_TEST_H
#define VQPKCS11_SOFTTOKEN_TEST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next call of `function` (a Cryptoki or extension name such as "C_Sign" or
 * "C_EX_GetJournal") returns `rv` without doing anything. Injections queue up. The
 * environment variable VQPKCS11_INJECT="C_Login=0xA4,C_Sign=0x30" does the same at
 * C_Initialize, for modules loaded by another program. */
void vqpkcs11_test_inject(const char* function, unsigned long rv);

/* Starts (1) or stops (0) recording calls; starting clears the trace. */
void vqpkcs11_test_trace(int enable);

/* Copies the trace, one "name rv" line per call (rv in hexadecimal), into `buffer`
 * when it has room, and returns the trace's length in bytes (without terminator). */
size_t vqpkcs11_test_trace_read(char* buffer, size_t size);

/* Drops pending injections and the trace. */
void vqpkcs11_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
