/*
 * Wraps PKCS#11 token objects as vtable-and-instance pairs: RSA, EC and GOST keys, plus secret
 * keys. Each key constructor allocates a zeroed record and takes its own session reference. It
 * then runs a class init that reads attributes under the session lock and caches the algorithm and
 * parameter-set NIDs, the RSA modulus and exponent, or a public value; a failed init frees the
 * record. One static vtable per key class exposes only the getters whose fields that class fills.
 * Secret keys cache nothing and read CKA_VALUE on each request. The attribute helpers at the end
 * expect the caller to hold the lock, so the inits release it before read_value takes it again.
 */
#include "p11/object.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "vqengine/errors.h"

namespace {

// DER hash parameters of the CKK_GOSTR3410 keys that tell 2012-256 from 2001.
const unsigned char kHash2012_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
// Both arrays are matched whole, tag and length bytes included; the buffers in gost_read_at_once
// are sized from these arrays and from the table below.
const unsigned char kHash94CryptoPro[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

// `der` holds up to 11 bytes, the longest entry; `len` says how many bytes count; `nid` is the
// result of a match.
struct ParamsetOid {
  unsigned char der[11];
  size_t len;
  int nid;
};

// Compared in this order; the first match names the parameter set.
const ParamsetOid kGostParamsets[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 9, 840},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 9, 841},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 9, 842},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, 9, 843},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, 9, 844},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}, 11, 1148},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02}, 11, 1184},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x03}, 11, 1185},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x04}, 11, 1186},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 11, 998},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, 11, 999},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}, 11, 1149},
};

// Valid only for objects whose instance was allocated as zq_eng_p11_key_inst, that is the key
// classes and not secret keys.
zq_eng_p11_key_inst* fields(zq_eng_p11_object* self) { return static_cast<zq_eng_p11_key_inst*>(self->instance); }

// Lengths are compared first, so memcmp never reads past either buffer.
bool same_bytes(const zq_eng_p11_buffer& b, const unsigned char* der, size_t len) {
  return b.len == len && memcmp(b.data, der, len) == 0;
}

// Object base

int object_init(zq_eng_p11_object* self, zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  // Takes a session reference of its own, which object_finish releases; the instance must already
  // be allocated, and the result is always 1.
  session.vtable->up_ref(&session);
  self->instance->session = session;
  self->instance->handle = handle;
  return 1;
}

void object_finish(zq_eng_p11_object* self) { zq_eng_release(&self->instance->session); }

// Forgets the handle without deleting the token object; later calls send handle 0.
int object_invalidate(zq_eng_p11_object* self) {
  zq_eng_p11_sess* s = &self->instance->session;
  if (!s->vtable->lock(s)) return 0;
  self->instance->handle = 0;
  return s->vtable->unlock(s);
}

int object_destroy(zq_eng_p11_object* self) {
  zq_eng_p11_sess* s = &self->instance->session;
  if (!s->vtable->lock(s)) return 0;
  const int ok = s->vtable->destroy_object(s, self->instance->handle);
  // The handle is cleared only after a successful destroy, so a failed destroy can be retried.
  if (ok) self->instance->handle = 0;
  return s->vtable->unlock(s) && ok;
}

void object_vtable_init(zq_eng_p11_object_vtable* vtable) {
  vtable->invalidate = object_invalidate;
  vtable->destroy = object_destroy;
}

// Key classes share one record; each class reads and releases only its own fields.

void key_free(zq_eng_p11_object* self) {
  // All three cached fields are freed whatever the class; unfilled ones are still null from the
  // zeroed allocation, and BN_free and OPENSSL_free accept null.
  if (!self->instance) return;
  zq_eng_p11_key_inst* k = fields(self);
  BN_free(k->modulus);
  BN_free(k->exponent);
  OPENSSL_free(k->value);
  // The session reference is dropped before the record is freed, since object_finish reads it from
  // the record.
  object_finish(self);
  OPENSSL_free(k);
  self->instance = nullptr;
}

int key_get_algorithm_nid(zq_eng_p11_object* self) { return fields(self)->algorithm_nid; }
int key_get_paramset_nid(zq_eng_p11_object* self) { return fields(self)->paramset_nid; }
const BIGNUM* key_get0_modulus(zq_eng_p11_object* self) { return fields(self)->modulus; }
const BIGNUM* key_get0_exponent(zq_eng_p11_object* self) { return fields(self)->exponent; }
zq_eng_p11_buffer key_get0_value(zq_eng_p11_object* self) { return {fields(self)->value, fields(self)->value_len}; }

