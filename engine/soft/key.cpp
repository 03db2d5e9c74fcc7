/*
 * Implements software GOST EC keys, which keep an OpenSSL EC_KEY and a primitives key (`key`) in
 * step, and runs their signing, VKO and KEG derivation. Each private operation first calls follow.
 * Follow turns the EC_KEY's current big-endian scalar and its point into the primitives'
 * little-endian forms, and reloads the primitives key only when it holds something else. Every
 * load goes through a scratch probe key. A scalar whose point the decoder would refuse, or a point
 * that does not match the scalar, therefore leaves the real key untouched. Generation and
 * private-key setting push their result back into the EC_KEY.
 */
#include "soft/key.h"

#include <cstring>

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypto/params.h"
#include "engine.h"
#include "vq_crypt/kdf.h"
#include "vqengine/errors.h"

namespace {

// VKO takes exactly 8 bytes of UKM, and any other length is refused before the primitives run.
constexpr size_t kVkoUkmLen = 8;
// KEG output is 64 bytes for both key sizes. The VKO secret buffer has the same size.
constexpr size_t kKegLen = 64;
// 256-bit keys need 24 bytes of UKM: bytes 0..15 feed VKO and bytes 16..23 feed the KDF data.
constexpr size_t kKegUkmMin256 = 24;
// 512-bit keys use only the first 16 UKM bytes, the ones fed to VKO.
constexpr size_t kKegUkmMin512 = 16;
// Upper bound on a scalar's byte length. For larger curves scalar_size yields 0, so the fixed
// 64-byte buffers below are never overrun.
constexpr size_t kMaxScalar = 64;

zq_eng_gost_ec_key_inst* fields(zq_eng_key* self) {
  return zq_eng_key_fields<zq_eng_gost_ec_key_inst>(self);
}

// Raises the converted primitives reason and returns 0, so callers can write `return
// crypt_failed(rc)`.
int crypt_failed(int rc) {
  ZQENGerr(zq_eng_convert_crypt_err(rc));
  return 0;
}

// A second call finds the instance null and returns. The generic and GOST finishes run before the
// memory is released.
void soft_free(zq_eng_key* self) {
  if (!self->instance) return;
  zq_eng_key_finish(self);
  zq_eng_gost_ec_key_finish(self);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

// `*siglen` carries the buffer size in and the signature length out. Reversing the whole buffer,
// not each half, also swaps the halves: r || s little-endian becomes s || r big-endian.
int soft_sign(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, unsigned char* sig, size_t* siglen,
              void*) {
  const int rc = vq_crypt_ec_sign(fields(self)->key, tbs, tbslen, sig, siglen);
  if (rc != VQ_CRYPT_OK) return crypt_failed(rc);
  // The primitives write r || s little-endian; the wire form is its byte reversal.
  BUF_reverse(sig, nullptr, *siglen);
  return 1;
}

int soft_derive_vko(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out, size_t outlen) {
  zq_eng_gost_ec_key_inst* k = fields(self);
  int variant;
  // Both 2012 key sizes use VKO variant 1 and 2001 keys use variant 0. Keys of any other algorithm
  // are refused as the wrong key.
  switch (k->algorithm_nid) {
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
      variant = 1;
      break;
    case NID_id_GostR3410_2001:
      variant = 0;
      break;
    default:
      ZQENGerr(ZQENG_R_WRONG_KEY);
      return 0;
  }
  if (record->ukm_len != kVkoUkmLen) {
    ZQENGerr(ZQENG_R_WRONG_UKM_LEN);
    return 0;
  }
  size_t produced = outlen;
  const int rc = vq_crypt_vko(variant, k->key, record->peer_key, record->peer_key_len, record->ukm,
                              kVkoUkmLen, out, &produced);
  if (rc != VQ_CRYPT_OK) return crypt_failed(rc);
  // The derived length must equal `outlen` exactly. A result of any other length is wiped from
  // `out` before the failure is reported.
  if (produced != outlen) {
    OPENSSL_cleanse(out, produced);
    ZQENGerr(ZQENG_R_WRONG_KEK_LEN);
    return 0;
  }
  return 1;
}

int soft_derive_keg(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out, size_t outlen) {
  zq_eng_gost_ec_key_inst* k = fields(self);
  bool is512;
  // KEG serves only the two 2012 algorithms. 2001 keys are refused here even though VKO accepts
  // them.
  if (k->algorithm_nid == NID_id_GostR3410_2012_256) {
    is512 = false;
  } else if (k->algorithm_nid == NID_id_GostR3410_2012_512) {
    is512 = true;
  } else {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  if (outlen != kKegLen) {
    ZQENGerr(ZQENG_R_WRONG_KEK_LEN);
    return 0;
  }
  // The upper bound is the record's UKM array, so later reads at fixed offsets stay inside it.
  if (record->ukm_len < (is512 ? kKegUkmMin512 : kKegUkmMin256) || record->ukm_len > sizeof(record->ukm)) {
    ZQENGerr(ZQENG_R_WRONG_UKM_LEN);
    return 0;
  }
  unsigned char vko_ukm[16];
  // The VKO UKM is the first 16 record bytes in reverse order: ukm[15] becomes vko_ukm[0] and
  // ukm[0] becomes vko_ukm[15].
  for (size_t i = 0; i < sizeof vko_ukm; ++i) vko_ukm[i] = record->ukm[sizeof vko_ukm - 1 - i];

  unsigned char secret[kKegLen];
  size_t produced = sizeof secret;
  // 512-bit keys use VKO variant 2 and copy the 64-byte secret out as the KEK. 256-bit keys use
  // variant 1 and pass the secret through the KDF tree instead.
  int rc = vq_crypt_vko(is512 ? 2 : 1, k->key, record->peer_key, record->peer_key_len, vko_ukm,
                        sizeof vko_ukm, secret, &produced);
  if (rc == VQ_CRYPT_OK) {
    if (is512) {
      memcpy(out, secret, kKegLen);
    } else {
      static const char kLabel[] = "kdf tree";
      // The KDF data is 17 bytes: the 8 label bytes, a zero byte, then UKM bytes 16..23. This is
      // why 256-bit keys need at least 24 bytes of UKM.
      unsigned char data[8 + 1 + 8];
      memcpy(data, kLabel, 8);
      data[8] = 0;
      memcpy(data + 9, record->ukm + 16, 8);
      rc = vq_crypt_kdf_tree_gostr3411_2012_256(zq_eng_get0_crypt(), secret, produced, data, sizeof data, 1,
                                                kKegLen, 0, kKegLen, out);
    }
  }
  // The secret is scrubbed on every path. On failure `out` is also cleansed, so a partial KEK
  // never reaches the caller.
  zq_eng_scrub(secret, sizeof secret);
  if (rc != VQ_CRYPT_OK) {
    OPENSSL_cleanse(out, outlen);
    return crypt_failed(rc);
  }
  return 1;
}

// A key without halves on the curve of `like`.
int scratch_key(const vq_crypt_ec_key* like, vq_crypt_ec_key** out) {
  return vq_crypt_ec_key_create(zq_eng_get0_crypt(), VQ_CRYPT_EC_ALG_GOST3410, vq_crypt_ec_get_params(like),
                                out);
}

// The decoder's check of a public key (a curve point other than the generator and its
// negative), made on a scratch key, which it leaves holding the point.
int check_point(vq_crypt_ec_key* scratch, const uint8_t* pub, size_t len) {
  return vq_crypt_ec_set_key_pair(scratch, pub, len, nullptr, 0, 1);
}

// Loads `scalar` with its public half into `key`, unless the decoder would refuse that
// half (the scalars 1 and q - 1 give the generator and its negative) or it differs from
// `pub` when given. `key` is unchanged on failure.
int load_pair(vq_crypt_ec_key* key, const uint8_t* scalar, size_t size, const uint8_t* pub, size_t pub_len) {
  vq_crypt_ec_key* probe = nullptr;
  uint8_t computed[kGostPublicKeyMaxLen];
  size_t len = sizeof computed;
  int rc = scratch_key(key, &probe);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_ec_set_key_pair(probe, nullptr, 0, scalar, size, 1);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_ec_get_public_key(probe, computed, &len);
  // The probe is reused here, so after the check it holds only the computed point.
  if (rc == VQ_CRYPT_OK) rc = check_point(probe, computed, len);
  if (rc == VQ_CRYPT_OK && pub && (pub_len != len || memcmp(pub, computed, len) != 0))
    rc = VQ_CRYPT_ERR_INVALID_KEY;
  // `key` is loaded only after every check has passed. It gets the computed point, which equals
  // `pub` whenever `pub` was given.
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_ec_set_key_pair(key, computed, len, scalar, size, 0);
  // The probe is destroyed whatever `rc` turned out to be.
  vq_crypt_ec_key_destroy(probe);
  return rc;
}

size_t scalar_size(const zq_eng_gost_ec_key_inst* k) {
  const size_t size = vq_crypt_ec_get_private_key_size(vq_crypt_ec_get_params(k->key));
  // The curve's private-key size, or 0 for curves above kMaxScalar. Callers report that 0 as the
  // wrong key.
  return size <= kMaxScalar ? size : 0;
}

// The number as the primitives' little-endian scalar; 0 after raising a reason.
int scalar_of(const zq_eng_gost_ec_key_inst* k, const BIGNUM* priv, uint8_t* out, size_t* size) {
  *size = scalar_size(k);
  if (*size == 0) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  // BN_bn2lebinpad returns -1 when the number needs more than `size` bytes. Negative and oversized
  // values therefore both give the wrong key length, e.g. a 33-byte number on a 32-byte curve.
  if (BN_is_negative(priv) || BN_bn2lebinpad(priv, out, static_cast<int>(*size)) != static_cast<int>(*size)) {
    ZQENGerr(ZQENG_R_WRONG_KEY_LEN);
    return 0;
  }
  return 1;
}

// Whether the primitives key holds exactly `scalar` (null: no private half) and, when
// given, the point `pub`.
bool holds(vq_crypt_ec_key* key, const uint8_t* scalar, size_t size, const uint8_t* pub, size_t pub_len) {
  uint8_t have[kMaxScalar];
  size_t len = sizeof have;
  const bool has_private = vq_crypt_ec_get_private_key(key, have, &len) == VQ_CRYPT_OK;
  // With a null `scalar` this matches only a key that has no private half. The scalar itself is
  // compared in constant time.
  bool same = scalar ? has_private && len == size && CRYPTO_memcmp(have, scalar, size) == 0 : !has_private;
  // The read-back private half is wiped whether or not it matched.
  OPENSSL_cleanse(have, sizeof have);
  if (same && pub) {
    uint8_t point[kGostPublicKeyMaxLen];
    len = sizeof point;
    same = vq_crypt_ec_get_public_key(key, point, &len) == VQ_CRYPT_OK && len == pub_len &&
           memcmp(point, pub, len) == 0;
  }
  return same;
}

int soft_generate(zq_eng_key* self) {
  zq_eng_gost_ec_key_inst* k = fields(self);
  const size_t size = scalar_size(k);
  unsigned char scalar[kMaxScalar];
  size_t len = sizeof scalar;
  // A draw whose public half could not be read back is drawn again.
  int rc = VQ_CRYPT_ERR_INVALID_KEY;
  // Up to 8 draws are made. Only the invalid-key result leads to another draw; any other error
  // ends the loop at once.
  for (int attempt = 0; attempt < 8 && rc == VQ_CRYPT_ERR_INVALID_KEY; ++attempt) {
    rc = vq_crypt_ec_generate_key_pair(k->key);
    len = sizeof scalar;
    if (rc == VQ_CRYPT_OK) rc = vq_crypt_ec_get_private_key(k->key, scalar, &len);
    // A draw whose scalar length differs from the curve size fails with an invalid length instead
    // of being drawn again.
    if (rc == VQ_CRYPT_OK && len != size) rc = VQ_CRYPT_ERR_INVALID_LENGTH;
    if (rc == VQ_CRYPT_OK) rc = load_pair(k->key, scalar, len, nullptr, 0);
  }
  if (rc != VQ_CRYPT_OK) {
    OPENSSL_cleanse(scalar, sizeof scalar);
    return crypt_failed(rc);
  }
  BIGNUM* priv = BN_secure_new();
  int ok = 0;
  // The scalar is read little-endian, matching the primitives' layout, into a secure-heap BIGNUM.
  if (!priv || !BN_lebin2bn(scalar, static_cast<int>(len), priv)) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
  } else if (!EC_KEY_set_private_key(k->ec, priv)) {
    ZQENGerr(ERR_R_EC_LIB);
  } else {
    // The EC_KEY's point is copied from the primitives key, so both halves describe the same pair.
    ok = zq_eng_set_ossl_pub_key_from_crypt(k->ec, k->key);
  }
  BN_clear_free(priv);
  OPENSSL_cleanse(scalar, sizeof scalar);
  return ok;
}

int soft_set_priv_key(zq_eng_key* self, const BIGNUM* priv) {
  zq_eng_gost_ec_key_inst* k = fields(self);
  if (!priv) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  unsigned char scalar[kMaxScalar];
  size_t size = 0;
  int ok = 0;
  // The primitives key is loaded first. A scalar refused by scalar_of or load_pair never reaches
  // the EC_KEY.
  if (scalar_of(k, priv, scalar, &size)) {
    const int rc = load_pair(k->key, scalar, size, nullptr, 0);
    if (rc != VQ_CRYPT_OK) {
      // Called only to raise the reason; `ok` stays 0.
      crypt_failed(rc);
    } else if (!EC_KEY_set_private_key(k->ec, priv)) {
      ZQENGerr(ERR_R_EC_LIB);
    } else {
      ok = zq_eng_set_ossl_pub_key_from_crypt(k->ec, k->key);
    }
  }
  OPENSSL_cleanse(scalar, sizeof scalar);
  return ok;
}

int soft_sign_following(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, unsigned char* sig,
                        size_t* siglen, void* params) {
  // Signing runs only after follow succeeds, so it always uses the EC_KEY's current halves.
  return zq_eng_soft_gost_ec_key_follow(self) && soft_sign(self, tbs, tbslen, sig, siglen, params);
}

int soft_verify_following(zq_eng_key* self, const unsigned char* tbs, size_t tbslen, const unsigned char* sig,
                          size_t siglen) {
  // A failed sync returns -1 rather than 0, which keeps it apart from a signature that simply does
  // not verify.
  if (!zq_eng_soft_gost_ec_key_follow(self)) return -1;
  return zq_eng_gost_ec_key_verify(self, tbs, tbslen, sig, siglen);
}

int soft_derive_vko_following(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out,
                              size_t outlen) {
  return zq_eng_soft_gost_ec_key_follow(self) && soft_derive_vko(self, record, out, outlen);
}

int soft_derive_keg_following(zq_eng_key* self, zq_eng_gost_derive_record* record, unsigned char* out,
                              size_t outlen) {
  return zq_eng_soft_gost_ec_key_follow(self) && soft_derive_keg(self, record, out, outlen);
}

void vtable_init(zq_eng_soft_gost_ec_key_vtable* vtable) {
  // Starts from the generic GOST defaults and overrides the private operations. Public-key setting
  // uses the base's setter unchanged.
  zq_eng_gost_ec_key_vtable_init(vtable);
  vtable->free = soft_free;
  vtable->sign = soft_sign_following;
  vtable->verify = soft_verify_following;
  vtable->derive_keg = soft_derive_keg_following;
  vtable->derive_vko = soft_derive_vko_following;
  vtable->generate = soft_generate;
  vtable->set_pub_key = zq_eng_gost_ec_key_set_pub_key;
  vtable->set_priv_key = soft_set_priv_key;
}

}  // namespace

const zq_eng_soft_gost_ec_key_vtable* zq_eng_soft_gost_ec_key_vtable_get() {
  static zq_eng_soft_gost_ec_key_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  // The atomic flag lets only the first call fill the table. Callers treat a null result as
  // failure.
  return zq_eng_vtable_fill(vtable, initialized, vtable_init);
}

zq_eng_key zq_eng_soft_gost_ec_key_new(EC_KEY* ec, int algorithm_nid, int paramset_nid) {
  const zq_eng_soft_gost_ec_key_vtable* vtable = zq_eng_soft_gost_ec_key_vtable_get();
  if (!vtable) return {nullptr, nullptr};
  // The instance is zero-filled before init. On init failure it is freed here, and the all-null
  // pair tells the caller.
  auto* k = static_cast<zq_eng_soft_gost_ec_key_inst*>(OPENSSL_zalloc(sizeof(zq_eng_soft_gost_ec_key_inst)));
  if (!k) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return {nullptr, nullptr};
  }
  zq_eng_key self = {vtable, k};
  if (!zq_eng_gost_ec_key_init(&self, ec, algorithm_nid, paramset_nid)) {
    OPENSSL_free(k);
    return {nullptr, nullptr};
  }
  return self;
}

