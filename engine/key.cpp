/*
 * Implements the engine's key classes and binds them to OpenSSL keys: each RSA or EC_KEY carries
 * two extra-data slots, a class table and an instance pointer, whose indices are registered once
 * per process. The engine's RSA and EC key methods are copies of OpenSSL's with a few hooks
 * replaced, and those hooks read the two slots on each call. A key with an attached object runs
 * the operation through the object's table; any other key is handed to OpenSSL's own code. Class
 * tables are filled by chained init functions, each calling its base's first, so a slot a class
 * leaves unset keeps the base's not-permitted stub. Init binds an object to its key, finish
 * detaches it, and free releases the record.
 */
#include "key.h"

#include <cstring>

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include "crypto/params.h"
#include "engine.h"
#include "gost_params.h"
#include "soft/key.h"
#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace {

// Extra-data indices: registered once per process, never 0, kept across engine re-creation.
int rsa_ex_index_vtable = 0;
// Both RSA indices share one description text; they differ only in the index number OpenSSL hands
// out.
int rsa_ex_index_self = 0;
int ec_ex_index_vtable = 0;
int ec_ex_index_self = 0;

// OpenSSL's EC defaults, saved when the engine's EC method is built.
void (*ossl_ec_finish)(EC_KEY*) = nullptr;
// These saved OpenSSL hooks are what the engine's EC hooks chain to after their own work; each
// stays null until register_eckey_meth runs.
int (*ossl_ec_copy)(EC_KEY*, const EC_KEY*) = nullptr;
int (*ossl_ec_set_private)(EC_KEY*, const BIGNUM*) = nullptr;
int (*ossl_ec_set_public)(EC_KEY*, const EC_POINT*) = nullptr;
int (*ossl_ecdh_compute_key)(unsigned char**, size_t*, const EC_POINT*, const EC_KEY*) = nullptr;

// Zero means "not registered", so an index OpenSSL returns as 0 is not kept: the loop asks again
// and keeps the next one. For example, a first call returning 0 leads to a second call, and its 1
// is stored. An index that is already set is left unchanged.
int register_index(int cls, const char* text, int* index) {
  while (*index == 0) {
    const int i = CRYPTO_get_ex_new_index(cls, 0, const_cast<char*>(text), nullptr, nullptr, nullptr);
    if (i < 0) return 0;
    *index = i;
  }
  return 1;
}

// The RSA method whose private operations a key without engine key falls back to.
const RSA_METHOD* rsa_fallback() {
  const RSA_METHOD* m = RSA_get_default_method();
  // If the default method is the engine's own RSA_meth, it is skipped for OpenSSL's PKCS#1 method,
  // so the fallback is never that method.
  return m && m != RSA_meth ? m : RSA_PKCS1_OpenSSL();
}

// Our keys carry RSA_FLAG_EXT_PKEY, which sends OpenSSL's own private operations to the
// CRT parts without looking: a key with no private exponent fails as OpenSSL fails it
// for a key without that flag, instead of crashing there.
bool rsa_fallback_possible(const RSA* rsa) {
  // Only the private exponent is checked, because the flag makes OpenSSL skip its own check.
  const BIGNUM* d = nullptr;
  RSA_get0_key(rsa, nullptr, nullptr, &d);
  if (d) return true;
  ERR_raise(ERR_LIB_RSA, RSA_R_MISSING_PRIVATE_KEY);
  return false;
}

// Shared body of every stub slot: it leaves "function_not_permitted" on the error queue and
// reports failure with 0.
int not_permitted() {
  ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
  return 0;
}

// Base-class stubs; derived classes overwrite only the slots they implement.
int key_get_algorithm_nid(zq_eng_key*) { return not_permitted(); }
int key_sign(zq_eng_key*, const unsigned char*, size_t, unsigned char*, size_t*, void*) { return not_permitted(); }
int key_verify(zq_eng_key*, const unsigned char*, size_t, const unsigned char*, size_t) { return not_permitted(); }
int key_encrypt(zq_eng_key*, EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t, EVP_PKEY*) {
  return not_permitted();
}
int key_invalidate(zq_eng_key*) { return not_permitted(); }

