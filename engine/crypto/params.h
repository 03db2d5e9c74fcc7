// Maps from OpenSSL NIDs and flags to primitives identifiers, conversions of primitives
// and PKCS#11 return codes into engine reasons, and the byte form of a GOST public key
// (little-endian x then little-endian y, 64 bytes on 256-bit curves, 128 on 512-bit ones).
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/ec.h>

#include "vq_crypt/gost3410.h"
#include "vqpkcs11/cryptoki.h"

// Room for the public key of any GOST curve.
constexpr size_t kGostPublicKeyMaxLen = 128;

int zq_eng_public_key_to_buf(const EC_KEY* key, uint8_t* buf, size_t* len);
// The same for a point of the group; a null `buf` asks for the length.
int zq_eng_point_to_buf(const EC_GROUP* group, const EC_POINT* point, uint8_t* buf, size_t* len);
int zq_eng_set_ossl_pub_key_from_buf(EC_KEY* key, const uint8_t* buf, size_t len);
int zq_eng_set_ecdsa_pub_key_from_buf(EC_KEY* key, const uint8_t* der, size_t len);
// The primitives key's public half, computed from its private half if needed.
int zq_eng_set_ossl_pub_key_from_crypt(EC_KEY* key, const vq_crypt_ec_key* crypt_key);

int zq_eng_get_ec_params_from_nid(int curve_nid);
int zq_eng_get_hash_alg_from_nid(int digest_nid);
int zq_eng_get_cipher_alg_from_gost89_paramset_nid(int nid);
// CryptoPro A-D or TC26 Z: the GOST 28147-89 parameter sets with an S-box here.
bool zq_eng_is_gost89_paramset_nid(int nid);
int zq_eng_get_cipher_mode_from_cipher_flags(unsigned long flags, bool counter);

struct zq_eng_tlstree_params {
  uint64_t c1, c2, c3;
};
extern const zq_eng_tlstree_params magma_params;
extern const zq_eng_tlstree_params kuznechik_params;
const zq_eng_tlstree_params& zq_eng_get_tlstree_params(int cipher_id);

// Engine reason for a primitives return code, and for a PKCS#11 return value.
int zq_eng_convert_crypt_err(int code);
int zq_eng_convert_p11_err(CK_RV rv);