EC_KEY* zq_eng_new_soft_ossl_ec_key(int algorithm_nid, int paramset_nid) {
  EC_KEY* ec = zq_eng_new_ossl_ec_key();
  if (!ec) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  zq_eng_key key = zq_eng_soft_gost_ec_key_new(ec, algorithm_nid, paramset_nid);
  if (!key.instance) {
    EC_KEY_free(ec);
    return nullptr;
  }
  // If attaching fails, the key is freed through its own vtable before the EC_KEY, so neither
  // leaks.
  if (!zq_eng_set0_ec_key(ec, key.vtable, key.instance)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    key.vtable->free(&key);
    EC_KEY_free(ec);
    return nullptr;
  }
  return ec;
}

const zq_eng_soft_gost_ec_key_vtable* zq_eng_soft_gost_ec_key_table(const EC_KEY* ec, zq_eng_key* out) {
  zq_eng_key key = zq_eng_get0_ec_key(ec);
  const zq_eng_soft_gost_ec_key_vtable* vtable = zq_eng_soft_gost_ec_key_vtable_get();
  // A software key is recognized only by the identity of its vtable pointer. Any other key class
  // on the same EC_KEY yields null, and `out` is left untouched.
  if (!key.instance || !vtable || key.vtable != vtable) return nullptr;
  if (out) *out = key;
  return vtable;
}