// GOST key objects hang only on keys of the GOST curves, which OpenSSL itself does not
// know by name; ECDSA key objects only on OpenSSL's named curves.
bool is_gost_key(const EC_KEY* ec) {
  // A key without a group, or one on a curve with no entry in the GOST parameter set table, counts
  // as non-GOST.
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  return group && zq_eng_gost_paramset_find(EC_GROUP_get_curve_name(group)) != nullptr;
}

// Leaves the OpenSSL key as one without engine key: {class table, null}.
int rsa_detach(RSA* rsa, const zq_eng_key_vtable* vtable) { return zq_eng_set0_rsa_key(rsa, vtable, nullptr); }
// Detaching keeps the class table in the vtable slot. Because get0 needs both slots set, the key
// then reads as having no engine key.
int ec_detach(EC_KEY* ec, const zq_eng_key_vtable* vtable) { return zq_eng_set0_ec_key(ec, vtable, nullptr); }

}  // namespace

// Binding

int zq_eng_set0_rsa_key(RSA* rsa, const zq_eng_key_vtable* vtable, zq_eng_key_inst* instance) {
  // A non-positive index means the methods were never built, so nothing is written. The vtable
  // slot is written first; if only that write succeeds, get0 still returns the null handle because
  // the instance slot is empty.
  if (!rsa || rsa_ex_index_vtable <= 0) return 0;
  const int a = RSA_set_ex_data(rsa, rsa_ex_index_vtable, const_cast<zq_eng_key_vtable*>(vtable));
  const int b = RSA_set_ex_data(rsa, rsa_ex_index_self, instance);
  return a == 1 && b == 1;
}

int zq_eng_set0_ec_key(EC_KEY* ec, const zq_eng_key_vtable* vtable, zq_eng_key_inst* instance) {
  if (!ec || ec_ex_index_vtable <= 0) return 0;
  const int a = EC_KEY_set_ex_data(ec, ec_ex_index_vtable, const_cast<zq_eng_key_vtable*>(vtable));
  const int b = EC_KEY_set_ex_data(ec, ec_ex_index_self, instance);
  return a == 1 && b == 1;
}

// Returns a handle only when both the class table and the instance are present; every other case,
// including a null key, yields the base class's null handle.
zq_eng_key zq_eng_get0_rsa_key(const RSA* rsa) {
  if (rsa && rsa_ex_index_vtable > 0) {
    auto* vtable = static_cast<const zq_eng_key_vtable*>(RSA_get_ex_data(rsa, rsa_ex_index_vtable));
    auto* self = static_cast<zq_eng_key_inst*>(RSA_get_ex_data(rsa, rsa_ex_index_self));
    if (vtable && self) return {vtable, self};
  }
  return zq_eng_key_new_null();
}

zq_eng_key zq_eng_get0_ec_key(const EC_KEY* ec) {
  if (ec && ec_ex_index_vtable > 0) {
    auto* vtable = static_cast<const zq_eng_key_vtable*>(EC_KEY_get_ex_data(ec, ec_ex_index_vtable));
    auto* self = static_cast<zq_eng_key_inst*>(EC_KEY_get_ex_data(ec, ec_ex_index_self));
    if (vtable && self) return {vtable, self};
  }
  return zq_eng_key_new_null();
}

RSA* zq_eng_new_ossl_rsa_key() {
  RSA* rsa = RSA_new();
  if (!rsa) return nullptr;
  // Fails when the engine's RSA method has not been built yet, and frees the fresh key so nothing
  // leaks.
  if (!RSA_meth || !RSA_set_method(rsa, RSA_meth)) {
    RSA_free(rsa);
    return nullptr;
  }
  // The flag is set after the method so that private operations take the path described at
  // rsa_fallback_possible.
  RSA_set_flags(rsa, RSA_FLAG_EXT_PKEY);
  return rsa;
}

EC_KEY* zq_eng_new_ossl_ec_key() {
  EC_KEY* ec = EC_KEY_new();
  if (!ec) return nullptr;
  // Same rule as for RSA: without the engine's EC method the new key is freed and null is
  // returned.
  if (!eckey_meth || !EC_KEY_set_method(ec, eckey_meth)) {
    EC_KEY_free(ec);
    return nullptr;
  }
  return ec;
}

