#ifndef VQ_CRYPT_SBOX_H
#define VQ_CRYPT_SBOX_H

/* Substitution tables of GOST 28147-89 and GOST R 34.11-94 and their expansion
 * into the four 32-bit lookup tables of the round function. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 8 rows of 16 four-bit values; row 0 substitutes bits 28-31 of the round value
 * (K8), row 7 bits 0-3 (K1). */
extern const uint8_t sbox_gost28147_tc26_Z[128];
extern const uint8_t sbox_gost28147_crypto_pro_A[128];
extern const uint8_t sbox_gost28147_crypto_pro_B[128];
extern const uint8_t sbox_gost28147_crypto_pro_C[128];
extern const uint8_t sbox_gost28147_crypto_pro_D[128];
extern const uint8_t sbox_gost3411_94_crypto_pro[128];
extern const uint8_t sbox_gost3411_94_test[128];

/* Cipher ids 16-20 give Z, CryptoPro-A, -B, -C, -D; any other id gives null. */
const uint8_t* vq_crypt_gost28147_get_sbox(int cipher_id);

/* Hash type 0 gives the CryptoPro set, 3 the test set; any other type gives null. */
const uint8_t* vq_crypt_get_gost3411_94_sbox(int hash_type);

/* Expands a table into T0..T3 (tables[0..255] .. tables[768..1023]) so that the
 * round function f(v) = S(v) <<< 11 is
 * T0[v >> 24] | T1[(v >> 16) & 255] | T2[(v >> 8) & 255] | T3[v & 255]. */
void vq_crypt_gost28147_set_sbox(uint32_t tables[1024], const uint8_t sbox[128]);

#ifdef __cplusplus
}
#endif

#endif