enum class KeyClass { rsa_private, rsa_public, ecdsa_private, ecdsa_public, gost_private, gost_public };

// Fallthrough gives public classes the private getters too: rsa_public gets exponent and modulus,
// rsa_private only modulus; EC and GOST public keys get value and paramset, private keys only
// paramset.
void key_vtable_init(zq_eng_p11_key_vtable* vtable, KeyClass cls) {
  object_vtable_init(vtable);
  vtable->free = key_free;
  vtable->get_algorithm_nid = key_get_algorithm_nid;
  switch (cls) {
    case KeyClass::rsa_public:
      vtable->get0_exponent = key_get0_exponent;
      [[fallthrough]];
    case KeyClass::rsa_private:
      vtable->get0_modulus = key_get0_modulus;
      break;
    case KeyClass::ecdsa_public:
    case KeyClass::gost_public:
      vtable->get0_value = key_get0_value;
      [[fallthrough]];
    case KeyClass::ecdsa_private:
    case KeyClass::gost_private:
      vtable->get_paramset_nid = key_get_paramset_nid;
      break;
  }
}

// Each KeyClass instantiation has its own static table, filled once.
template <KeyClass C>
const zq_eng_p11_key_vtable* key_vtable_get() {
  static zq_eng_p11_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, +[](zq_eng_p11_key_vtable* v) { key_vtable_init(v, C); });
}

// Reads a big-endian attribute into a BIGNUM; caller holds the lock.
BIGNUM* read_bignum(zq_eng_p11_object* self, CK_ATTRIBUTE_TYPE type) {
  zq_eng_p11_buffer b = zq_eng_p11_object_get_buffer_attr(self, type);
  if (!b.data) return nullptr;
  // BN_bin2bn reads the bytes big-endian; the raw buffer is freed without wiping after conversion.
  BIGNUM* bn = BN_bin2bn(b.data, static_cast<int>(b.len), nullptr);
  OPENSSL_free(b.data);
  return bn;
}

// Reads an attribute into the object's value, under the lock of its own.
int read_value(zq_eng_p11_object* self, CK_ATTRIBUTE_TYPE type) {
  zq_eng_p11_sess* s = &self->instance->session;
  if (!s->vtable->lock(s)) return 0;
  zq_eng_p11_buffer b = zq_eng_p11_object_get_buffer_attr(self, type);
  if (!s->vtable->unlock(s)) {
    OPENSSL_free(b.data);
    return 0;
  }
  // The value is stored even when null, and the return says whether anything was read.
  fields(self)->value = b.data;
  fields(self)->value_len = b.len;
  return b.data != nullptr;
}

int rsa_init(zq_eng_p11_object* self, bool with_exponent) {
  zq_eng_p11_key_inst* k = fields(self);
  zq_eng_p11_sess* s = &k->session;
  k->algorithm_nid = NID_rsaEncryption;
  if (!s->vtable->lock(s)) return 0;
  k->modulus = read_bignum(self, CKA_MODULUS);
  // A missing modulus fails the init only after the lock has been released.
  if (!s->vtable->unlock(s) || !k->modulus) return 0;
  // Private keys stop after the modulus; public keys open a second lock section for the exponent.
  if (!with_exponent) return 1;
  if (!s->vtable->lock(s)) return 0;
  k->exponent = read_bignum(self, CKA_PUBLIC_EXPONENT);
  return s->vtable->unlock(s) && k->exponent;
}

int ecdsa_init(zq_eng_p11_object* self, bool with_point) {
  zq_eng_p11_key_inst* k = fields(self);
  if (k->handle == 0) return 1;  // the empty private key: NIDs 0, nothing read
  zq_eng_p11_sess* s = &k->session;
  // Every EC key gets NID_ecdsa_with_SHA256 as its algorithm, whatever its curve.
  k->algorithm_nid = NID_ecdsa_with_SHA256;
  if (!s->vtable->lock(s)) return 0;
  zq_eng_p11_buffer params = zq_eng_p11_object_get_buffer_attr(self, CKA_EC_PARAMS);
  if (params.data) {
    // d2i advances `p`, so a copy keeps params.data freeable. Only an OID parses; any other
    // CKA_EC_PARAMS encoding gives NID_undef.
    const unsigned char* p = params.data;
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.len));
    k->paramset_nid = oid ? OBJ_obj2nid(oid) : NID_undef;
    ASN1_OBJECT_free(oid);
    OPENSSL_free(params.data);
    if (k->paramset_nid == NID_undef) ZQENGerr(ZQENG_R_UNKNOWN_OID);
  }
  // Fails when the attribute was missing or named no known curve. The point is read only after
  // unlocking, because read_value takes the lock itself.
  if (!s->vtable->unlock(s) || !params.data || k->paramset_nid == NID_undef) return 0;
  return !with_point || read_value(self, CKA_EC_POINT);
}