// EVP_PKEY_asn1_find returns a functional reference to the engine that supplies the method. That
// reference is released at the end whatever the outcome. The EC_KEY is assigned only when that
// engine is the loaded vqengine; otherwise the error is "engine_not_default".
int get_gost_key(EVP_PKEY** pkey, EC_KEY** ec, int nid) {
  ENGINE* engine = nullptr;
  const EVP_PKEY_ASN1_METHOD* ameth = EVP_PKEY_asn1_find(&engine, nid);
  int ok = 0;
  if (ameth && engine && engine == vq_eng_get0_engine())
    ok = EVP_PKEY_assign(*pkey, nid, *ec);
  else
    ZQENGerr(ZQENG_R_ENGINE_NOT_DEFAULT);
  if (engine) ENGINE_finish(engine);
  return ok;
}

// The EVP_PKEY's key pointer is freed as an EC_KEY. That runs the engine's EC finish hook, which
// releases any attached key object.
void zq_eng_ameth_pkey_free(EVP_PKEY* pkey) { EC_KEY_free(static_cast<EC_KEY*>(EVP_PKEY_get0(pkey))); }

// zq_eng_key

const zq_eng_key_vtable* zq_eng_key_vtable_get() {
  // The class table is static and is filled through zq_eng_vtable_fill together with its atomic
  // flag and this class's init function.
  static zq_eng_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_key_vtable_init);
}

void zq_eng_key_vtable_init(zq_eng_key_vtable* vtable) {
  // Only free does real work in the base class; the other five slots are the not-permitted stubs.
  vtable->free = zq_eng_key_free;
  vtable->get_algorithm_nid = key_get_algorithm_nid;
  vtable->sign = key_sign;
  vtable->verify = key_verify;
  vtable->encrypt = key_encrypt;
  vtable->invalidate = key_invalidate;
}

zq_eng_key zq_eng_key_new_null() { return {zq_eng_key_vtable_get(), nullptr}; }

// Clearing the instance after the free makes a second call a no-op; the base finish step does
// nothing.
void zq_eng_key_free(zq_eng_key* self) {
  if (!self->instance) return;
  zq_eng_key_finish(self);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

void zq_eng_key_finish(zq_eng_key*) {}

// zq_eng_rsa_key

const zq_eng_rsa_key_vtable* zq_eng_rsa_key_vtable_get() {
  static zq_eng_rsa_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_rsa_key_vtable_init);
}

void zq_eng_rsa_key_vtable_init(zq_eng_rsa_key_vtable* vtable) {
  // The base slots are filled first, then overridden. Setting decrypt to null makes
  // zq_eng_rsameth_dec report "not permitted" for this class.
  zq_eng_key_vtable_init(vtable);
  vtable->free = zq_eng_rsa_key_free;
  vtable->get_algorithm_nid = zq_eng_rsa_key_get_algorithm_nid;
  vtable->decrypt = nullptr;
}

