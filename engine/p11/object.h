// PKCS#11 key objects and dealers over a wrapped session.
//
// A key object names one token object by handle, keeps a session reference and reads,
// once at construction and under the session lock, the public values the engine needs.
// A dealer holds only a session reference and runs one kind of private-key operation on
// the token with a key object given per call. Constructors return the all-null pair on
// failure; the `_new_null` handles stand for "no object".
#pragma once

#include <cstddef>

#include <openssl/bn.h>

#include "key.h"
#include "p11/session.h"
#include "util/object.h"
#include "vqpkcs11/cryptoki.h"
#include "vqpkcs11/vendor.h"

static_assert(sizeof(size_t) == sizeof(CK_ULONG), "token keys pass their size_t lengths as CK_ULONG");

// A buffer from the OpenSSL allocator, owned by whoever receives it; {null, 0} on failure.
struct zq_eng_p11_buffer {
  unsigned char* data;
  size_t len;
};

// zq_eng_p11_object and its key classes. Every handle of this family is typed by the
// base; the class's own table type is reached with zq_eng_p11_table<T>().
struct zq_eng_p11_object_vtable;
struct zq_eng_p11_object_inst {
  zq_eng_p11_sess session;    // one reference
  CK_OBJECT_HANDLE handle;    // 0: none or invalidated
};
using zq_eng_p11_object = zq_eng_handle<zq_eng_p11_object_vtable, zq_eng_p11_object_inst>;

struct zq_eng_p11_object_vtable {
  void (*free)(zq_eng_p11_object* self);
  int (*invalidate)(zq_eng_p11_object* self);
  int (*destroy)(zq_eng_p11_object* self);
};

// Keys that carry an algorithm (RSA: 6; ECDSA: 794, or 0 for the empty object; GOST: 811,
// 979, 980) and, for ECDSA and GOST, a parameter-set NID.
struct zq_eng_p11_key_inst : zq_eng_p11_object_inst {
  int algorithm_nid;
  int paramset_nid;  // unused for RSA
  BIGNUM* modulus;   // RSA only
  BIGNUM* exponent;  // RSA public keys only
  unsigned char* value;  // ECDSA CKA_EC_POINT, GOST CKA_VALUE: public keys only
  size_t value_len;
};

struct zq_eng_p11_key_vtable : zq_eng_p11_object_vtable {
  int (*get_algorithm_nid)(zq_eng_p11_object* self);
  int (*get_paramset_nid)(zq_eng_p11_object* self);  // ECDSA and GOST
  const BIGNUM* (*get0_modulus)(zq_eng_p11_object* self);   // RSA
  const BIGNUM* (*get0_exponent)(zq_eng_p11_object* self);  // RSA public
  zq_eng_p11_buffer (*get0_value)(zq_eng_p11_object* self);  // ECDSA and GOST public, not a copy
};

struct zq_eng_p11_secret_key_vtable : zq_eng_p11_object_vtable {
  // CKA_VALUE, read under the session lock.
  zq_eng_p11_buffer (*get_value)(zq_eng_p11_object* self);
};

// Attribute reads; every caller holds the session lock.
zq_eng_p11_buffer zq_eng_p11_object_get_buffer_attr(zq_eng_p11_object* self, CK_ATTRIBUTE_TYPE type);
int zq_eng_p11_object_get_ulong_attr(zq_eng_p11_object* self, CK_ATTRIBUTE_TYPE type, CK_ULONG* out);

zq_eng_p11_object zq_eng_p11_rsa_private_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle);
zq_eng_p11_object zq_eng_p11_rsa_public_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle);
zq_eng_p11_object zq_eng_p11_ecdsa_private_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle);
zq_eng_p11_object zq_eng_p11_ecdsa_private_key_new_clone(const zq_eng_p11_object* source);
zq_eng_p11_object zq_eng_p11_ecdsa_public_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle);
zq_eng_p11_object zq_eng_p11_gost_private_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle);
zq_eng_p11_object zq_eng_p11_gost_public_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle);
zq_eng_p11_object zq_eng_p11_secret_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle);
zq_eng_p11_object zq_eng_p11_rsa_private_key_new_null();
zq_eng_p11_object zq_eng_p11_gost_private_key_new_null();
zq_eng_p11_object zq_eng_p11_secret_key_new_null();

