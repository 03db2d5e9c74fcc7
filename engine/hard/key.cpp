/*
 * Wraps keys held on a PKCS#11 token as engine keys of three kinds, RSA, EC and GOST R 34.10, so
 * that OpenSSL signing, decryption and key derivation run on the token. Each kind has a zeroed
 * record holding a token private-key object and a dealer on the same session, and a vtable that
 * its getter fills once. Constructors read the token public-key object to fill the OpenSSL key,
 * then attach the private key and dealer. vq_eng_p11_key_pair_wrap reads CKA_KEY_TYPE from the
 * public object, picks a constructor and returns an EVP_PKEY.
 */
#include "hard/key.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace {

// Zeroed, so every handle in a record starts null before the constructor sets it.
template <class Inst>
Inst* new_record() {
  return static_cast<Inst*>(OPENSSL_zalloc(sizeof(Inst)));
}

// Records the error and returns 0 so callers can return it directly.
int no_private_key() {
  ZQENGerr(ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY);
  return 0;
}

// Lets size_t length pointers be passed to dealer calls typed with CK_ULONG.
CK_ULONG* as_ck_length(size_t* len) { return reinterpret_cast<CK_ULONG*>(len); }

// Reads a derived secret into `out`, then removes it from the token; 1 only if the value
// had the requested length and the token object is gone.
int take_secret(zq_eng_p11_object* secret, unsigned char* out, size_t outlen) {
  // A null object means the derive on the token failed; nothing is read or destroyed.
  if (!secret->instance) return 0;
  zq_eng_p11_buffer value = zq_eng_p11_secret_table(secret)->get_value(secret);
  int ok = 0;
  if (value.data) {
    if (value.len != outlen) {
      ZQENGerr(ZQENG_R_WRONG_KEK_LEN);
    } else {
      memcpy(out, value.data, outlen);
      ok = 1;
    }
  }
  // The read value is wiped and freed on every path, including a length mismatch.
  OPENSSL_clear_free(value.data, value.len);
  if (!secret->vtable->destroy(secret)) ok = 0;
  zq_eng_release(secret);
  return ok;
}

// zq_eng_hard_rsa_key

zq_eng_hard_rsa_key_inst* rsa_fields(zq_eng_key* self) { return zq_eng_key_fields<zq_eng_hard_rsa_key_inst>(self); }

// Generic finish runs first, then the RSA finish, then the token objects are released.
void rsa_free(zq_eng_key* self) {
  if (!self->instance) return;
  zq_eng_hard_rsa_key_inst* k = rsa_fields(self);
  zq_eng_key_finish(self);
  zq_eng_rsa_key_finish(self);
  zq_eng_release(&k->private_key);
  zq_eng_release(&k->dealer);
  OPENSSL_free(k);
  self->instance = nullptr;
}

// A public-only key refuses before reaching the token; params is passed on as the padding
// description.
int rsa_sign(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, unsigned char* sig, size_t* siglen,
             void* params) {
  zq_eng_hard_rsa_key_inst* k = rsa_fields(self);
  if (k->no_private) return no_private_key();
  return k->dealer.vtable->sign(&k->dealer, &k->private_key, tbs, tbslen, sig, as_ck_length(siglen),
                                static_cast<const zq_eng_rsa_padding*>(params));
}

int rsa_decrypt(zq_eng_key* self, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen,
                zq_eng_rsa_padding* padding) {
  zq_eng_hard_rsa_key_inst* k = rsa_fields(self);
  if (k->no_private) return no_private_key();
  return k->dealer.vtable->decrypt(&k->dealer, &k->private_key, in, inlen, out, as_ck_length(outlen), padding);
}

// A public-only key has no token private object, so there is nothing to invalidate and it reports
// success.
int rsa_invalidate(zq_eng_key* self) {
  zq_eng_hard_rsa_key_inst* k = rsa_fields(self);
  if (k->no_private) return 1;
  return k->private_key.vtable->invalidate(&k->private_key);
}

void rsa_vtable_init(zq_eng_rsa_key_vtable* vtable) {
  zq_eng_rsa_key_vtable_init(vtable);
  vtable->free = rsa_free;
  vtable->sign = rsa_sign;
  vtable->invalidate = rsa_invalidate;
  vtable->decrypt = rsa_decrypt;
}

// zq_eng_hard_ecdsa_key

zq_eng_hard_ecdsa_key_inst* ecdsa_fields(zq_eng_key* self) {
  return zq_eng_key_fields<zq_eng_hard_ecdsa_key_inst>(self);
}

