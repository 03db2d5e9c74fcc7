/* Hash functions GOST R 34.11-94 and GOST R 34.11-2012 (Streebog), the hash object
 * that hides the family, one-shot hashing and HMAC.
 *
 * Messages are taken and digests written in memory order: each 32- or 64-byte block
 * is the little-endian encoding of the standards' vector, so a digest is the byte
 * reversal of the number the standards print. */
#ifndef VQ_CRYPT_HASH_H
#define VQ_CRYPT_HASH_H

#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hash types (the `type` argument):
 *   0  GOST R 34.11-94, CryptoPro parameter set, 32-byte digest, HMAC block 32
 *   1  GOST R 34.11-2012, 256-bit, 32-byte digest, HMAC block 64
 *   2  GOST R 34.11-2012, 512-bit, 64-byte digest, HMAC block 64
 *   3  GOST R 34.11-94, test parameter set, 32-byte digest, HMAC block 32 */

typedef struct vq_crypt_gost3411_state {
  uint8_t h[32];
  uint32_t sigma[8]; /* control sum, least significant word first */
  uint8_t buffer[32];
  uint64_t total; /* bytes absorbed */
  uint64_t fill;  /* bytes in buffer */
  uint32_t sbox[1024];
  uint32_t round_keys[8];
} vq_crypt_gost3411_state;

typedef struct vq_crypt_streebog_state {
  uint8_t buffer[64];
  uint8_t h[64];
  uint64_t n[8]; /* bit counter, least significant word first */
  uint64_t sigma[8];
  uint64_t fill;
  int is512;
} vq_crypt_streebog_state;

typedef void (*vq_crypt_hash_init_fn)(void* state);
typedef void (*vq_crypt_hash_update_fn)(void* state, const uint8_t* data, size_t length);
typedef void (*vq_crypt_hash_final_fn)(void* state, uint8_t* out);

typedef struct vq_crypt_hash {
  vq_crypt_ctx* ctx;
  int type;
  void* state;
  vq_crypt_hash_init_fn init;
  vq_crypt_hash_update_fn update;
  vq_crypt_hash_final_fn final;
  size_t digest_size;
} vq_crypt_hash;

typedef struct vq_crypt_hmac {
  vq_crypt_ctx* ctx;
  vq_crypt_hash* hash;
  uint8_t key_block[64];
  size_t block_size;
  uint8_t keyed;
} vq_crypt_hmac;

/* Hash object. The state is allocated but not initialised by create. */
int vq_crypt_hash_create(vq_crypt_ctx* ctx, int type, vq_crypt_hash** out);
int vq_crypt_hash_copy(const vq_crypt_hash* source, vq_crypt_hash** out);
void vq_crypt_hash_destroy(vq_crypt_hash* hash);
int vq_crypt_hash_init(vq_crypt_hash* hash);
void vq_crypt_hash_update(vq_crypt_hash* hash, const uint8_t* data, size_t length);
/* Sets *length to the digest size; a null out only asks for it. 7 when the capacity
 * in *length is too small (the state stays as it was). The state is wiped after. */
int vq_crypt_hash_final(vq_crypt_hash* hash, uint8_t* out, size_t* length);
/* One-shot hash into out (digest size bytes); an unknown type does nothing. */
void vq_crypt_hash_single(int type, const uint8_t* data, size_t length, uint8_t* out);

/* GOST R 34.11-94. */
vq_crypt_gost3411_state* vq_crypt_gost3411_create_context(vq_crypt_malloc_fn malloc_fn);
vq_crypt_gost3411_state* vq_crypt_gost3411_copy_context(vq_crypt_malloc_fn malloc_fn,
                                                        const vq_crypt_gost3411_state* state);
void vq_crypt_gost3411_init_cp(vq_crypt_gost3411_state* state);
void vq_crypt_gost3411_init_test(vq_crypt_gost3411_state* state);
void vq_crypt_gost3411_update(vq_crypt_gost3411_state* state, const uint8_t* data, size_t length);
void vq_crypt_gost3411_final(vq_crypt_gost3411_state* state, uint8_t out[32]);
void vq_crypt_gost3411_single_cp(const uint8_t* data, size_t length, uint8_t out[32]);
void vq_crypt_gost3411_single_test(const uint8_t* data, size_t length, uint8_t out[32]);

/* GOST R 34.11-2012. */
vq_crypt_streebog_state* vq_crypt_streebog_create_context(vq_crypt_malloc_fn malloc_fn);
vq_crypt_streebog_state* vq_crypt_streebog_copy_context(vq_crypt_malloc_fn malloc_fn,
                                                        const vq_crypt_streebog_state* state);
void vq_crypt_streebog_init256(vq_crypt_streebog_state* state);
void vq_crypt_streebog_init512(vq_crypt_streebog_state* state);
void vq_crypt_streebog_update(vq_crypt_streebog_state* state, const uint8_t* data, size_t length);
/* Writes 64 bytes (512-bit) or 32 bytes (256-bit). */
void vq_crypt_streebog_final(vq_crypt_streebog_state* state, uint8_t* out);
void vq_crypt_streebog_single(int is512, const uint8_t* data, size_t length, uint8_t* out);

/* HMAC over any hash type (block 32 bytes for GOST R 34.11-94, 64 for Streebog). */
int vq_crypt_hmac_create(vq_crypt_ctx* ctx, int type, vq_crypt_hmac** out);
int vq_crypt_hmac_init(vq_crypt_hmac* hmac, const uint8_t* key, size_t key_length);
void vq_crypt_hmac_update(vq_crypt_hmac* hmac, const uint8_t* data, size_t length);
/* 1 when not keyed (size queries included); otherwise as vq_crypt_hash_final. */
int vq_crypt_hmac_final(vq_crypt_hmac* hmac, uint8_t* out, size_t* length);
/* Wipes the key block and releases the object; null is ignored. */
void vq_crypt_hmac_destroy(vq_crypt_hmac* hmac);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_HASH_H */