// The algorithm of a CKK_GOSTR3410 key by its hash parameters; 0 for others.
int gost_algorithm_by_hash(const zq_eng_p11_buffer& hash) {
  // 2012-512 keys never reach this function; gost_init recognizes them by their key type.
  if (same_bytes(hash, kHash2012_256, sizeof kHash2012_256)) return NID_id_GostR3410_2012_256;
  if (same_bytes(hash, kHash94CryptoPro, sizeof kHash94CryptoPro)) return NID_id_GostR3410_2001;
  return 0;
}

int gost_paramset(const zq_eng_p11_buffer& params) {
  // Linear scan in table order; returns 0 when no entry matches.
  for (const ParamsetOid& p : kGostParamsets)
    if (same_bytes(params, p.der, p.len)) return p.nid;
  return 0;
}

// Type, parameters and (for a public key) value of a known GOST key in one call, where
// they fit buffers of their largest known sizes. Every attribute read costs the token a
// round of its own, and a key is wrapped for each operation of the plug-in. False, with
// nothing set, whenever the answer is anything else: the reads one at a time then tell
// what is wrong. Caller holds the lock and drops what this queues.
bool gost_read_at_once(zq_eng_p11_object* self, bool with_value) {
  zq_eng_p11_key_inst* k = fields(self);
  zq_eng_p11_sess* s = &k->session;
  CK_ULONG type = 0;
  unsigned char hash[sizeof kHash2012_256];
  unsigned char params[sizeof kGostParamsets[0].der];
  unsigned char value[128];  // x || y of a 512-bit key
  CK_ATTRIBUTE read[] = {{CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_GOSTR3410_PARAMS, params, sizeof params},
                         {CKA_GOSTR3411_PARAMS, hash, sizeof hash},
                         {CKA_VALUE, value, sizeof value}};
  // Private keys read three attributes, leaving CKA_VALUE out of the template.
  const CK_ULONG count = with_value ? 4 : 3;
  const int ok = s->vtable->get_attribute_value(s, k->handle, read, count);
  // A 512-bit key need not name hash parameters: it takes the reads one by one.
  if (!ok || type != CKK_GOSTR3410) return false;
  // Any empty or unavailable attribute sends the caller to the one-by-one reads.
  for (CK_ULONG i = 0; i < count; ++i)
    if (read[i].ulValueLen == 0 || read[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return false;
  const int algorithm = gost_algorithm_by_hash({hash, read[2].ulValueLen});
  const int paramset = gost_paramset({params, read[1].ulValueLen});
  if (!algorithm || !paramset) return false;
  if (with_value) {
    // The value is on the stack, so a heap copy is kept; the fields are set only after every check
    // has passed.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(value, read[3].ulValueLen));
    if (!copy) return false;
    k->value = copy;
    k->value_len = read[3].ulValueLen;
  }
  k->algorithm_nid = algorithm;
  k->paramset_nid = paramset;
  return true;
}

int gost_init(zq_eng_p11_object* self, bool with_value) {
  zq_eng_p11_key_inst* k = fields(self);
  zq_eng_p11_sess* s = &k->session;
  if (!s->vtable->lock(s)) return 0;
  // The mark drops whatever the combined attempt queued, so only errors from the one-by-one reads
  // reach the caller.
  ERR_set_mark();
  const bool at_once = gost_read_at_once(self, with_value);
  ERR_pop_to_mark();
  // On success the value was already read within this lock section, so no separate read follows.
  if (at_once) return s->vtable->unlock(s);
  bool ok = false;
  CK_ULONG type = 0;
  // If the type read fails, the algorithm stays 0 and the init fails with whatever that read
  // queued.
  if (zq_eng_p11_object_get_ulong_attr(self, CKA_KEY_TYPE, &type)) {
    if (type == CKK_GOSTR3410) {
      zq_eng_p11_buffer hash = zq_eng_p11_object_get_buffer_attr(self, CKA_GOSTR3411_PARAMS);
      if (hash.data) {
        k->algorithm_nid = gost_algorithm_by_hash(hash);
        if (!k->algorithm_nid) {
          ZQENGerr(ZQENG_R_UNKNOWN_OID);
          // An unrecognized hash OID queues both reasons.
          ZQENGerr(ZQENG_R_UNKNOWN_KEY_TYPE);
        }
        OPENSSL_free(hash.data);
      }
    } else if (type == CKK_VQ_GOSTR3410_512) {
      k->algorithm_nid = NID_id_GostR3410_2012_512;
    } else {
      ZQENGerr(ZQENG_R_UNKNOWN_KEY_TYPE);
    }
  }
  // The parameter set is read only for a known algorithm, and success needs both NIDs.
  if (k->algorithm_nid) {
    zq_eng_p11_buffer params = zq_eng_p11_object_get_buffer_attr(self, CKA_GOSTR3410_PARAMS);
    if (params.data) {
      k->paramset_nid = gost_paramset(params);
      if (!k->paramset_nid) ZQENGerr(ZQENG_R_UNKNOWN_OID);
      OPENSSL_free(params.data);
    }
    ok = k->paramset_nid != 0;
  }
  if (!s->vtable->unlock(s) || !ok) return 0;
  // Public keys read CKA_VALUE after the unlock, in read_value's own lock section.
  return !with_value || read_value(self, CKA_VALUE);
}

// Allocates the record and runs `init`; a failed init leaves nothing behind.
zq_eng_p11_object key_new(const zq_eng_p11_key_vtable* vtable, zq_eng_p11_sess session, CK_OBJECT_HANDLE handle,
                          int (*init)(zq_eng_p11_object*, bool), bool public_half) {
  if (!vtable || !session.instance) return {nullptr, nullptr};
  auto* k = static_cast<zq_eng_p11_key_inst*>(OPENSSL_zalloc(sizeof(zq_eng_p11_key_inst)));
  if (!k) return {nullptr, nullptr};
  zq_eng_p11_object self = {vtable, k};
  // object_init runs before `init` because `init` reads through the session it stores; on failure
  // key_free releases that reference and anything `init` cached.
  object_init(&self, session, handle);
  if (!init(&self, public_half)) {
    key_free(&self);
    return {nullptr, nullptr};
  }
  return self;
}

// Secret keys

void secret_free(zq_eng_p11_object* self) {
  // Secret keys use the base record, so there are no cached fields to free.
  if (!self->instance) return;
  object_finish(self);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

zq_eng_p11_buffer secret_get_value(zq_eng_p11_object* self) {
  zq_eng_p11_sess* s = &self->instance->session;
  if (!s->vtable->lock(s)) return {nullptr, 0};
  // Read fresh on each call, and the caller owns the returned buffer. A failed unlock wipes it,
  // since it holds key material.
  zq_eng_p11_buffer b = zq_eng_p11_object_get_buffer_attr(self, CKA_VALUE);
  if (!s->vtable->unlock(s)) {
    OPENSSL_clear_free(b.data, b.len);
    return {nullptr, 0};
  }
  return b;
}

const zq_eng_p11_secret_key_vtable* secret_vtable_get() {
  static zq_eng_p11_secret_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, +[](zq_eng_p11_secret_key_vtable* v) {
    object_vtable_init(v);
    v->free = secret_free;
    v->get_value = secret_get_value;
  });
}

}  // namespace

zq_eng_p11_buffer zq_eng_p11_object_get_buffer_attr(zq_eng_p11_object* self, CK_ATTRIBUTE_TYPE type) {
  zq_eng_p11_sess* s = &self->instance->session;
  // Two-call pattern: the first call, with a null pointer, only reports the length; then a buffer
  // is allocated and filled. Example: a 64-byte point reports 64, gets 64 zeroed bytes, and the
  // second call must report 64 again.
  CK_ATTRIBUTE attr = {type, nullptr, 0};
  if (!s->vtable->get_attribute_value(s, self->instance->handle, &attr, 1)) return {nullptr, 0};
  // Zero length or CK_UNAVAILABLE_INFORMATION gives {nullptr, 0}, like every failure, so callers
  // test only `data`.
  if (attr.ulValueLen == 0 || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {nullptr, 0};
  const size_t len = attr.ulValueLen;
  auto* data = static_cast<unsigned char*>(OPENSSL_zalloc(len));
  if (!data) return {nullptr, 0};
  attr.pValue = data;
  // A length that changes between the two calls counts as failure, and the buffer is wiped.
  if (!s->vtable->get_attribute_value(s, self->instance->handle, &attr, 1) || attr.ulValueLen != len) {
    OPENSSL_clear_free(data, len);
    return {nullptr, 0};
  }
  return {data, len};
}

int zq_eng_p11_object_get_ulong_attr(zq_eng_p11_object* self, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
  zq_eng_p11_sess* s = &self->instance->session;
  // Reads straight into `*out` with the fixed size of a CK_ULONG; the caller holds the lock.
  CK_ATTRIBUTE attr = {type, out, sizeof(CK_ULONG)};
  return s->vtable->get_attribute_value(s, self->instance->handle, &attr, 1);
}

zq_eng_p11_object zq_eng_p11_rsa_private_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  // Private RSA keys cache only the modulus; the public constructor below also reads the exponent.
  return key_new(key_vtable_get<KeyClass::rsa_private>(), session, handle, rsa_init, false);
}

zq_eng_p11_object zq_eng_p11_rsa_public_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  return key_new(key_vtable_get<KeyClass::rsa_public>(), session, handle, rsa_init, true);
}