void ecdsa_free(zq_eng_key* self) {
  if (!self->instance) return;
  zq_eng_hard_ecdsa_key_inst* k = ecdsa_fields(self);
  zq_eng_key_finish(self);
  zq_eng_ecdsa_key_finish(self);
  zq_eng_release(&k->private_key);
  zq_eng_release(&k->dealer);
  OPENSSL_free(k);
  self->instance = nullptr;
}

// The token returns r followed by s in equal halves; for example 64 bytes give r from bytes 0–31
// and s from 32–63. A zero or odd length is rejected. The resulting ECDSA_SIG is stored through
// params, which must point to an ECDSA_SIG pointer.
int ecdsa_sign(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, unsigned char* sig, size_t* siglen,
               void* params) {
  zq_eng_hard_ecdsa_key_inst* k = ecdsa_fields(self);
  if (!k->dealer.vtable->sign(&k->dealer, &k->private_key, tbs, tbslen, sig, as_ck_length(siglen))) return 0;
  const size_t half = *siglen / 2;
  if (half == 0 || *siglen % 2) {
    ZQENGerr(ZQENG_R_WRONG_DATA_FROM_TOKEN);
    return 0;
  }
  BIGNUM* r = BN_bin2bn(sig, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(sig + half, static_cast<int>(half), nullptr);
  ECDSA_SIG* result = r && s ? ECDSA_SIG_new() : nullptr;
  // The BIGNUMs are freed separately because ownership passes to the signature only when set0
  // succeeds.
  if (!result || !ECDSA_SIG_set0(result, r, s)) {
    ECDSA_SIG_free(result);
    BN_free(r);
    BN_free(s);
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  *static_cast<ECDSA_SIG**>(params) = result;
  return 1;
}

// Encodes the peer point uncompressed in the group of own, has the token derive a secret object
// from it, reads its value and destroys the object. On success the caller owns *secret and its
// length.
int ecdsa_derive(zq_eng_key* self, unsigned char** secret, size_t* secret_len, const EC_POINT* peer,
                 const EC_KEY* own) {
  zq_eng_hard_ecdsa_key_inst* k = ecdsa_fields(self);
  const EC_GROUP* group = EC_KEY_get0_group(own);
  unsigned char* point = nullptr;
  const size_t point_len = EC_POINT_point2buf(group, peer, POINT_CONVERSION_UNCOMPRESSED, &point, nullptr);
  if (point_len == 0) {
    ZQENGerr(ERR_R_EC_LIB);
    return 0;
  }
  zq_eng_p11_object derived = k->dealer.vtable->derive(&k->dealer, point, point_len, &k->private_key);
  OPENSSL_free(point);
  if (!derived.instance) return 0;
  zq_eng_p11_buffer value = zq_eng_p11_secret_table(&derived)->get_value(&derived);
  // The token object is destroyed before the value is judged, so it is removed even when reading
  // failed; a failed destroy also fails the call and wipes the value.
  const int destroyed = derived.vtable->destroy(&derived);
  zq_eng_release(&derived);
  if (!value.data || !destroyed) {
    OPENSSL_clear_free(value.data, value.len);
    return 0;
  }
  *secret = value.data;
  *secret_len = value.len;
  return 1;
}

int ecdsa_invalidate(zq_eng_key* self) {
  zq_eng_hard_ecdsa_key_inst* k = ecdsa_fields(self);
  return k->private_key.vtable->invalidate(&k->private_key);
}

// Cloning makes a new hard key for target from this one's record.
zq_eng_key ecdsa_clone(zq_eng_key* self, EC_KEY* target) { return zq_eng_hard_ecdsa_key_new_clone(target, self); }

void ecdsa_vtable_init(zq_eng_ecdsa_clone_vtable* vtable) {
  zq_eng_ecdsa_key_vtable_init(vtable);
  vtable->free = ecdsa_free;
  vtable->sign = ecdsa_sign;
  vtable->invalidate = ecdsa_invalidate;
  vtable->derive = ecdsa_derive;
  vtable->clone = ecdsa_clone;
}

// zq_eng_hard_gost_ec_key

zq_eng_hard_gost_ec_key_inst* gost_fields(zq_eng_key* self) {
  return zq_eng_key_fields<zq_eng_hard_gost_ec_key_inst>(self);
}

void gost_free(zq_eng_key* self) {
  if (!self->instance) return;
  zq_eng_hard_gost_ec_key_inst* k = gost_fields(self);
  zq_eng_key_finish(self);
  zq_eng_gost_ec_key_finish(self);
  zq_eng_release(&k->private_key);
  zq_eng_release(&k->dealer);
  OPENSSL_free(k);
  self->instance = nullptr;
}

// A key built with private handle 0 has a null private object and cannot sign.
int gost_sign(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, unsigned char* sig, size_t* siglen,
              void*) {
  zq_eng_hard_gost_ec_key_inst* k = gost_fields(self);
  if (!k->private_key.instance) return no_private_key();
  return k->dealer.vtable->sign(&k->dealer, &k->private_key, tbs, tbslen, sig, as_ck_length(siglen));
}

using GostDerive = zq_eng_p11_object (*)(zq_eng_p11_gost_dealer*, zq_eng_p11_object*,
                                         const zq_eng_gost_derive_record*);

// The caller picks the dealer operation; take_secret then requires exactly outlen bytes and
// removes the token object.
int gost_derive_common(zq_eng_key* self, GostDerive op, zq_eng_gost_derive_record* record, unsigned char* out,
                       size_t outlen) {
  zq_eng_hard_gost_ec_key_inst* k = gost_fields(self);
  if (!k->private_key.instance) return no_private_key();
  zq_eng_p11_object secret = op(&k->dealer, &k->private_key, record);
  return take_secret(&secret, out, outlen);
}

// VKO is accepted only with an 8-byte UKM; the KEG path makes no such check here.
int gost_derive_vko(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out, size_t outlen) {
  if (record->ukm_len != 8) {
    ZQENGerr(ZQENG_R_WRONG_UKM_LEN);
    return 0;
  }
  return gost_derive_common(self, gost_fields(self)->dealer.vtable->derive_vko, record, out, outlen);
}

int gost_derive_keg(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out, size_t outlen) {
  return gost_derive_common(self, gost_fields(self)->dealer.vtable->derive_keg, record, out, outlen);
}

int gost_invalidate(zq_eng_key* self) {
  zq_eng_hard_gost_ec_key_inst* k = gost_fields(self);
  // Public-only keys have nothing to invalidate on the token.
  if (!k->private_key.instance) return 1;
  return k->private_key.vtable->invalidate(&k->private_key);
}

void gost_vtable_init(zq_eng_gost_ec_key_vtable* vtable) {
  zq_eng_gost_ec_key_vtable_init(vtable);
  vtable->free = gost_free;
  vtable->sign = gost_sign;
  vtable->invalidate = gost_invalidate;
  vtable->derive_keg = gost_derive_keg;
  vtable->derive_vko = gost_derive_vko;
}

}  // namespace

// Each key kind keeps its own static vtable and flag, filled on first use.
const zq_eng_rsa_key_vtable* zq_eng_hard_rsa_key_vtable_get() {
  static zq_eng_rsa_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, rsa_vtable_init);
}

