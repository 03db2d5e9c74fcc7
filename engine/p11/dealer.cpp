// The dealers: token signing, decryption, derivation, hashing and random numbers with a
// key object given per call.

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "p11/object.h"
#include "vqengine/errors.h"

namespace {

using SignInit = int (*)(zq_eng_p11_sess*, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
using SignOp = int (*)(zq_eng_p11_sess*, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

// Zero, which PKCS#11 reserves as the invalid handle, stands in for an empty key object, so such a
// key reaches the token as an invalid handle instead of being dereferenced.
CK_OBJECT_HANDLE handle_of(const zq_eng_p11_object* key) { return key->instance ? key->instance->handle : 0; }

// One single-part operation under the session lock. A size query or a too-small buffer
// leaves the operation active on a conforming token, so it is ended with a call that
// has no length pointer, whose error is dropped.
int run_single_part(zq_eng_p11_sess* s, SignInit init, SignOp op, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                    const unsigned char* data, size_t len, unsigned char* out, CK_ULONG* outlen) {
  // The lock spans both init and the operation, so no other user of the session can start an
  // operation between them; if locking fails, nothing runs.
  if (!s->vtable->lock(s)) return 0;
  int result = 0;
  if (init(s, mechanism, key)) {
    // `*outlen` is the capacity going in and the produced length coming out, passed through a
    // local CK_ULONG; with a null `out` the call only reports the needed size.
    CK_ULONG produced = *outlen;
    auto* in = const_cast<CK_BYTE_PTR>(data);
    result = op(s, in, len, out, &produced);
    *outlen = produced;
    // Two cases leave the operation active: a size query and a failure mapped to a too-small
    // buffer. Example: `out` is null and op stores 256 in `produced` and succeeds, so the
    // terminating call below still runs.
    if (!out || (!result && ERR_GET_REASON(ERR_peek_last_error()) == ZQENG_R_PKCS11_BUFFER_TOO_SMALL)) {
      // The mark confines whatever the terminating call queues, so the caller sees only the errors
      // of the real call.
      ERR_set_mark();
      op(s, in, len, nullptr, nullptr);
      ERR_pop_to_mark();
    }
  }
  // The unlock runs even when init or the operation failed; a failed unlock turns any result into
  // 0.
  if (!s->vtable->unlock(s)) return 0;
  return result;
}

// The RSA mechanism for an OpenSSL padding mode; false (reason queued) for none.
bool rsa_mechanism(const zq_eng_rsa_padding* padding, CK_MECHANISM* m) {
  // For OAEP and PSS, the mechanism points at the padding's own parameter structs, so `padding`
  // must stay alive until the operation ends.
  switch (padding->padding) {
    case RSA_PKCS1_PADDING:
      *m = {CKM_RSA_PKCS, nullptr, 0};
      return true;
    case RSA_NO_PADDING:
      *m = {CKM_RSA_X_509, nullptr, 0};
      return true;
    case RSA_PKCS1_OAEP_PADDING:
      *m = {CKM_RSA_PKCS_OAEP, padding->oaep, sizeof(CK_RSA_PKCS_OAEP_PARAMS)};
      return true;
    case RSA_PKCS1_PSS_PADDING:
      *m = {CKM_RSA_PKCS_PSS, padding->pss, sizeof(CK_RSA_PKCS_PSS_PARAMS)};
      return true;
    default:
      ZQENGerr(ZQENG_R_PKCS11_MECHANISM_INVALID);
      return false;
  }
}

// Drops the session reference taken by dealer_new and frees the instance. Because the instance is
// nulled, a second call, or a call on a dealer from a _new_null constructor, does nothing.
template <class D>
void dealer_free(D* self) {
  if (!self->instance) return;
  zq_eng_release(&self->instance->session);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

// Returns {nullptr, nullptr} when the table or session is missing or allocation fails. The
// reference is taken only after allocation succeeds, so a failure leaks none; the dealer keeps its
// own copy of the session struct.
template <class D, class VT>
D dealer_new(const VT* vtable, zq_eng_p11_sess session) {
  if (!vtable || !session.instance) return {nullptr, nullptr};
  auto* inst = static_cast<zq_eng_p11_dealer_inst*>(OPENSSL_zalloc(sizeof(zq_eng_p11_dealer_inst)));
  if (!inst) return {nullptr, nullptr};
  session.vtable->up_ref(&session);
  inst->session = session;
  return {vtable, inst};
}

// RSA dealer

int rsa_run(zq_eng_p11_rsa_dealer* self, zq_eng_p11_object* key, const unsigned char* data, size_t len,
            unsigned char* out, CK_ULONG* outlen, const zq_eng_rsa_padding* padding, bool decrypt) {
  // Only keys whose table reports NID_rsaEncryption pass; an empty key fails here before any token
  // call.
  if (!key->instance || zq_eng_p11_key_table(key)->get_algorithm_nid(key) != NID_rsaEncryption) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  CK_MECHANISM mechanism;
  if (!rsa_mechanism(padding, &mechanism)) return 0;
  zq_eng_p11_sess* s = &self->instance->session;
  // Signing and decryption share the single-part frame and differ only in the init and operation
  // pair; neither mechanism hashes, so `data` is processed exactly as given.
  return decrypt ? run_single_part(s, s->vtable->decrypt_init, s->vtable->decrypt, &mechanism, handle_of(key), data,
                                   len, out, outlen)
                 : run_single_part(s, s->vtable->sign_init, s->vtable->sign, &mechanism, handle_of(key), data, len,
                                   out, outlen);
}

int rsa_sign(zq_eng_p11_rsa_dealer* self, zq_eng_p11_object* key, const unsigned char* data, size_t len,
             unsigned char* out, CK_ULONG* outlen, const zq_eng_rsa_padding* padding) {
  return rsa_run(self, key, data, len, out, outlen, padding, false);
}

int rsa_decrypt(zq_eng_p11_rsa_dealer* self, zq_eng_p11_object* key, const unsigned char* in, size_t len,
                unsigned char* out, CK_ULONG* outlen, const zq_eng_rsa_padding* padding) {
  return rsa_run(self, key, in, len, out, outlen, padding, true);
}

// Builds the RSA dealer table once behind the atomic flag; unary plus turns the captureless lambda
// into a plain function pointer.
const zq_eng_p11_rsa_dealer_vtable* rsa_vtable_get() {
  static zq_eng_p11_rsa_dealer_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, +[](zq_eng_p11_rsa_dealer_vtable* v) {
    v->free = dealer_free<zq_eng_p11_rsa_dealer>;
    v->sign = rsa_sign;
    v->decrypt = rsa_decrypt;
  });
}

// ECDSA dealer

int ecdsa_sign(zq_eng_p11_ecdsa_dealer* self, zq_eng_p11_object* key, const unsigned char* data, size_t len,
               unsigned char* out, CK_ULONG* outlen) {
  // CKM_ECDSA does no hashing of its own, so `data` is the digest to sign; the key's handle goes
  // to the token as is.
  CK_MECHANISM mechanism = {CKM_ECDSA, nullptr, 0};
  zq_eng_p11_sess* s = &self->instance->session;
  return run_single_part(s, s->vtable->sign_init, s->vtable->sign, &mechanism, handle_of(key), data, len, out,
                         outlen);
}

zq_eng_p11_object ecdsa_derive(zq_eng_p11_ecdsa_dealer* self, const unsigned char* peer, size_t peer_len,
                               zq_eng_p11_object* key) {
  // CKD_NULL with no shared data asks for the raw ECDH shared secret; `peer` is the other side's
  // public point.
  CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, peer_len, const_cast<unsigned char*>(peer)};
  CK_MECHANISM mechanism = {CKM_ECDH1_DERIVE, &params, sizeof params};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // Asks for a session object (CKA_TOKEN false) that is extractable and not sensitive, so its
  // CKA_VALUE can later be read through the secret key's get_value; the six entries match the
  // count passed below.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_TOKEN, &no, 1},
                         {CKA_PRIVATE, &yes, 1},               {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_EXTRACTABLE, &yes, 1},           {CKA_SENSITIVE, &no, 1}};
  zq_eng_p11_sess* s = &self->instance->session;
  CK_OBJECT_HANDLE derived = 0;
  // Failure returns the empty secret object, which has the secret table but a null instance, so
  // callers test `instance`.
  if (!s->vtable->derive_key(s, &mechanism, handle_of(key), tmpl, 6, &derived))
    return zq_eng_p11_secret_key_new_null();
  zq_eng_p11_object secret = zq_eng_p11_secret_key_new(*s, derived);
  // If wrapping fails, the derived object is removed from the token, so no unreachable secret
  // stays in the session.
  if (!secret.instance) s->vtable->destroy_object(s, derived);
  return secret;
}

const zq_eng_p11_ecdsa_dealer_vtable* ecdsa_vtable_get() {
  static zq_eng_p11_ecdsa_dealer_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, +[](zq_eng_p11_ecdsa_dealer_vtable* v) {
    v->free = dealer_free<zq_eng_p11_ecdsa_dealer>;
    v->sign = ecdsa_sign;
    v->derive = ecdsa_derive;
  });
}