zq_eng_p11_object zq_eng_p11_ecdsa_private_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  return key_new(key_vtable_get<KeyClass::ecdsa_private>(), session, handle, ecdsa_init, false);
}

zq_eng_p11_object zq_eng_p11_ecdsa_private_key_new_clone(const zq_eng_p11_object* source) {
  // Copies the cached NIDs without reading the token and reuses the source handle with a session
  // reference of its own; no init runs.
  const zq_eng_p11_key_vtable* vtable = key_vtable_get<KeyClass::ecdsa_private>();
  if (!vtable || !source->instance) return {nullptr, nullptr};
  auto* k = static_cast<zq_eng_p11_key_inst*>(OPENSSL_zalloc(sizeof(zq_eng_p11_key_inst)));
  if (!k) return {nullptr, nullptr};
  const auto* src = static_cast<const zq_eng_p11_key_inst*>(source->instance);
  zq_eng_p11_object self = {vtable, k};
  object_init(&self, src->session, src->handle);
  k->algorithm_nid = src->algorithm_nid;
  k->paramset_nid = src->paramset_nid;
  return self;
}

zq_eng_p11_object zq_eng_p11_ecdsa_public_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  return key_new(key_vtable_get<KeyClass::ecdsa_public>(), session, handle, ecdsa_init, true);
}