const zq_eng_ecdsa_clone_vtable* zq_eng_hard_ecdsa_key_vtable_get() {
  static zq_eng_ecdsa_clone_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, ecdsa_vtable_init);
}

const zq_eng_gost_ec_key_vtable* zq_eng_hard_gost_ec_key_vtable_get() {
  static zq_eng_gost_ec_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, gost_vtable_init);
}

// Reads modulus and exponent from the token public object and duplicates them, because
// RSA_set0_key takes ownership while the token object is released.
zq_eng_key zq_eng_hard_rsa_key_new(RSA* rsa, zq_eng_p11_sess session, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub) {
  const zq_eng_rsa_key_vtable* vtable = zq_eng_hard_rsa_key_vtable_get();
  if (!vtable) return {nullptr, nullptr};
  zq_eng_p11_object pub_key = zq_eng_p11_rsa_public_key_new(session, pub);
  if (!pub_key.instance) return {nullptr, nullptr};
  const zq_eng_p11_key_vtable* pt = zq_eng_p11_key_table(&pub_key);
  BIGNUM* n = BN_dup(pt->get0_modulus(&pub_key));
  BIGNUM* e = BN_dup(pt->get0_exponent(&pub_key));
  // If RSA_set0_key fails, ownership stays here, so both copies are freed.
  if (!n || !e || !RSA_set0_key(rsa, n, e, nullptr)) {
    BN_free(n);
    BN_free(e);
    zq_eng_release(&pub_key);
    return {nullptr, nullptr};
  }
  auto* k = new_record<zq_eng_hard_rsa_key_inst>();
  zq_eng_key self = {vtable, k};
  // The algorithm NID comes from the token public key.
  if (!k || !zq_eng_rsa_key_init(&self, rsa, pt->get_algorithm_nid(&pub_key))) {
    OPENSSL_free(k);
    zq_eng_release(&pub_key);
    return {nullptr, nullptr};
  }
  zq_eng_release(&pub_key);
  // priv 0 leaves a public-only key: no_private stays 1 and the dealer and private key are null
  // objects, so rsa_free can still release them.
  k->no_private = 1;
  k->dealer = zq_eng_p11_rsa_dealer_new_null();
  k->private_key = zq_eng_p11_rsa_private_key_new_null();
  if (priv) {
    k->no_private = 0;
    k->private_key = zq_eng_p11_rsa_private_key_new(session, priv);
    k->dealer = zq_eng_p11_rsa_dealer_new(session);
    if (!k->private_key.instance || !k->dealer.instance) {
      zq_eng_release(&k->private_key);
      zq_eng_release(&k->dealer);
      zq_eng_rsa_key_finish(&self);
      OPENSSL_free(k);
      return {nullptr, nullptr};
    }
  }
  return self;
}