int zq_eng_rsa_key_init(zq_eng_key* self, RSA* rsa, int algorithm_nid) {
  auto* k = zq_eng_key_fields<zq_eng_rsa_key_inst>(self);
  k->rsa = rsa;
  k->algorithm_nid = algorithm_nid;
  // The object is bound under self->vtable, so a derived class's table, not this one, ends up on
  // the RSA.
  if (!zq_eng_set0_rsa_key(rsa, self->vtable, self->instance)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

int zq_eng_rsa_key_finish(zq_eng_key* self) {
  auto* k = zq_eng_key_fields<zq_eng_rsa_key_inst>(self);
  // After detaching, the RSA carries this class's table and a null instance.
  return rsa_detach(k->rsa, zq_eng_rsa_key_vtable_get());
}

void zq_eng_rsa_key_free(zq_eng_key* self) {
  if (!self->instance) return;
  // The object is detached from its key before its record is freed, so the key never holds a
  // pointer to freed memory.
  zq_eng_key_finish(self);
  zq_eng_rsa_key_finish(self);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

int zq_eng_rsa_key_get_algorithm_nid(zq_eng_key* self) {
  return zq_eng_key_fields<zq_eng_rsa_key_inst>(self)->algorithm_nid;
}

// zq_eng_ecdsa_key

const zq_eng_ecdsa_key_vtable* zq_eng_ecdsa_key_vtable_get() {
  static zq_eng_ecdsa_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_ecdsa_key_vtable_init);
}

void zq_eng_ecdsa_key_vtable_init(zq_eng_ecdsa_key_vtable* vtable) {
  zq_eng_key_vtable_init(vtable);
  vtable->free = zq_eng_ecdsa_key_free;
  vtable->get_paramset_nid = zq_eng_ecdsa_key_get_paramset_nid;
  vtable->derive = zq_eng_ecdsa_key_derive;
}

int zq_eng_ecdsa_key_init(zq_eng_key* self, EC_KEY* ec, int algorithm_nid, int paramset_nid) {
  auto* k = zq_eng_key_fields<zq_eng_ecdsa_key_inst>(self);
  k->ec = ec;
  k->algorithm_nid = algorithm_nid;
  k->paramset_nid = paramset_nid;
  // The object is bound before the group is set. If the group fails, it is detached again and the
  // EC_KEY is left unbound.
  if (!zq_eng_set0_ec_key(ec, self->vtable, self->instance)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // EC_KEY_set_group keeps its own copy of the group, so the local group is freed on both paths.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(paramset_nid);
  bool ok = group != nullptr;
  if (ok && !EC_KEY_set_group(ec, group)) ok = false;
  EC_GROUP_free(group);
  if (!ok) {
    ZQENGerr(ZQENG_R_NO_EC_GROUP);
    ec_detach(ec, zq_eng_ecdsa_key_vtable_get());
    return 0;
  }
  return 1;
}

int zq_eng_ecdsa_key_init_clone(zq_eng_key* self, EC_KEY* ec, const zq_eng_ecdsa_key_inst* source) {
  // A clone takes the source's algorithm and parameter-set NIDs, so it gets the same curve.
  return zq_eng_ecdsa_key_init(self, ec, source->algorithm_nid, source->paramset_nid);
}

int zq_eng_ecdsa_key_finish(zq_eng_key* self) {
  auto* k = zq_eng_key_fields<zq_eng_ecdsa_key_inst>(self);
  return ec_detach(k->ec, zq_eng_ecdsa_key_vtable_get());
}

void zq_eng_ecdsa_key_free(zq_eng_key* self) {
  if (!self->instance) return;
  zq_eng_key_finish(self);
  zq_eng_ecdsa_key_finish(self);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

int zq_eng_ecdsa_key_get_algorithm_nid(zq_eng_key* self) {
  return zq_eng_key_fields<zq_eng_ecdsa_key_inst>(self)->algorithm_nid;
}

int zq_eng_ecdsa_key_get_paramset_nid(zq_eng_key* self) {
  return zq_eng_key_fields<zq_eng_ecdsa_key_inst>(self)->paramset_nid;
}

int zq_eng_ecdsa_key_set_pub_key(zq_eng_key* self, const uint8_t* buf, size_t len) {
  return zq_eng_set_ecdsa_pub_key_from_buf(zq_eng_key_fields<zq_eng_ecdsa_key_inst>(self)->ec, buf, len);
}

// Plain ECDSA key objects cannot derive; derived classes may set their own slot.
int zq_eng_ecdsa_key_derive(zq_eng_key*, unsigned char**, size_t*, const EC_POINT*, const EC_KEY*) {
  return not_permitted();
}

// zq_eng_gost_ec_key

const zq_eng_gost_ec_key_vtable* zq_eng_gost_ec_key_vtable_get() {
  static zq_eng_gost_ec_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_gost_ec_key_vtable_init);
}

void zq_eng_gost_ec_key_vtable_init(zq_eng_gost_ec_key_vtable* vtable) {
  zq_eng_key_vtable_init(vtable);
  vtable->free = zq_eng_gost_ec_key_free;
  vtable->get_algorithm_nid = zq_eng_gost_ec_key_get_algorithm_nid;
  vtable->verify = zq_eng_gost_ec_key_verify;
  vtable->encrypt = zq_eng_gost_ec_key_encrypt;
  vtable->derive_keg = nullptr;
  vtable->derive_vko = nullptr;
  vtable->decrypt = zq_eng_gost_ec_key_decrypt;
  vtable->derive = zq_eng_gost_ec_key_derive;
}

int zq_eng_gost_ec_key_init(zq_eng_key* self, EC_KEY* ec, int algorithm_nid, int paramset_nid) {
  auto* k = zq_eng_key_fields<zq_eng_gost_ec_key_inst>(self);
  k->ec = ec;
  k->algorithm_nid = algorithm_nid;
  // The key pointer starts null, so an early return leaves no stale pointer in the record.
  k->key = nullptr;
  vq_crypt_ctx* ctx = zq_eng_get0_crypt();
  // A missing crypt context fails without an error of its own here.
  if (!ctx) return 0;
  const int rc = vq_crypt_ec_key_create(ctx, VQ_CRYPT_EC_ALG_GOST3410, zq_eng_get_ec_params_from_nid(paramset_nid),
                                        &k->key);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    k->key = nullptr;
    return 0;
  }
  // Steps run in order: create the crypt key, fill the OpenSSL curve parameters, then bind. A
  // failure in either later step destroys the crypt key created in the first.
  bool ok = fill_GOST_EC_params(ec, paramset_nid) != 0;
  if (ok && !zq_eng_set0_ec_key(ec, self->vtable, self->instance)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    ok = false;
  }
  if (!ok) {
    vq_crypt_ec_key_destroy(k->key);
    k->key = nullptr;
  }
  return ok;
}

void zq_eng_gost_ec_key_finish(zq_eng_key* self) {
  auto* k = zq_eng_key_fields<zq_eng_gost_ec_key_inst>(self);
  // Detach first, then destroy the crypt key, so the EC_KEY never points at an object whose key is
  // gone.
  ec_detach(k->ec, zq_eng_gost_ec_key_vtable_get());
  vq_crypt_ec_key_destroy(k->key);
  k->key = nullptr;
}

void zq_eng_gost_ec_key_free(zq_eng_key* self) {
  if (!self->instance) return;
  zq_eng_key_finish(self);
  zq_eng_gost_ec_key_finish(self);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

int zq_eng_gost_ec_key_get_algorithm_nid(zq_eng_key* self) {
  return zq_eng_key_fields<zq_eng_gost_ec_key_inst>(self)->algorithm_nid;
}

int zq_eng_gost_ec_key_set_pub_key(zq_eng_key* self, const uint8_t* pub, size_t len) {
  auto* k = zq_eng_key_fields<zq_eng_gost_ec_key_inst>(self);
  // Only the public point is given to the crypt key, with no private part. The OpenSSL key is
  // updated only if the crypt key accepts the point.
  const int rc = vq_crypt_ec_set_key_pair(k->key, pub, len, nullptr, 0, 1);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return zq_eng_set_ossl_pub_key_from_buf(k->ec, pub, len);
}

int zq_eng_gost_ec_key_verify(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, const unsigned char* sig,
                              size_t siglen) {
  auto* k = zq_eng_key_fields<zq_eng_gost_ec_key_inst>(self);
  // One byte is allocated when siglen is 0, so the allocation is never of zero size. BUF_reverse
  // copies the signature into it in reverse byte order before the crypt library sees it.
  auto* reversed = static_cast<unsigned char*>(OPENSSL_malloc(siglen ? siglen : 1));
  if (!reversed) return -1;
  BUF_reverse(reversed, sig, siglen);
  const int rc = vq_crypt_ec_verify(k->key, tbs, tbslen, reversed, siglen);
  OPENSSL_free(reversed);
  // Results follow the verify slot: an invalid signature gives 0 with no queued error, and any
  // other failure gives -1 with one.
  if (rc == VQ_CRYPT_OK) return 1;
  if (rc == VQ_CRYPT_ERR_INVALID_SIGNATURE) return 0;
  ZQENGerr(zq_eng_convert_crypt_err(rc));
  return -1;
}

int zq_eng_gost_ec_key_derive(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen) {
  auto* data = static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
  if (!EVP_PKEY_CTX_get0_pkey(ctx) || !data) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Example: a Magma-CTR or Kuznyechik-CTR cipher selects the KEG path and 64 output bytes; any
  // other cipher NID, including 0, selects VKO and 32 bytes.
  const bool keg = data->cipher_nid == NID_kuznyechik_ctr || data->cipher_nid == NID_magma_ctr;
  const size_t length = keg ? 64 : 32;
  // A null output buffer is a size query: only *outlen is set.
  if (!out) {
    *outlen = length;
    return 1;
  }
  if (*outlen < length) {
    ZQENGerr(ZQENG_R_BUFFER_TOO_SMALL);
    return 0;
  }
  *outlen = length;
  // The record's UKM field holds 32 bytes; a longer UKM is refused before anything is allocated.
  if (data->ukm_length > sizeof(zq_eng_gost_derive_record::ukm)) {
    ZQENGerr(ZQENG_R_WRONG_UKM_LEN);
    return 0;
  }
  // The record is zero-allocated and freed with OPENSSL_clear_free, so the UKM and peer key do not
  // stay behind in freed memory.
  auto* record = static_cast<zq_eng_gost_derive_record*>(OPENSSL_zalloc(sizeof(zq_eng_gost_derive_record)));
  if (!record) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  int ok = 0;
  if (data->ukm_length) memcpy(record->ukm, data->ukm, data->ukm_length);
  record->ukm_len = data->ukm_length;
  // The peer key length starts at the field's full size as the capacity for
  // zq_eng_public_key_to_buf.
  record->peer_key_len = sizeof(record->peer_key);
  EVP_PKEY* peer = EVP_PKEY_CTX_get0_peerkey(ctx);
  auto* peer_ec = peer ? static_cast<const EC_KEY*>(EVP_PKEY_get0(peer)) : nullptr;
  if (!peer_ec) {
    ZQENGerr(ZQENG_R_NO_PEER_KEY);
  } else if (zq_eng_public_key_to_buf(peer_ec, record->peer_key, &record->peer_key_len)) {
    auto* vtable = static_cast<const zq_eng_gost_ec_key_vtable*>(self->vtable);
    // The GOST base table sets both derive slots to null, so only a derived class with a slot set
    // can derive; otherwise "function_not_permitted" is raised along with the internal error.
    auto op = keg ? vtable->derive_keg : vtable->derive_vko;
    if (op && op(self, record, out, length)) {
      ok = 1;
    } else {
      if (!op) ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
      ZQENGerr(ERR_R_INTERNAL_ERROR);
    }
  }
  OPENSSL_clear_free(record, sizeof(*record));
  return ok;
}

// OpenSSL methods

int register_rsa_meth(RSA_METHOD** out) {
  *out = RSA_meth_dup(RSA_get_default_method());
  if (!*out) return 0;
  // Indices are registered before any hook is installed. On failure the copy is freed and *out is
  // cleared.
  if (!register_index(CRYPTO_EX_INDEX_RSA, "vqengine rsa", &rsa_ex_index_vtable) ||
      !register_index(CRYPTO_EX_INDEX_RSA, "vqengine rsa", &rsa_ex_index_self)) {
    RSA_meth_free(*out);
    *out = nullptr;
    return 0;
  }
  // The copy's flags are cleared; only private encryption, private decryption and finish are
  // replaced.
  RSA_meth_set_flags(*out, 0);
  RSA_meth_set_priv_enc(*out, zq_eng_rsameth_sign);
  RSA_meth_set_priv_dec(*out, zq_eng_rsameth_dec);
  RSA_meth_set_finish(*out, zq_eng_rsameth_finish);
  return 1;
}

int register_eckey_meth(EC_KEY_METHOD** out) {
  *out = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
  if (!*out) return 0;
  if (!register_index(CRYPTO_EX_INDEX_EC_KEY, "vqengine ec_key", &ec_ex_index_vtable) ||
      !register_index(CRYPTO_EX_INDEX_EC_KEY, "vqengine ec_key", &ec_ex_index_self)) {
    EC_KEY_METHOD_free(*out);
    *out = nullptr;
    return 0;
  }
  int (*init)(EC_KEY*) = nullptr;
  void (*finish)(EC_KEY*) = nullptr;
  int (*copy)(EC_KEY*, const EC_KEY*) = nullptr;
  int (*set_group)(EC_KEY*, const EC_GROUP*) = nullptr;
  int (*set_private)(EC_KEY*, const BIGNUM*) = nullptr;
  int (*set_public)(EC_KEY*, const EC_POINT*) = nullptr;
  EC_KEY_METHOD_get_init(*out, &init, &finish, &copy, &set_group, &set_private, &set_public);
  // OpenSSL's originals are saved before they are replaced, so the engine's hooks can chain to
  // them.
  ossl_ec_finish = finish;
  ossl_ec_copy = copy;
  ossl_ec_set_private = set_private;
  ossl_ec_set_public = set_public;
  EC_KEY_METHOD_set_init(*out, init, zq_eng_ecmeth_finish_ecdsa, zq_eng_ecmeth_copy_ecdsa, set_group,
                         zq_eng_ecmeth_set_private, zq_eng_ecmeth_set_public);

  int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
              EC_KEY*) = nullptr;
  int (*sign_setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
  ECDSA_SIG* (*sign_sig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
  EC_KEY_METHOD_get_sign(*out, &sign, &sign_setup, &sign_sig);
  // Only sign_sig is replaced; sign and sign_setup stay OpenSSL's.
  EC_KEY_METHOD_set_sign(*out, sign, sign_setup, zq_eng_ecmeth_sign_sig);

  int (*compute)(unsigned char**, size_t*, const EC_POINT*, const EC_KEY*) = nullptr;
  EC_KEY_METHOD_get_compute_key(*out, &compute);
  // OpenSSL's ECDH is saved for keys without an engine key object.
  ossl_ecdh_compute_key = compute;
  EC_KEY_METHOD_set_compute_key(*out, zq_eng_ecmeth_compute);
  return 1;
}

int zq_eng_rsameth_sign(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  zq_eng_key key = zq_eng_get0_rsa_key(rsa);
  if (!key.instance) {
    if (!rsa_fallback_possible(rsa)) return -1;
    return RSA_meth_get_priv_enc(rsa_fallback())(flen, from, to, rsa, padding);
  }
  zq_eng_rsa_padding record = {padding, nullptr, nullptr};
  // The RSA modulus size is the output capacity; for a 2048-bit key, outlen starts at 256. A
  // positive result returns the written length; 0 or a negative result is passed through
  // unchanged.
  size_t outlen = static_cast<size_t>(RSA_size(rsa));
  const int rc = key.vtable->sign(&key, from, static_cast<size_t>(flen), to, &outlen, &record);
  return rc <= 0 ? rc : static_cast<int>(outlen);
}

int zq_eng_rsameth_dec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  zq_eng_key key = zq_eng_get0_rsa_key(rsa);
  if (!key.instance) {
    if (!rsa_fallback_possible(rsa)) return -1;
    return RSA_meth_get_priv_dec(rsa_fallback())(flen, from, to, rsa, padding);
  }
  zq_eng_rsa_padding record = {padding, nullptr, nullptr};
  size_t outlen = static_cast<size_t>(RSA_size(rsa));
  // A legacy OAEP request carries no hash choice, so the PKCS#11 parameters are set to SHA-1 with
  // MGF1-SHA1, OpenSSL's defaults for this padding.
  if (padding == RSA_PKCS1_OAEP_PADDING) {
    record.oaep = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(OPENSSL_zalloc(sizeof(CK_RSA_PKCS_OAEP_PARAMS)));
    if (!record.oaep) return -1;
    record.oaep->hash_alg = CKM_SHA_1;
    record.oaep->mgf = CKG_MGF1_SHA1;
  }
  auto decrypt = static_cast<const zq_eng_rsa_key_vtable*>(key.vtable)->decrypt;
  const int rc = decrypt ? decrypt(&key, to, &outlen, from, static_cast<size_t>(flen), &record) : not_permitted();
  OPENSSL_free(record.oaep);
  // Only exactly 1 counts as success; every other result, including 0, becomes -1.
  return rc == 1 ? static_cast<int>(outlen) : -1;
}

int zq_eng_rsameth_finish(RSA* rsa) {
  zq_eng_key key = zq_eng_get0_rsa_key(rsa);
  if (key.instance) {
    // The object's own free runs while the RSA is still intact. Both slots are then cleared, not
    // just detached, before OpenSSL's finish runs.
    key.vtable->free(&key);
    zq_eng_set0_rsa_key(rsa, nullptr, nullptr);
  }
  int (*finish)(RSA*) = RSA_meth_get_finish(rsa_fallback());
  return finish ? finish(rsa) : 1;
}

ECDSA_SIG* zq_eng_ecmeth_sign_sig(const unsigned char* dgst, int dgst_len, const BIGNUM* kinv, const BIGNUM* r,
                                  EC_KEY* ec) {
  zq_eng_key key = zq_eng_get0_ec_key(ec);
  if (!key.instance) {
    ECDSA_SIG* (*sign_sig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
    // A key without an engine object is signed by OpenSSL's own sign_sig, never by this method's
    // copy.
    EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), nullptr, nullptr, &sign_sig);
    return sign_sig(dgst, dgst_len, kinv, r, ec);
  }
  const int size = ECDSA_size(ec);
  // The buffer is only scratch space of ECDSA_size bytes; the signature comes back through `sig`,
  // and the buffer is discarded.
  auto* buffer = size > 0 ? static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size))) : nullptr;
  if (!buffer) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  size_t length = static_cast<size_t>(size);
  ECDSA_SIG* sig = nullptr;
  const int ok = key.vtable->sign(&key, dgst, static_cast<size_t>(dgst_len), buffer, &length, &sig);
  OPENSSL_free(buffer);
  if (ok != 1) {
    // Whatever partial signature the object produced is freed on failure.
    ECDSA_SIG_free(sig);
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return sig;
}

