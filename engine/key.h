// Engine key classes: the objects hung on an OpenSSL RSA or EC_KEY that perform what the
// public half alone cannot (token operations, GOST primitives), the binding through the
// keys' extra data, and the engine's RSA and EC key methods that route private operations
// to an attached key object and leave every other key to OpenSSL.
//
// All slot functions take a pointer to a base-class handle; a derived class reads its own
// fields through its instance type, whose record begins with its base's fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "util/object.h"
#include "vq_crypt/gost3410.h"
#include "vqpkcs11/cryptoki.h"

// zq_eng_key: the abstract base. Slots 1 to 5 raise "function_not_permitted" here.
struct zq_eng_key_vtable;
struct zq_eng_key_inst {};
using zq_eng_key = zq_eng_handle<zq_eng_key_vtable, zq_eng_key_inst>;

struct zq_eng_key_vtable {
  void (*free)(zq_eng_key* self);
  int (*get_algorithm_nid)(zq_eng_key* self);
  // `params`: a zq_eng_rsa_padding* for RSA, an ECDSA_SIG** result for ECDSA, null for GOST.
  int (*sign)(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, unsigned char* sig, size_t* siglen,
              void* params);
  // 1 valid, 0 invalid, -1 error.
  int (*verify)(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, const unsigned char* sig, size_t siglen);
  // GOST key transport; `sender` is the sending key pair's EVP_PKEY.
  int (*encrypt)(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* cek,
                 size_t ceklen, EVP_PKEY* sender);
  int (*invalidate)(zq_eng_key* self);
};

// Handed to RSA sign and decrypt; zero where unused.
struct zq_eng_rsa_padding {
  int padding;  // OpenSSL's RSA padding value
  CK_RSA_PKCS_OAEP_PARAMS* oaep;
  CK_RSA_PKCS_PSS_PARAMS* pss;
};

// Filled by the GOST key's derive for the derive_keg and derive_vko slots.
struct zq_eng_gost_derive_record {
  uint8_t peer_key[128];  // little-endian x || y
  size_t peer_key_len;
  uint8_t ukm[32];
  size_t ukm_len;
};

// The per-context data of the GOST key methods (EVP_PKEY_CTX_get_data), as far as the
// key classes read it.
struct zq_eng_gost_pmeth_data {
  int paramset_nid;
  const EVP_MD* md;
  unsigned char* ukm;
  size_t ukm_length;
  int peer_key_set;
  int cipher_nid;
};

// zq_eng_rsa_key
struct zq_eng_rsa_key_inst : zq_eng_key_inst {
  RSA* rsa;
  int algorithm_nid;
};
struct zq_eng_rsa_key_vtable : zq_eng_key_vtable {
  int (*decrypt)(zq_eng_key* self, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen,
                 zq_eng_rsa_padding* padding);
};

// zq_eng_ecdsa_key
struct zq_eng_ecdsa_key_inst : zq_eng_key_inst {
  EC_KEY* ec;
  int algorithm_nid;
  int paramset_nid;
};
struct zq_eng_ecdsa_key_vtable : zq_eng_key_vtable {
  int (*get_paramset_nid)(zq_eng_key* self);
  int (*derive)(zq_eng_key* self, unsigned char** secret, size_t* secret_len, const EC_POINT* peer, const EC_KEY* own);
};

// Slot 8 of the token ECDSA key class: a copy of the key object for another EC_KEY.
struct zq_eng_ecdsa_clone_vtable : zq_eng_ecdsa_key_vtable {
  zq_eng_key (*clone)(zq_eng_key* self, EC_KEY* target);
};
const zq_eng_ecdsa_clone_vtable* zq_eng_hard_ecdsa_key_vtable_get();

// zq_eng_gost_ec_key
struct zq_eng_gost_ec_key_inst : zq_eng_key_inst {
  EC_KEY* ec;
  vq_crypt_ec_key* key;  // owned
  int algorithm_nid;     // 811, 979 or 980
};
struct zq_eng_gost_ec_key_vtable : zq_eng_key_vtable {
  int (*derive_keg)(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out, size_t outlen);
  int (*derive_vko)(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out, size_t outlen);
  int (*decrypt)(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                 size_t inlen);
  int (*derive)(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen);
};

template <class Inst>
inline Inst* zq_eng_key_fields(zq_eng_key* self) {
  return static_cast<Inst*>(self->instance);
}

// Binding. The set functions write the vtable slot first; 1 only if both writes succeed.
int zq_eng_set0_rsa_key(RSA* rsa, const zq_eng_key_vtable* vtable, zq_eng_key_inst* instance);
int zq_eng_set0_ec_key(EC_KEY* ec, const zq_eng_key_vtable* vtable, zq_eng_key_inst* instance);
// The attached handle, or the null handle when no engine key is attached. No reference.
zq_eng_key zq_eng_get0_rsa_key(const RSA* rsa);
zq_eng_key zq_eng_get0_ec_key(const EC_KEY* ec);