zq_eng_p11_object zq_eng_p11_gost_private_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  return key_new(key_vtable_get<KeyClass::gost_private>(), session, handle, gost_init, false);
}

zq_eng_p11_object zq_eng_p11_gost_public_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  return key_new(key_vtable_get<KeyClass::gost_public>(), session, handle, gost_init, true);
}

zq_eng_p11_object zq_eng_p11_secret_key_new(zq_eng_p11_sess session, CK_OBJECT_HANDLE handle) {
  // No attributes are read, and the record is the base object record, not a key record.
  const zq_eng_p11_secret_key_vtable* vtable = secret_vtable_get();
  if (!vtable || !session.instance) return {nullptr, nullptr};
  auto* inst = static_cast<zq_eng_p11_object_inst*>(OPENSSL_zalloc(sizeof(zq_eng_p11_object_inst)));
  if (!inst) return {nullptr, nullptr};
  zq_eng_p11_object self = {vtable, inst};
  object_init(&self, session, handle);
  return self;
}

// An empty object: a table with no instance, so free does nothing.
zq_eng_p11_object zq_eng_p11_rsa_private_key_new_null() {
  return {key_vtable_get<KeyClass::rsa_private>(), nullptr};
}

zq_eng_p11_object zq_eng_p11_gost_private_key_new_null() {
  return {key_vtable_get<KeyClass::gost_private>(), nullptr};
}

zq_eng_p11_object zq_eng_p11_secret_key_new_null() { return {secret_vtable_get(), nullptr}; }
