/* GOST block ciphers with masked key storage: GOST 28147-89 (ids 16-20), Magma (32)
 * and Kuznyechik (48). Keys inside key contexts are never held in the clear. */
#ifndef VQ_CRYPT_BLOCK_H
#define VQ_CRYPT_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/cipher.h"
#include "vq_crypt/ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key context of GOST 28147-89 and Magma: 1090 32-bit words.
 * 0-1023 expanded substitution, 1024-1031 shares A, 1032-1039 shares B,
 * 1040-1055 R, 1056 zero, 1057-1088 round masks, 1089 zero. */
#define VQ_CRYPT_GOST28147_KEY_CONTEXT_WORDS 1090
#define VQ_CRYPT_GOST28147_KEY_CONTEXT_SIZE (4 * VQ_CRYPT_GOST28147_KEY_CONTEXT_WORDS)
/* Key context of Kuznyechik (VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE, 592 bytes):
 * 0-159 masked round keys, 160-287 masked decryption keys, 288-447 masks E,
 * 448-575 masks F, 576-591 work block (kept zero: the rounds hold the state in
 * registers). */

/* Creators: cipher object and key context through the context's malloc. */
int vq_crypt_gost28147_create_context(vq_crypt_ctx* ctx, unsigned cipher_id, vq_crypt_cipher** out);
int vq_crypt_magma_create_context(vq_crypt_ctx* ctx, vq_crypt_cipher** out);
int vq_crypt_kuznechik_create_context(vq_crypt_ctx* ctx, vq_crypt_cipher** out);

/* Copiers: a whole duplicate of a key context, masks included; null on failure. */
void* vq_crypt_gost28147_copy_context(vq_crypt_malloc_fn malloc_fn, const void* key_context);
void* vq_crypt_kuznechik_copy_context(vq_crypt_malloc_fn malloc_fn, const void* key_context);

/* Block operations; `in` may equal `out`. */
int vq_crypt_gost28147_key_schedule_masked(vq_crypt_cipher* cipher, const uint8_t key[32]);
void vq_crypt_gost28147_encrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out);
void vq_crypt_gost28147_decrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out);
void vq_crypt_gost28147_key_cleanup(void* key_context);

int vq_crypt_magma_key_schedule_masked(vq_crypt_cipher* cipher, const uint8_t key[32]);
void vq_crypt_magma_encrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out);
void vq_crypt_magma_decrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out);

int vq_crypt_kuznechik_key_schedule_masked(vq_crypt_cipher* cipher, const uint8_t key[32]);
void vq_crypt_kuznechik_encrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out);
void vq_crypt_kuznechik_decrypt_block_masked(void* key_context, const uint8_t* in, uint8_t* out);
void vq_crypt_kuznechik_key_cleanup(void* key_context);

/* Runs of independent blocks (ECB, counter keystreams): the same result as the
 * single-block operations in a loop, several blocks interleaved. `in` may equal `out`. */
void vq_crypt_gost28147_encrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks);
void vq_crypt_gost28147_decrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks);
void vq_crypt_magma_encrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out, size_t blocks);
void vq_crypt_magma_decrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out, size_t blocks);
void vq_crypt_kuznechik_encrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks);
void vq_crypt_kuznechik_decrypt_blocks_masked(void* key_context, const uint8_t* in, uint8_t* out,
                                              size_t blocks);

/* Draws new round masks and shares for a 64-bit key context, keeping its key. */
int vq_crypt_gost28147_gen_mask(vq_crypt_ctx* ctx, void* key_context);

/* The 16-round MAC transform of GOST 28147-89, in place, on a masked schedule. */
void vq_crypt_gost28147_mac(void* key_context, uint8_t block[8]);

/* Unmasked Kuznyechik for the DRBG; `schedule` is a 592-byte area. */
void vq_crypt_kuznechik_key_schedule(void* schedule, const uint8_t key[32]);
void vq_crypt_kuznechik_encrypt_block(void* schedule, const uint8_t in[16], uint8_t out[16]);

/* Kuznyechik tables (GOST R 34.12-2015), blocks in the standard's printed order. Entry
 * 256*j + x of the LS tables holds bytes 0-7 (_01) or 8-15 (_23) of L applied to pi(x)
 * at byte j, as a native word whose memory image is those bytes; the inverse tables
 * likewise for L^-1 and pi^-1. */
extern const uint8_t vq_crypt_kuznechik_sbox[256];
extern const uint8_t vq_crypt_kuznechik_inv_sbox[256];
extern const uint8_t vq_crypt_kuznechik_iter_const[32][16];
extern const uint64_t vq_crypt_kuznechik_ls_table_01[16 * 256];
extern const uint64_t vq_crypt_kuznechik_ls_table_23[16 * 256];
extern const uint64_t vq_crypt_kuznechik_inv_ls_table_01[16 * 256];
extern const uint64_t vq_crypt_kuznechik_inv_ls_table_23[16 * 256];

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_BLOCK_H */
