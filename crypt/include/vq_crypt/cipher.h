/* The cipher object: a block cipher bound to a mode and a key-change rule. */
#ifndef VQ_CRYPT_CIPHER_H
#define VQ_CRYPT_CIPHER_H

#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cipher identifiers. */
#define VQ_CRYPT_CIPHER_GOST28147_Z 16
#define VQ_CRYPT_CIPHER_GOST28147_A 17
#define VQ_CRYPT_CIPHER_GOST28147_B 18
#define VQ_CRYPT_CIPHER_GOST28147_C 19
#define VQ_CRYPT_CIPHER_GOST28147_D 20
#define VQ_CRYPT_CIPHER_MAGMA 32
#define VQ_CRYPT_CIPHER_KUZNECHIK 48

#define VQ_CRYPT_CIPHER_MODE_STATE_SIZE 88

typedef struct vq_crypt_cipher vq_crypt_cipher;

/* Block operations of the cipher: they receive the key context, not the object. */
typedef int (*vq_crypt_key_schedule_fn)(vq_crypt_cipher* cipher, const uint8_t key[32]);
typedef void (*vq_crypt_block_fn)(void* key_context, const uint8_t* in, uint8_t* out);
typedef void (*vq_crypt_key_cleanup_fn)(void* key_context);
/* Mode operation: processes `len` bytes; `in` may equal `out`. */
typedef void (*vq_crypt_mode_fn)(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
/* Key change run at section ends. */
typedef int (*vq_crypt_meshing_fn)(vq_crypt_cipher* cipher, int flag);

struct vq_crypt_cipher {
  uint8_t mode_state[VQ_CRYPT_CIPHER_MODE_STATE_SIZE]; /* first member: 8-byte aligned */
  vq_crypt_block_fn encrypt_block;
  vq_crypt_block_fn decrypt_block;
  vq_crypt_key_schedule_fn key_schedule;
  vq_crypt_key_cleanup_fn key_cleanup;
  void* key_context; /* owned */
  vq_crypt_mode_fn mode_op;
  vq_crypt_meshing_fn meshing_op; /* null: no key changes */
  uint8_t keystream[16];
  size_t stream_pos;
  size_t block_size;
  size_t segment_size;
  size_t register_tail;
  size_t section_size;
  size_t section_fill;
  size_t key_change_counter; /* low three bits zero: the next key schedule redraws masks */
  uint32_t state;            /* 0 idle, 3 encrypting, 5 decrypting, 9 MAC (bit 0x10: MAC block seen) */
  uint32_t cipher_id;
  vq_crypt_ctx* ctx;           /* not owned */
  vq_crypt_cipher* sub_cipher; /* owned; ACPKM-Master key stream of OMAC-ACPKM */
};

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_CIPHER_H */