// GOST dealer

const zq_eng_p11_gost_dealer_vtable* gost_vtable_get();

// The clone is a new dealer on the same session with a reference of its own, so each dealer is
// freed independently.
zq_eng_p11_gost_dealer gost_clone(zq_eng_p11_gost_dealer* self) {
  return dealer_new<zq_eng_p11_gost_dealer>(gost_vtable_get(), self->instance->session);
}

int gost_generate_random(zq_eng_p11_gost_dealer* self, unsigned char* buf, size_t len) {
  zq_eng_p11_sess* s = &self->instance->session;
  // The lock is released whether or not generation succeeded; the result is 1 only if both the
  // generation and the unlock succeeded.
  if (!s->vtable->lock(s)) return 0;
  const int ok = s->vtable->generate_random(s, buf, len);
  return s->vtable->unlock(s) && ok;
}

int gost_sign(zq_eng_p11_gost_dealer* self, zq_eng_p11_object* key, const unsigned char* hash, size_t len,
              unsigned char* out, CK_ULONG* outlen) {
  // 2001 and 2012-256 keys share CKM_GOSTR3410, 512-bit keys need the vendor mechanism, and `hash`
  // is signed as given.
  const int nid = key->instance ? zq_eng_p11_key_table(key)->get_algorithm_nid(key) : 0;
  CK_MECHANISM mechanism = {0, nullptr, 0};
  if (nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256) {
    mechanism.mechanism = CKM_GOSTR3410;
  } else if (nid == NID_id_GostR3410_2012_512) {
    mechanism.mechanism = CKM_VQ_GOSTR3410_512;
  } else {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  zq_eng_p11_sess* s = &self->instance->session;
  return run_single_part(s, s->vtable->sign_init, s->vtable->sign, &mechanism, handle_of(key), hash, len, out,
                         outlen);
}

// Appends `x` least significant byte first: 65 becomes 0x41, 0x00, 0x00, 0x00.
void put_le32(std::vector<unsigned char>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

// The frame shared by VKO and KEG: derive under the lock, wrap the new object, and
// remove it from the token again on any failure after the derivation.
zq_eng_p11_object gost_derive(zq_eng_p11_sess* s, zq_eng_p11_object* key, CK_MECHANISM* mechanism,
                              CK_KEY_TYPE key_type) {
  // Only class, key type and a session lifetime are requested; sensitivity and extractability are
  // left out of the template.
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &key_type, sizeof key_type},
                         {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE derived = 0;
  // Contract: the caller holds the lock and every path here releases it, failures included. A zero
  // handle from a reported success also counts as failure.
  if (!s->vtable->derive_key(s, mechanism, handle_of(key), tmpl, 3, &derived) || derived == 0) {
    s->vtable->unlock(s);
    return zq_eng_p11_secret_key_new_null();
  }
  zq_eng_p11_object secret = zq_eng_p11_secret_key_new(*s, derived);
  if (!secret.instance) {
    s->vtable->destroy_object(s, derived);
    s->vtable->unlock(s);
    return zq_eng_p11_secret_key_new_null();
  }
  // If the unlock fails, the derived object is destroyed and the wrapper released, so the caller
  // gets the empty object and holds no reference.
  if (!s->vtable->unlock(s)) {
    s->vtable->destroy_object(s, derived);
    zq_eng_release(&secret);
    return zq_eng_p11_secret_key_new_null();
  }
  return secret;
}

zq_eng_p11_object gost_derive_vko(zq_eng_p11_gost_dealer* self, zq_eng_p11_object* key,
                                  const zq_eng_gost_derive_record* record) {
  zq_eng_p11_sess* s = &self->instance->session;
  // The lock is taken here and released inside gost_derive or on the error path at the end.
  if (!s->vtable->lock(s)) return zq_eng_p11_secret_key_new_null();
  const int nid = key->instance ? zq_eng_p11_key_table(key)->get_algorithm_nid(key) : 0;
  if (nid == NID_id_GostR3410_2012_256 || nid == NID_id_GostR3410_2012_512) {
    // The vendor mechanism takes one flat little-endian block: the leading 1, the peer key length,
    // the peer key, the UKM length and the UKM. Example: a 64-byte peer key and an 8-byte UKM give
    // 4+4+64+4+8 = 84 bytes.
    std::vector<unsigned char> block;
    block.reserve(12 + record->peer_key_len + record->ukm_len);
    put_le32(block, 1);
    put_le32(block, static_cast<uint32_t>(record->peer_key_len));
    block.insert(block.end(), record->peer_key, record->peer_key + record->peer_key_len);
    put_le32(block, static_cast<uint32_t>(record->ukm_len));
    block.insert(block.end(), record->ukm, record->ukm + record->ukm_len);
    CK_MECHANISM mechanism = {CKM_VQ_GOSTR3410_12_DERIVE, block.data(), block.size()};
    zq_eng_p11_object secret = gost_derive(s, key, &mechanism, CKK_GOST28147);
    // The block holds the UKM and the peer key, so it is wiped before the vector frees it.
    OPENSSL_cleanse(block.data(), block.size());
    return secret;
  }
  if (nid == NID_id_GostR3410_2001) {
    // 2001 keys use the standard GOST derive parameters with no KDF; the pointers go in as given,
    // so `record` must stay alive during the call.
    CK_GOSTR3410_DERIVE_PARAMS params = {CKD_NULL, const_cast<CK_BYTE_PTR>(record->peer_key), record->peer_key_len,
                                         const_cast<CK_BYTE_PTR>(record->ukm), record->ukm_len};
    CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof params};
    return gost_derive(s, key, &mechanism, CKK_GOST28147);
  }
  ZQENGerr(ZQENG_R_WRONG_KEY);
  s->vtable->unlock(s);
  return zq_eng_p11_secret_key_new_null();
}

zq_eng_p11_object gost_derive_keg(zq_eng_p11_gost_dealer* self, zq_eng_p11_object* key,
                                  const zq_eng_gost_derive_record* record) {
  zq_eng_p11_sess* s = &self->instance->session;
  if (!s->vtable->lock(s)) return zq_eng_p11_secret_key_new_null();
  const int nid = key->instance ? zq_eng_p11_key_table(key)->get_algorithm_nid(key) : 0;
  // KEG is offered only for 2012 keys; 2001 and empty keys get the wrong-key error and the lock is
  // released.
  if (nid != NID_id_GostR3410_2012_256 && nid != NID_id_GostR3410_2012_512) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    s->vtable->unlock(s);
    return zq_eng_p11_secret_key_new_null();
  }
  CK_VQ_KEG_PARAMS params = {1, record->ukm_len, const_cast<CK_BYTE_PTR>(record->ukm), record->peer_key_len,
                             const_cast<CK_BYTE_PTR>(record->peer_key)};
  CK_MECHANISM mechanism = {CKM_VQ_KEG, &params, sizeof params};
  // The result has the vendor KEG secret type, not the GOST 28147 type that VKO produces.
  return gost_derive(s, key, &mechanism, CKK_VQ_KEG_SECRET);
}