// OpenSSL keys that use the engine's methods; they must be freed before the engine is.
RSA* zq_eng_new_ossl_rsa_key();
EC_KEY* zq_eng_new_ossl_ec_key();

// Assigns a GOST EC_KEY to an EVP_PKEY under `nid` (811, 979, 980); needs this engine to
// provide that NID's ASN.1 method.
int get_gost_key(EVP_PKEY** pkey, EC_KEY** ec, int nid);
// Free operation of the GOST ASN.1 methods.
void zq_eng_ameth_pkey_free(EVP_PKEY* pkey);

// zq_eng_key
const zq_eng_key_vtable* zq_eng_key_vtable_get();
void zq_eng_key_vtable_init(zq_eng_key_vtable* vtable);
zq_eng_key zq_eng_key_new_null();
void zq_eng_key_free(zq_eng_key* self);
void zq_eng_key_finish(zq_eng_key* self);

// zq_eng_rsa_key
const zq_eng_rsa_key_vtable* zq_eng_rsa_key_vtable_get();
void zq_eng_rsa_key_vtable_init(zq_eng_rsa_key_vtable* vtable);
int zq_eng_rsa_key_init(zq_eng_key* self, RSA* rsa, int algorithm_nid);
int zq_eng_rsa_key_finish(zq_eng_key* self);
void zq_eng_rsa_key_free(zq_eng_key* self);
int zq_eng_rsa_key_get_algorithm_nid(zq_eng_key* self);

// zq_eng_ecdsa_key
const zq_eng_ecdsa_key_vtable* zq_eng_ecdsa_key_vtable_get();
void zq_eng_ecdsa_key_vtable_init(zq_eng_ecdsa_key_vtable* vtable);
int zq_eng_ecdsa_key_init(zq_eng_key* self, EC_KEY* ec, int algorithm_nid, int paramset_nid);
int zq_eng_ecdsa_key_init_clone(zq_eng_key* self, EC_KEY* ec, const zq_eng_ecdsa_key_inst* source);
int zq_eng_ecdsa_key_finish(zq_eng_key* self);
void zq_eng_ecdsa_key_free(zq_eng_key* self);
int zq_eng_ecdsa_key_get_algorithm_nid(zq_eng_key* self);
int zq_eng_ecdsa_key_get_paramset_nid(zq_eng_key* self);
int zq_eng_ecdsa_key_set_pub_key(zq_eng_key* self, const uint8_t* buf, size_t len);
int zq_eng_ecdsa_key_derive(zq_eng_key* self, unsigned char** secret, size_t* secret_len, const EC_POINT* peer,
                            const EC_KEY* own);

// zq_eng_gost_ec_key
const zq_eng_gost_ec_key_vtable* zq_eng_gost_ec_key_vtable_get();
void zq_eng_gost_ec_key_vtable_init(zq_eng_gost_ec_key_vtable* vtable);
int zq_eng_gost_ec_key_init(zq_eng_key* self, EC_KEY* ec, int algorithm_nid, int paramset_nid);
void zq_eng_gost_ec_key_finish(zq_eng_key* self);
void zq_eng_gost_ec_key_free(zq_eng_key* self);
int zq_eng_gost_ec_key_get_algorithm_nid(zq_eng_key* self);
// `pub` is little-endian x || y, 64 or 128 bytes.
int zq_eng_gost_ec_key_set_pub_key(zq_eng_key* self, const uint8_t* pub, size_t len);
int zq_eng_gost_ec_key_verify(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, const unsigned char* sig,
                              size_t siglen);
int zq_eng_gost_ec_key_derive(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen);
// Key transport (slots 4 and 8).
int zq_eng_gost_ec_key_encrypt(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                               const unsigned char* cek, size_t ceklen, EVP_PKEY* sender);
int zq_eng_gost_ec_key_decrypt(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                               const unsigned char* in, size_t inlen);

// OpenSSL method hooks.
int zq_eng_rsameth_sign(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
int zq_eng_rsameth_dec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
int zq_eng_rsameth_finish(RSA* rsa);
ECDSA_SIG* zq_eng_ecmeth_sign_sig(const unsigned char* dgst, int dgst_len, const BIGNUM* kinv, const BIGNUM* r,
                                  EC_KEY* key);
int zq_eng_ecmeth_compute(unsigned char** psec, size_t* pseclen, const EC_POINT* peer, const EC_KEY* key);
void zq_eng_ecmeth_finish_ecdsa(EC_KEY* key);
int zq_eng_ecmeth_copy_ecdsa(EC_KEY* dest, const EC_KEY* src);
int zq_eng_ecmeth_set_private(EC_KEY* key, const BIGNUM* priv);
int zq_eng_ecmeth_set_public(EC_KEY* key, const EC_POINT* point);