// Unlike the RSA and GOST constructors, this one has no public-only path: the private handle must
// open. The public object supplies algorithm, parameter set and point.
zq_eng_key zq_eng_hard_ecdsa_key_new(EC_KEY* ec, zq_eng_p11_sess session, CK_OBJECT_HANDLE priv,
                                     CK_OBJECT_HANDLE pub) {
  const zq_eng_ecdsa_clone_vtable* vtable = zq_eng_hard_ecdsa_key_vtable_get();
  if (!vtable) return {nullptr, nullptr};
  zq_eng_p11_object private_key = zq_eng_p11_ecdsa_private_key_new(session, priv);
  if (!private_key.instance) return {nullptr, nullptr};
  zq_eng_p11_object pub_key = zq_eng_p11_ecdsa_public_key_new(session, pub);
  auto* k = pub_key.instance ? new_record<zq_eng_hard_ecdsa_key_inst>() : nullptr;
  zq_eng_key self = {vtable, k};
  // attached records whether the generic EC init ran, so the failure path finishes only what was
  // set up.
  bool attached = false;
  bool ok = false;
  if (k) {
    const zq_eng_p11_key_vtable* pt = zq_eng_p11_key_table(&pub_key);
    attached = zq_eng_ecdsa_key_init(&self, ec, pt->get_algorithm_nid(&pub_key), pt->get_paramset_nid(&pub_key));
    zq_eng_p11_buffer point = attached ? pt->get0_value(&pub_key) : zq_eng_p11_buffer{nullptr, 0};
    ok = attached && zq_eng_ecdsa_key_set_pub_key(&self, point.data, point.len);
  }
  if (ok && !EC_KEY_get0_private_key(ec)) {
    // The EC_KEY must report a private key for OpenSSL to sign; its value is never used.
    BIGNUM* zero = BN_new();
    ok = zero && EC_KEY_set_private_key(ec, zero);
    BN_free(zero);
  }
  if (ok) {
    k->dealer = zq_eng_p11_ecdsa_dealer_new(session);
    ok = k->dealer.instance != nullptr;
  }
  zq_eng_release(&pub_key);
  if (!ok) {
    if (attached) zq_eng_ecdsa_key_finish(&self);
    zq_eng_release(&private_key);
    OPENSSL_free(k);
    return {nullptr, nullptr};
  }
  // The private object moves into the record only on success; the failure path releases just the
  // local copy.
  k->private_key = private_key;
  return self;
}

// Clones the source's token private object and dealer, then initialises target from the source
// record; any failure releases both clones.
zq_eng_key zq_eng_hard_ecdsa_key_new_clone(EC_KEY* target, zq_eng_key* source) {
  const zq_eng_ecdsa_clone_vtable* vtable = zq_eng_hard_ecdsa_key_vtable_get();
  zq_eng_hard_ecdsa_key_inst* src = ecdsa_fields(source);
  auto* k = vtable ? new_record<zq_eng_hard_ecdsa_key_inst>() : nullptr;
  if (!k) return {nullptr, nullptr};
  zq_eng_key self = {vtable, k};
  k->private_key = zq_eng_p11_ecdsa_private_key_new_clone(&src->private_key);
  k->dealer = zq_eng_p11_ecdsa_dealer_new_clone(&src->dealer);
  if (!k->private_key.instance || !k->dealer.instance || !zq_eng_ecdsa_key_init_clone(&self, target, src)) {
    zq_eng_release(&k->private_key);
    zq_eng_release(&k->dealer);
    OPENSSL_free(k);
    return {nullptr, nullptr};
  }
  return self;
}

