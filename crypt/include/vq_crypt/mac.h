/* Message authentication codes on a cipher object: the GOST 28147-89 MAC (ids 16-20) and
 * OMAC of GOST R 34.13-2015 (Magma, Kuznyechik), optionally OMAC-ACPKM. */
#ifndef VQ_CRYPT_MAC_H
#define VQ_CRYPT_MAC_H

#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vq_crypt_mac_params {
  int meshing;           /* 0 default, 1 none, 3 OMAC-ACPKM (ids 32 and 48) */
  size_t section_size;   /* bytes between key changes; 0: the cipher's default */
  size_t master_section; /* OMAC-ACPKM: section of the ACPKM-Master key stream */
  const uint8_t* iv;     /* GOST 28147-89 only: initial accumulator, or null */
  size_t iv_len;         /* 8 with an iv, 0 without */
} vq_crypt_mac_params;

/* A failed init leaves the object idle (state 0). */
int vq_crypt_mac_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                      const vq_crypt_mac_params* params);
int vq_crypt_mac_update(vq_crypt_cipher* cipher, const uint8_t* data, size_t len);
/* `out` null: *len = n (size query, the MAC keeps running). Otherwise writes the first
 * min(*len, n) bytes and stores that count; *len 0 is refused with 7. */
int vq_crypt_mac_final(vq_crypt_cipher* cipher, uint8_t* out, size_t* len);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_MAC_H */
