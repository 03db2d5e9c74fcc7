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

/* ---- Cipher object operations ---- */

/* Modes (`mode` of vq_crypt_cipher_params). */
#define VQ_CRYPT_MODE_ECB 0
#define VQ_CRYPT_MODE_CNT 1 /* counter mode of GOST 28147-89 */
#define VQ_CRYPT_MODE_CTR 2
#define VQ_CRYPT_MODE_CFB 3
#define VQ_CRYPT_MODE_CBC 4
#define VQ_CRYPT_MODE_OFB 5
#define VQ_CRYPT_MODE_MGM 6

/* Key meshing (`meshing` of the cipher and MAC parameter records). */
#define VQ_CRYPT_MESHING_DEFAULT 0 /* CryptoPro for ids 16-20, none for 32 and 48 */
#define VQ_CRYPT_MESHING_NONE 1
#define VQ_CRYPT_MESHING_ACPKM 2
#define VQ_CRYPT_MESHING_OMAC_ACPKM 3 /* MACs only: ACPKM-Master */

/* Largest IV (shift register) a mode takes. */
#define VQ_CRYPT_MAX_IV_LEN 64

typedef struct vq_crypt_cipher_params {
  int mode;
  int meshing;
  size_t section_size; /* bytes between key changes; 0: the cipher's default */
  size_t segment_size; /* s in bytes; 0: the block size */
  const uint8_t* iv;
  size_t iv_len;
  const uint8_t* aad; /* MGM only */
  size_t aad_len;
} vq_crypt_cipher_params;

/* 3 null argument, 16 context without rng, 5 unknown id, 6 no memory. */
int vq_crypt_cipher_create(vq_crypt_ctx* ctx, unsigned cipher_id, vq_crypt_cipher** out);
/* Full duplicate (key context, masks, mode state, sub-cipher); *out is written only on success. */
int vq_crypt_cipher_copy(const vq_crypt_cipher* src, vq_crypt_cipher** out);
/* Wipes and releases the object; null is ignored. */
void vq_crypt_cipher_destroy(vq_crypt_cipher* cipher);

/* A failed init leaves the object idle (state 0): updates are refused until an init succeeds. */
int vq_crypt_cipher_encrypt_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                                 const vq_crypt_cipher_params* params);
int vq_crypt_cipher_decrypt_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                                 const vq_crypt_cipher_params* params);

/* `in` and `out` must not overlap (15); use the in-place forms for that. */
int vq_crypt_cipher_encrypt_update(vq_crypt_cipher* cipher, const uint8_t* in, uint8_t* out, size_t len);
int vq_crypt_cipher_decrypt_update(vq_crypt_cipher* cipher, const uint8_t* in, uint8_t* out, size_t len);
int vq_crypt_cipher_encrypt_update_in_place(vq_crypt_cipher* cipher, uint8_t* buffer, size_t len);
int vq_crypt_cipher_decrypt_update_in_place(vq_crypt_cipher* cipher, uint8_t* buffer, size_t len);

/* Ends the operation: wipes the key context and the mode state; null is ignored. */
void vq_crypt_cipher_encrypt_final(vq_crypt_cipher* cipher);
void vq_crypt_cipher_decrypt_final(vq_crypt_cipher* cipher);

/* Segment size n, no meshing, and the cipher's default meshing and section size. */
void vq_crypt_set_cipher_default_params(vq_crypt_cipher* cipher);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_CIPHER_H */