int zq_eng_ecmeth_compute(unsigned char** psec, size_t* pseclen, const EC_POINT* peer, const EC_KEY* ec) {
  zq_eng_key key = zq_eng_get0_ec_key(ec);
  // A key without an engine object uses OpenSSL's saved ECDH, or fails with 0 if none was saved.
  if (!key.instance) return ossl_ecdh_compute_key ? ossl_ecdh_compute_key(psec, pseclen, peer, ec) : 0;
  // Slot 7 of a GOST key is derive_vko: only the ECDSA classes derive here.
  if (is_gost_key(ec)) return not_permitted();
  return static_cast<const zq_eng_ecdsa_key_vtable*>(key.vtable)->derive(&key, psec, pseclen, peer, ec);
}

void zq_eng_ecmeth_finish_ecdsa(EC_KEY* ec) {
  zq_eng_key key = zq_eng_get0_ec_key(ec);
  if (key.instance) {
    key.vtable->free(&key);
    // Same order as the RSA finish: free the object, clear both slots, then chain to OpenSSL's
    // finish.
    zq_eng_set0_ec_key(ec, nullptr, nullptr);
  }
  if (ossl_ec_finish) ossl_ec_finish(ec);
}

int zq_eng_ecmeth_set_private(EC_KEY* ec, const BIGNUM* priv) {
  zq_eng_key key;
  // A software GOST key takes the scalar at once, or refuses one it could not use.
  if (priv && zq_eng_soft_gost_ec_key_table(ec, &key) && !zq_eng_soft_gost_ec_key_check_private(&key, priv))
    return 0;
  // A null scalar skips the check and goes straight to OpenSSL.
  return ossl_ec_set_private ? ossl_ec_set_private(ec, priv) : 1;
}

