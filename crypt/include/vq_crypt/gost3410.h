/* GOST R 34.10-2001/2012 keys on the seven standard curves (see ec.h for the ids):
 * key pairs, signatures of a digest and the VKO key agreement.
 *
 * Byte forms are little-endian: a private key is `size` bytes, a public key x || y,
 * a digest `size` bytes, a signature r || s. Functions with a variable-length output
 * take a length pointer: a null output asks for the size; a buffer shorter than
 * needed gives VQ_CRYPT_ERR_INVALID_LENGTH with the needed length stored. */
#ifndef VQ_CRYPT_GOST3410_H
#define VQ_CRYPT_GOST3410_H

#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/ctx.h"
#include "vq_crypt/ec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VQ_CRYPT_EC_ALG_GOST3410 1

typedef struct vq_crypt_ec_key vq_crypt_ec_key;

/* 32 for curves 42-45, 64 for 74-76, 0 for any other id. */
size_t vq_crypt_ec_get_private_key_size(int curve_id);

/* An empty key on a curve. 3 null ctx or out; 5 algorithm other than 1; 12 unknown curve;
 * 6 no memory. */
int vq_crypt_ec_key_create(vq_crypt_ctx* ctx, int algorithm, int curve_id, vq_crypt_ec_key** out);
/* Wipes the private scalar and releases the key; null is ignored. */
void vq_crypt_ec_key_destroy(vq_crypt_ec_key* key);

/* Sets either half or both. With `check`, a private half must lie in [1, q - 1], a public
 * half must be a curve point other than G and -G, and both must match (10 otherwise).
 * The key is unchanged on failure. A private half alone drops any stored public half. */
int vq_crypt_ec_set_key_pair(vq_crypt_ec_key* key, const uint8_t* public_key, size_t public_length,
                             const uint8_t* private_key, size_t private_length, int check);
/* Draws a private half with the context's rng2; the public half follows on demand. */
int vq_crypt_ec_generate_key_pair(vq_crypt_ec_key* key);

/* Public half (2 x size bytes), computed and stored first for a private-only key. */
int vq_crypt_ec_get_public_key(vq_crypt_ec_key* key, uint8_t* out, size_t* length);
int vq_crypt_ec_get_private_key(const vq_crypt_ec_key* key, uint8_t* out, size_t* length);
/* The curve id, 0 for a null key. */
int vq_crypt_ec_get_params(const vq_crypt_ec_key* key);

/* Signs a `size`-byte digest; the nonce comes from the context's rng. */
int vq_crypt_ec_sign(vq_crypt_ec_key* key, const uint8_t* digest, size_t digest_length, uint8_t* signature,
                     size_t* signature_length);
/* 0 for a valid signature, 11 for an invalid one. */
int vq_crypt_ec_verify(vq_crypt_ec_key* key, const uint8_t* digest, size_t digest_length,
                       const uint8_t* signature, size_t signature_length);

/* VKO: the hash of type `variant` (0 GOST R 34.11-94 CryptoPro, 1 Streebog-256,
 * 2 Streebog-512, 3 GOST R 34.11-94 test) over the shared point
 * (cofactor x UKM x d) x peer. The UKM is a little-endian integer; empty means 1. */
int vq_crypt_vko(int variant, vq_crypt_ec_key* key, const uint8_t* peer, size_t peer_length, const uint8_t* ukm,
                 size_t ukm_length, uint8_t* out, size_t* out_length);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_GOST3410_H */