int gost_digest(zq_eng_p11_gost_dealer* self, int hash_nid, const unsigned char* data, size_t len,
                unsigned char* out, size_t* outlen) {
  // Any NID other than the two named below, including an unknown one, is digested with the
  // 2012-256 mechanism.
  CK_MECHANISM mechanism = {CKM_VQ_GOSTR3411_12_256, nullptr, 0};
  if (hash_nid == NID_id_GostR3411_94)
    mechanism.mechanism = CKM_GOSTR3411;
  else if (hash_nid == NID_id_GostR3411_2012_512)
    mechanism.mechanism = CKM_VQ_GOSTR3411_12_512;
  zq_eng_p11_sess* s = &self->instance->session;
  if (!s->vtable->lock(s)) return 0;
  CK_ULONG produced = *outlen;
  // Init and digest run under one lock so no other operation interleaves in the session; `*outlen`
  // is updated even on failure.
  const int ok = s->vtable->digest_init(s, &mechanism) &&
                 s->vtable->digest(s, const_cast<CK_BYTE_PTR>(data), len, out, &produced);
  *outlen = produced;
  return s->vtable->unlock(s) && ok;
}

const zq_eng_p11_gost_dealer_vtable* gost_vtable_get() {
  static zq_eng_p11_gost_dealer_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  // The only one of the three table fills here that sets a clone slot.
  return zq_eng_vtable_fill(vtable, initialized, +[](zq_eng_p11_gost_dealer_vtable* v) {
    v->free = dealer_free<zq_eng_p11_gost_dealer>;
    v->clone = gost_clone;
    v->generate_random = gost_generate_random;
    v->sign = gost_sign;
    v->derive_keg = gost_derive_keg;
    v->derive_vko = gost_derive_vko;
    v->digest = gost_digest;
  });
}

}  // namespace

