// Software GOST keys, whose private operations run on the GOST primitives, and the
// software digester that runs the engine's GOST digests until a token session is attached.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "../key.h"  // the engine key classes, not this file
#include "util/digester.h"

// zq_eng_soft_gost_ec_key: no fields beyond its base's.
struct zq_eng_soft_gost_ec_key_inst : zq_eng_gost_ec_key_inst {};

struct zq_eng_soft_gost_ec_key_vtable : zq_eng_gost_ec_key_vtable {
  int (*generate)(zq_eng_key* self);
  // `pub` is little-endian x || y.
  int (*set_pub_key)(zq_eng_key* self, const uint8_t* pub, size_t len);
  int (*set_priv_key)(zq_eng_key* self, const BIGNUM* priv);
};

const zq_eng_soft_gost_ec_key_vtable* zq_eng_soft_gost_ec_key_vtable_get();
// Attached to `ec` on success, which then owns it; the all-null pair on failure.
zq_eng_key zq_eng_soft_gost_ec_key_new(EC_KEY* ec, int algorithm_nid, int paramset_nid);
// A new EC_KEY with the engine's EC method and a software key on the parameter set's
// curve, without halves yet; null on failure.
EC_KEY* zq_eng_new_soft_ossl_ec_key(int algorithm_nid, int paramset_nid);
// Makes the primitives key hold the EC_KEY's current scalar and point (set through
// OpenSSL's setters or copied in) when they differ from what it holds; a pair the decoder
// would not read back, or a point that does not go with the scalar, is refused.
int zq_eng_soft_gost_ec_key_follow(zq_eng_key* self);
// For the EC_KEY's private-key setter: loads `priv` with its point, or refuses it as
// above; the EC_KEY's point then follows the scalar.
int zq_eng_soft_gost_ec_key_check_private(zq_eng_key* self, const BIGNUM* priv);
// For the EC_KEY's public-key setter: refuses a point the decoder would not read back.
int zq_eng_soft_gost_ec_key_check_public(zq_eng_key* self, const EC_POINT* point);
// The software key hung on `ec`, or null when `ec` carries another or none.
const zq_eng_soft_gost_ec_key_vtable* zq_eng_soft_gost_ec_key_table(const EC_KEY* ec, zq_eng_key* out);

// zq_eng_soft_digester
struct vq_crypt_hash;
struct zq_eng_soft_digester_inst : zq_eng_digester_inst {
  vq_crypt_hash* hash;  // owned
};

const zq_eng_digester_vtable* zq_eng_soft_digester_vtable_get();
// GOST R 34.11-94 for 809, GOST R 34.11-2012 512-bit for 983, 256-bit for any other NID.
zq_eng_digester zq_eng_soft_digester_new(int hash_nid);