// priv 0 gives a null private object, so signing and deriving then fail with no_private_key.
zq_eng_key zq_eng_hard_gost_ec_key_new(EC_KEY* ec, zq_eng_p11_sess session, CK_OBJECT_HANDLE priv,
                                       CK_OBJECT_HANDLE pub) {
  const zq_eng_gost_ec_key_vtable* vtable = zq_eng_hard_gost_ec_key_vtable_get();
  if (!vtable) return {nullptr, nullptr};
  zq_eng_p11_object private_key = zq_eng_p11_gost_private_key_new_null();
  if (priv) {
    private_key = zq_eng_p11_gost_private_key_new(session, priv);
    if (!private_key.instance) return {nullptr, nullptr};
  }
  zq_eng_p11_object pub_key = zq_eng_p11_gost_public_key_new(session, pub);
  auto* k = pub_key.instance ? new_record<zq_eng_hard_gost_ec_key_inst>() : nullptr;
  zq_eng_key self = {vtable, k};
  bool attached = false;
  bool ok = false;
  if (k) {
    // Algorithm and parameter set are read from the private object when present, otherwise from
    // the public one; the point always comes from the public object.
    zq_eng_p11_object* named = private_key.instance ? &private_key : &pub_key;
    const zq_eng_p11_key_vtable* nt = zq_eng_p11_key_table(named);
    attached = zq_eng_gost_ec_key_init(&self, ec, nt->get_algorithm_nid(named), nt->get_paramset_nid(named));
    zq_eng_p11_buffer value = zq_eng_p11_key_table(&pub_key)->get0_value(&pub_key);
    ok = attached && zq_eng_gost_ec_key_set_pub_key(&self, value.data, value.len);
  }
  if (ok) {
    k->dealer = zq_eng_p11_gost_dealer_new(session);
    ok = k->dealer.instance != nullptr;
  }
  zq_eng_release(&pub_key);
  if (!ok) {
    if (attached) zq_eng_gost_ec_key_finish(&self);
    zq_eng_release(&private_key);
    OPENSSL_free(k);
    return {nullptr, nullptr};
  }
  k->private_key = private_key;
  return self;
}

extern "C" {

// The key type is read only from the public object; the private handle goes unchecked to the
// chosen constructor.
EVP_PKEY* vq_eng_p11_key_pair_wrap(vq_eng_p11_session session, CK_OBJECT_HANDLE private_key,
                                   CK_OBJECT_HANDLE public_key) {
  if (!session) {
    ZQENGerr(ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  zq_eng_p11_sess sess = zq_eng_p11_sess_from_session(session);
  if (!sess.vtable) return nullptr;
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE attr = {CKA_KEY_TYPE, &type, sizeof type};
  if (!sess.vtable->get_attribute_value(&sess, public_key, &attr, 1)) return nullptr;
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (!pkey) return nullptr;
  bool ok = false;
  switch (type) {
    case CKK_RSA: {
      RSA* rsa = zq_eng_new_ossl_rsa_key();
      // The returned key is only checked for success; the RSA or EC_KEY is freed here when any
      // step fails.
      ok = rsa && zq_eng_hard_rsa_key_new(rsa, sess, private_key, public_key).instance &&
           EVP_PKEY_assign(pkey, EVP_PKEY_RSA, rsa);
      if (!ok) RSA_free(rsa);
      break;
    }
    case CKK_EC: {
      EC_KEY* ec = zq_eng_new_ossl_ec_key();
      ok = ec && zq_eng_hard_ecdsa_key_new(ec, sess, private_key, public_key).instance &&
           EVP_PKEY_assign(pkey, EVP_PKEY_EC, ec);
      if (!ok) EC_KEY_free(ec);
      break;
    }
    case CKK_GOSTR3410:
    case CKK_VQ_GOSTR3410_512: {
      EC_KEY* ec = zq_eng_new_ossl_ec_key();
      zq_eng_key key = ec ? zq_eng_hard_gost_ec_key_new(ec, sess, private_key, public_key) : zq_eng_key{};
      // GOST keys go through get_gost_key with the algorithm NID the new key reports.
      ok = key.instance && get_gost_key(&pkey, &ec, key.vtable->get_algorithm_nid(&key));
      if (!ok) EC_KEY_free(ec);
      break;
    }
    default:
      ZQENGerr(ZQENG_R_WRONG_KEY);
      break;
  }
  // The engine is not the default for RSA and EC operations: the key names it.
  if (ok && (type == CKK_RSA || type == CKK_EC)) ok = EVP_PKEY_set1_engine(pkey, vq_eng_get0_engine()) == 1;
  // Any failure, including an unknown key type, frees the EVP_PKEY and returns null.
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

}  // extern "C"