int zq_eng_ecmeth_set_public(EC_KEY* ec, const EC_POINT* point) {
  zq_eng_key key;
  // What a software GOST key holds must read back: the generator and its negative do not.
  if (point && zq_eng_soft_gost_ec_key_table(ec, &key) && !zq_eng_soft_gost_ec_key_check_public(&key, point))
    return 0;
  return ossl_ec_set_public ? ossl_ec_set_public(ec, point) : 1;
}

int zq_eng_ecmeth_copy_ecdsa(EC_KEY* dest, const EC_KEY* src) {
  if (!dest || !src) return 0;
  // OpenSSL has already copied the extra data bytewise: the destination must not keep
  // pointing at the source's key object, whatever happens next.
  zq_eng_set0_ec_key(dest, nullptr, nullptr);
  zq_eng_key key = zq_eng_get0_ec_key(src);
  if (key.instance) {
    // Only the token ECDSA class has a clone; slot 8 of a GOST key is decrypt.
    if (is_gost_key(src) || key.vtable != zq_eng_hard_ecdsa_key_vtable_get()) return not_permitted();
    // The clone comes back unattached; it is bound to the destination here. If binding fails, the
    // clone is freed and both slots are cleared.
    zq_eng_key copy = zq_eng_hard_ecdsa_key_vtable_get()->clone(&key, dest);
    if (!copy.instance) return 0;
    if (!zq_eng_set0_ec_key(dest, copy.vtable, copy.instance)) {
      copy.vtable->free(&copy);
      zq_eng_set0_ec_key(dest, nullptr, nullptr);
      return 0;
    }
  }
  // A source without an engine key leaves the destination with cleared slots; only OpenSSL's copy
  // runs.
  return ossl_ec_copy ? ossl_ec_copy(dest, src) : 1;
}
