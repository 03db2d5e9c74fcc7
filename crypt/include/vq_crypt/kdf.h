/* Key export, wrap and derivation: RFC 4357 KEK diversification and key wrap on
 * GOST 28147-89, KExp15/KImp15, KDF_GOSTR3411_2012_256, KDF_TREE_GOSTR3411_2012_256 and the
 * TLSTREE key tree of RFC 9189. */
#ifndef VQ_CRYPT_KDF_H
#define VQ_CRYPT_KDF_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vq_crypt_hmac;

/* Result of the RFC 4357 wrap, input of the unwrap. */
typedef struct vq_crypt_wrapped_key {
  uint8_t ukm[16]; /* the first ukm_len bytes are meaningful */
  uint64_t ukm_len;
  uint8_t encrypted_key[32];
  uint8_t mac[4];
} vq_crypt_wrapped_key;

int vq_crypt_diversify4357_in_place(vq_crypt_ctx* ctx, unsigned cipher_id, uint8_t* kek, size_t kek_len,
                                    const uint8_t* ukm, size_t ukm_len);
int vq_crypt_kexp_28147(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                        const uint8_t* key, size_t key_len, const uint8_t* ukm, size_t ukm_len,
                        vq_crypt_wrapped_key* out);
/* 10 on a MAC mismatch, with the 32 output bytes zeroed. */
int vq_crypt_kimp_28147(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                        const vq_crypt_wrapped_key* wrapped, uint8_t* key_out, size_t key_out_capacity);
int vq_crypt_wrap_4357(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                       const uint8_t* key, size_t key_len, const uint8_t* ukm, size_t ukm_len,
                       vq_crypt_wrapped_key* out);
int vq_crypt_unwrap_4357(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                         const vq_crypt_wrapped_key* wrapped, uint8_t* key_out, size_t key_out_capacity);

/* KExp15 (Magma 32 or Kuznyechik 48): 32 + n bytes. *out_len receives the length first;
 * a null `out` is a size query. */
int vq_crypt_kexp_15(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* mac_key, size_t mac_key_len,
                     const uint8_t* enc_key, size_t enc_key_len, const uint8_t* key, size_t key_len,
                     const uint8_t* iv, size_t iv_len, uint8_t* out, size_t* out_len);
/* 10 on a tag mismatch, with the output left untouched. */
int vq_crypt_kimp_15(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* mac_key, size_t mac_key_len,
                     const uint8_t* enc_key, size_t enc_key_len, const uint8_t* wrapped, size_t wrapped_len,
                     const uint8_t* iv, size_t iv_len, uint8_t* key_out, size_t key_out_capacity);

/* Bytes offset .. offset + count - 1 of the L-byte KDF_TREE output; `data` is
 * label || 0x00 || seed; R is the width of the block number (1..4). */
int vq_crypt_kdf_tree_gostr3411_2012_256(vq_crypt_ctx* ctx, const uint8_t* key, size_t key_len,
                                         const uint8_t* data, size_t data_len, unsigned R, size_t L,
                                         size_t offset, size_t count, uint8_t* out);
/* The same on an existing HMAC object (hash type 1). */
int vq_crypt_kdf_tree_gostr3411_2012_256_internal(struct vq_crypt_hmac* hmac, const uint8_t* key,
                                                  size_t key_len, const uint8_t* data, size_t data_len,
                                                  unsigned R, size_t L, size_t offset, size_t count,
                                                  uint8_t* out);
/* KDF_GOSTR3411_2012_256: the tree form with R = 1, offset 0 and count L. */
int vq_crypt_kdf_gostr3411_2012_256_internal(struct vq_crypt_hmac* hmac, const uint8_t* key, size_t key_len,
                                             const uint8_t* data, size_t data_len, uint8_t* out, size_t L);

/* TLSTREE masks C1, C2, C3 of RFC 9189. */
typedef struct vq_crypt_tlstree_params {
  uint64_t c1;
  uint64_t c2;
  uint64_t c3;
} vq_crypt_tlstree_params;

#define VQ_CRYPT_TLSTREE_ROOT_SET 1u
#define VQ_CRYPT_TLSTREE_CACHE_VALID 2u

typedef struct vq_crypt_tlstree {
  vq_crypt_ctx* ctx;
  struct vq_crypt_hmac* hmac; /* Streebog-256, owned */
  unsigned flags;
  pthread_mutex_t mutex;
  uint8_t root_key[32];
  uint64_t last_seq; /* sequence number of the cached keys */
  uint64_t c1;
  uint64_t c2;
  uint64_t c3;
  uint8_t k1[32];
  uint8_t k2[32];
  uint8_t k3[32];
} vq_crypt_tlstree;

int vq_crypt_tlstree_create(vq_crypt_ctx* ctx, vq_crypt_tlstree** out);
int vq_crypt_tlstree_copy(const vq_crypt_tlstree* source, vq_crypt_tlstree** out);
/* Wipes the keys, destroys the mutex and the HMAC object; null is ignored. */
void vq_crypt_tlstree_destroy(vq_crypt_tlstree* tree);
int vq_crypt_tlstree_init(vq_crypt_tlstree* tree, const uint8_t* root_key, size_t root_key_len,
                          const vq_crypt_tlstree_params* params);
int vq_crypt_tlstree_final(vq_crypt_tlstree* tree);
int vq_crypt_tlstree_get_key(vq_crypt_tlstree* tree, uint64_t seq, uint8_t* out, size_t out_len);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_KDF_H */