zq_eng_p11_rsa_dealer zq_eng_p11_rsa_dealer_new(zq_eng_p11_sess session) {
  return dealer_new<zq_eng_p11_rsa_dealer>(rsa_vtable_get(), session);
}
// The empty dealer has its table but no instance; free does nothing, and every other call needs a
// dealer from _new.
zq_eng_p11_rsa_dealer zq_eng_p11_rsa_dealer_new_null() { return {rsa_vtable_get(), nullptr}; }

zq_eng_p11_ecdsa_dealer zq_eng_p11_ecdsa_dealer_new(zq_eng_p11_sess session) {
  return dealer_new<zq_eng_p11_ecdsa_dealer>(ecdsa_vtable_get(), session);
}
// Unlike the _new_null constructors, an empty source gives {nullptr, nullptr}, with no table
// either.
zq_eng_p11_ecdsa_dealer zq_eng_p11_ecdsa_dealer_new_clone(const zq_eng_p11_ecdsa_dealer* source) {
  if (!source->instance) return {nullptr, nullptr};
  return dealer_new<zq_eng_p11_ecdsa_dealer>(ecdsa_vtable_get(), source->instance->session);
}

zq_eng_p11_gost_dealer zq_eng_p11_gost_dealer_new(zq_eng_p11_sess session) {
  return dealer_new<zq_eng_p11_gost_dealer>(gost_vtable_get(), session);
}
zq_eng_p11_gost_dealer zq_eng_p11_gost_dealer_new_null() { return {gost_vtable_get(), nullptr}; }