inline const zq_eng_p11_key_vtable* zq_eng_p11_key_table(const zq_eng_p11_object* h) {
  return static_cast<const zq_eng_p11_key_vtable*>(h->vtable);
}
inline const zq_eng_p11_secret_key_vtable* zq_eng_p11_secret_table(const zq_eng_p11_object* h) {
  return static_cast<const zq_eng_p11_secret_key_vtable*>(h->vtable);
}

// Dealers. Output lengths are CK_ULONG*: the capacity in, the length produced out.
struct zq_eng_p11_dealer_inst {
  zq_eng_p11_sess session;  // one reference
};

struct zq_eng_p11_rsa_dealer_vtable;
using zq_eng_p11_rsa_dealer = zq_eng_handle<zq_eng_p11_rsa_dealer_vtable, zq_eng_p11_dealer_inst>;
struct zq_eng_p11_rsa_dealer_vtable {
  void (*free)(zq_eng_p11_rsa_dealer* self);
  int (*sign)(zq_eng_p11_rsa_dealer* self, zq_eng_p11_object* key, const unsigned char* data, size_t len,
              unsigned char* out, CK_ULONG* outlen, const zq_eng_rsa_padding* padding);
  int (*decrypt)(zq_eng_p11_rsa_dealer* self, zq_eng_p11_object* key, const unsigned char* in, size_t len,
                 unsigned char* out, CK_ULONG* outlen, const zq_eng_rsa_padding* padding);
};

struct zq_eng_p11_ecdsa_dealer_vtable;
using zq_eng_p11_ecdsa_dealer = zq_eng_handle<zq_eng_p11_ecdsa_dealer_vtable, zq_eng_p11_dealer_inst>;
struct zq_eng_p11_ecdsa_dealer_vtable {
  void (*free)(zq_eng_p11_ecdsa_dealer* self);
  int (*sign)(zq_eng_p11_ecdsa_dealer* self, zq_eng_p11_object* key, const unsigned char* data, size_t len,
              unsigned char* out, CK_ULONG* outlen);
  // ECDH; the result is a secret-key object on the token.
  zq_eng_p11_object (*derive)(zq_eng_p11_ecdsa_dealer* self, const unsigned char* peer, size_t peer_len,
                              zq_eng_p11_object* key);
};

struct zq_eng_p11_gost_dealer_vtable;
using zq_eng_p11_gost_dealer = zq_eng_handle<zq_eng_p11_gost_dealer_vtable, zq_eng_p11_dealer_inst>;
struct zq_eng_p11_gost_dealer_vtable {
  void (*free)(zq_eng_p11_gost_dealer* self);
  zq_eng_p11_gost_dealer (*clone)(zq_eng_p11_gost_dealer* self);
  int (*generate_random)(zq_eng_p11_gost_dealer* self, unsigned char* buf, size_t len);
  int (*sign)(zq_eng_p11_gost_dealer* self, zq_eng_p11_object* key, const unsigned char* hash, size_t len,
              unsigned char* out, CK_ULONG* outlen);
  zq_eng_p11_object (*derive_keg)(zq_eng_p11_gost_dealer* self, zq_eng_p11_object* key,
                                  const zq_eng_gost_derive_record* record);
  zq_eng_p11_object (*derive_vko)(zq_eng_p11_gost_dealer* self, zq_eng_p11_object* key,
                                  const zq_eng_gost_derive_record* record);
  // `outlen`: the capacity in, the length the token produced out.
  int (*digest)(zq_eng_p11_gost_dealer* self, int hash_nid, const unsigned char* data, size_t len,
                unsigned char* out, size_t* outlen);
};

zq_eng_p11_rsa_dealer zq_eng_p11_rsa_dealer_new(zq_eng_p11_sess session);
zq_eng_p11_rsa_dealer zq_eng_p11_rsa_dealer_new_null();
zq_eng_p11_ecdsa_dealer zq_eng_p11_ecdsa_dealer_new(zq_eng_p11_sess session);
zq_eng_p11_ecdsa_dealer zq_eng_p11_ecdsa_dealer_new_clone(const zq_eng_p11_ecdsa_dealer* source);
zq_eng_p11_gost_dealer zq_eng_p11_gost_dealer_new(zq_eng_p11_sess session);
zq_eng_p11_gost_dealer zq_eng_p11_gost_dealer_new_null();