int zq_eng_soft_gost_ec_key_follow(zq_eng_key* self) {
  zq_eng_gost_ec_key_inst* k = fields(self);
  const BIGNUM* priv = EC_KEY_get0_private_key(k->ec);
  const bool has_point = EC_KEY_get0_public_key(k->ec) != nullptr;
  if (!priv && !has_point) return 1;  // nothing to follow: operations report the missing half
  unsigned char scalar[kMaxScalar];
  size_t size = 0;
  uint8_t pub[kGostPublicKeyMaxLen];
  size_t pub_len = sizeof pub;
  // The scalar is converted only when present, and the point is serialized only when present. A
  // failure in either step raises its reason and skips the reload.
  int ok = (!priv || scalar_of(k, priv, scalar, &size)) &&
           (!has_point || zq_eng_public_key_to_buf(k->ec, pub, &pub_len));
  // The holds check avoids reloading the primitives key on every operation when nothing has
  // changed.
  if (ok && !holds(k->key, priv ? scalar : nullptr, size, has_point ? pub : nullptr, pub_len)) {
    // With a scalar, load_pair also checks that the given point belongs to it. With only a point,
    // that point is loaded through the decoder's check and no private half.
    const int rc = priv ? load_pair(k->key, scalar, size, has_point ? pub : nullptr, pub_len)
                        : vq_crypt_ec_set_key_pair(k->key, pub, pub_len, nullptr, 0, 1);
    if (rc != VQ_CRYPT_OK) ok = crypt_failed(rc);
  }
  // Wiped on every path, including when no scalar was ever written.
  OPENSSL_cleanse(scalar, sizeof scalar);
  return ok;
}

int zq_eng_soft_gost_ec_key_check_private(zq_eng_key* self, const BIGNUM* priv) {
  zq_eng_gost_ec_key_inst* k = fields(self);
  unsigned char scalar[kMaxScalar];
  size_t size = 0;
  int ok = scalar_of(k, priv, scalar, &size);
  // If the primitives key already holds this scalar, nothing is reloaded and the EC_KEY's point is
  // left as it is.
  if (ok && !holds(k->key, scalar, size, nullptr, 0)) {
    const int rc = load_pair(k->key, scalar, size, nullptr, 0);
    // The point goes with the scalar, as when the engine sets a private key itself.
    ok = rc == VQ_CRYPT_OK ? zq_eng_set_ossl_pub_key_from_crypt(k->ec, k->key) : crypt_failed(rc);
  }
  OPENSSL_cleanse(scalar, sizeof scalar);
  return ok;
}

int zq_eng_soft_gost_ec_key_check_public(zq_eng_key* self, const EC_POINT* point) {
  zq_eng_gost_ec_key_inst* k = fields(self);
  uint8_t pub[kGostPublicKeyMaxLen];
  size_t len = sizeof pub;
  if (!zq_eng_point_to_buf(EC_KEY_get0_group(k->ec), point, pub, &len)) return 0;
  vq_crypt_ec_key* probe = nullptr;
  // The check runs on a scratch key only. The real primitives key takes the point later, when
  // follow runs.
  int rc = scratch_key(k->key, &probe);
  if (rc == VQ_CRYPT_OK) rc = check_point(probe, pub, len);
  vq_crypt_ec_key_destroy(probe);
  return rc == VQ_CRYPT_OK ? 1 : crypt_failed(rc);
}
