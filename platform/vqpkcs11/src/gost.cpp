/*
 * Adapts GOST R 34.10 key generation, signing, verification, VKO and KEG, and the GOST digests, to
 * the vq_crypt primitives. One vq_crypt context is created on first use and serves every call; it
 * draws its random bytes through ossl::random. Each key operation turns DER parameter bytes into a
 * curve through the identifier table, builds a short-lived key object and frees it through KeyPtr
 * on every return path. Signatures are byte-reversed on the way out and again on the way in. KEG
 * on 256-bit curves adds a KDF_TREE step after VKO. Failure codes from the primitives are mapped
 * to PKCS#11 return values.
 */
#include "gost.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "crypto.h"
#include "vq_crypt/ctx.h"
#include "vq_crypt/gost3410.h"
#include "vq_crypt/hash.h"
#include "vq_crypt/kdf.h"

namespace vqp11::gost {

namespace {

int rngCallback(void* buffer, size_t length) {
  // Returns 0 when ossl::random yields CKR_OK and 1 otherwise; the same function fills both random
  // slots of the callback table.
  return ossl::random(static_cast<uint8_t*>(buffer), length) == CKR_OK ? 0 : 1;
}

vq_crypt_ctx* context() {
  // Destroyed when the module is unloaded, so that loading it again does not leak one.
  struct Context {
    vq_crypt_ctx* ctx = nullptr;
    Context() {
      vq_crypt_callbacks cb{rngCallback, rngCallback, nullptr, nullptr};
      // A failed create leaves ctx null. available(), makeKey and generate all check for that, so
      // no operation runs without a context.
      if (vq_crypt_create(&cb, &ctx) != VQ_CRYPT_OK) ctx = nullptr;
    }
    ~Context() { vq_crypt_destroy(ctx); }
  };
  static Context context;
  return context.ctx;
}

// Lets unique_ptr free vq_crypt keys on every early return, including the failure paths after a
// key was created.
struct KeyDeleter {
  void operator()(vq_crypt_ec_key* k) const { vq_crypt_ec_key_destroy(k); }
};
using KeyPtr = std::unique_ptr<vq_crypt_ec_key, KeyDeleter>;

// Parameter-set identifiers (DER) and the curves they name.
struct CurveOid {
  Bytes der;
  int curve;
};

// Several identifiers name the same curve, so lookups compare whole DER encodings, tag and length
// bytes included, rather than curve numbers.
const std::vector<CurveOid>& curveOids() {
  static const std::vector<CurveOid> table = {
      {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, VQ_CRYPT_EC_PARAMSET_A},
      {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, VQ_CRYPT_EC_PARAMSET_B},
      {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, VQ_CRYPT_EC_PARAMSET_C},
      {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, VQ_CRYPT_EC_PARAMSET_A},
      {{0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, VQ_CRYPT_EC_PARAMSET_C},
      {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}, VQ_CRYPT_EC_PARAMSET_A_EDWARDS},
      {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02}, VQ_CRYPT_EC_PARAMSET_A},
      {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x03}, VQ_CRYPT_EC_PARAMSET_B},
      {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x04}, VQ_CRYPT_EC_PARAMSET_C},
      {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, VQ_CRYPT_EC_PARAMSET_A512},
      {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, VQ_CRYPT_EC_PARAMSET_B512},
      {{0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}, VQ_CRYPT_EC_PARAMSET_C512_EDWARDS},
  };
  return table;
}

// Linear search for an exact match of the full encoding; 0 means the identifier is not listed, and
// every caller treats 0 as an unsupported curve.
int curveOf(const Bytes& oid) {
  for (const auto& c : curveOids())
    if (c.der == oid) return c.curve;
  return 0;
}

// A primitives key on the curve of `oid` holding the given halves.
CK_RV makeKey(const Bytes& oid, const Bytes* priv, const Bytes* pub, KeyPtr& out) {
  int curve = curveOf(oid);
  // An unknown curve gives CKR_CURVE_NOT_SUPPORTED without touching the context; a known curve
  // with no context gives CKR_FUNCTION_FAILED.
  if (!curve || !context()) return curve ? CKR_FUNCTION_FAILED : CKR_CURVE_NOT_SUPPORTED;
  vq_crypt_ec_key* k = nullptr;
  if (vq_crypt_ec_key_create(context(), VQ_CRYPT_EC_ALG_GOST3410, curve, &k) != VQ_CRYPT_OK) return CKR_HOST_MEMORY;
  // From here the key belongs to out, so a failing set call below still frees it.
  out.reset(k);
  // Either half may be absent and is then passed as null with length 0; the last argument is true
  // exactly when a public point was given.
  int rc = vq_crypt_ec_set_key_pair(k, pub ? pub->data() : nullptr, pub ? pub->size() : 0,
                                    priv ? priv->data() : nullptr, priv ? priv->size() : 0, pub != nullptr);
  return rc == VQ_CRYPT_OK ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

CK_RV rawVko(vq_crypt_ec_key* k, int variant, const Bytes& peer, const uint8_t* ukm, size_t ukmLen, Bytes& out) {
  size_t len = 0;
  // Two calls: the first, with a null buffer, reports the output length, and the second fills a
  // buffer of that size.
  int rc = vq_crypt_vko(variant, k, peer.data(), peer.size(), ukm, ukmLen, nullptr, &len);
  if (rc == VQ_CRYPT_OK) {
    out.resize(len);
    rc = vq_crypt_vko(variant, k, peer.data(), peer.size(), ukm, ukmLen, out.data(), &len);
  }
  if (rc == VQ_CRYPT_OK) return CKR_OK;
  // out is emptied on any failure, so callers never see a partial secret.
  out.clear();
  // A peer key off the curve, a zero UKM or lengths that do not fit the curve.
  return rc == VQ_CRYPT_ERR_NO_MEMORY ? CKR_HOST_MEMORY : CKR_MECHANISM_PARAM_INVALID;
}

}  // namespace

bool available() { return context() != nullptr; }

size_t curveSize(const Bytes& paramsOid) {
  int c = curveOf(paramsOid);
  // Unknown parameters give 0 rather than an error; keg relies on a result of 64 to choose its
  // 512-bit path.
  return c ? vq_crypt_ec_get_private_key_size(c) : 0;
}

CK_RV generate(const Bytes& paramsOid, Bytes& privateValue, Bytes& publicValue) {
  KeyPtr k;
  // Unlike makeKey, the curve is checked before the context, and each failure has its own return
  // code.
  int curve = curveOf(paramsOid);
  if (!curve) return CKR_CURVE_NOT_SUPPORTED;
  if (!context()) return CKR_FUNCTION_FAILED;
  vq_crypt_ec_key* raw = nullptr;
  if (vq_crypt_ec_key_create(context(), VQ_CRYPT_EC_ALG_GOST3410, curve, &raw) != VQ_CRYPT_OK) return CKR_HOST_MEMORY;
  k.reset(raw);
  if (vq_crypt_ec_generate_key_pair(raw) != VQ_CRYPT_OK) return CKR_FUNCTION_FAILED;
  size_t n = 0, m = 0;
  // Both sizes are queried before either buffer is resized, so a failure leaves both outputs
  // untouched.
  if (vq_crypt_ec_get_private_key(raw, nullptr, &n) != VQ_CRYPT_OK ||
      vq_crypt_ec_get_public_key(raw, nullptr, &m) != VQ_CRYPT_OK)
    return CKR_FUNCTION_FAILED;
  privateValue.resize(n);
  publicValue.resize(m);
  if (vq_crypt_ec_get_private_key(raw, privateValue.data(), &n) != VQ_CRYPT_OK ||
      vq_crypt_ec_get_public_key(raw, publicValue.data(), &m) != VQ_CRYPT_OK)
    return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV sign(const Bytes& paramsOid, const Bytes& privateValue, const Bytes& hash, Bytes& signature) {
  KeyPtr k;
  CK_RV rv = makeKey(paramsOid, &privateValue, nullptr, k);
  if (rv != CKR_OK) return rv;
  size_t len = 0;
  // A failed length query is reported as CKR_DATA_LEN_RANGE, and a failure of the signing call
  // itself as CKR_FUNCTION_FAILED.
  if (vq_crypt_ec_sign(k.get(), hash.data(), hash.size(), nullptr, &len) != VQ_CRYPT_OK) return CKR_DATA_LEN_RANGE;
  signature.resize(len);
  if (vq_crypt_ec_sign(k.get(), hash.data(), hash.size(), signature.data(), &len) != VQ_CRYPT_OK)
    return CKR_FUNCTION_FAILED;
  // The token's form is the byte-reverse of r || s: s then r, both big-endian.
  std::reverse(signature.begin(), signature.end());
  return CKR_OK;
}

CK_RV verify(const Bytes& paramsOid, const Bytes& publicValue, const Bytes& hash, const Bytes& signature) {
  KeyPtr k;
  CK_RV rv = makeKey(paramsOid, nullptr, &publicValue, k);
  if (rv != CKR_OK) return rv;
  // Undoes the reversal in sign. Example: primitive bytes 01 02 03 04 (r then s) are stored by the
  // token as 04 03 02 01, and reversing them again gives back 01 02 03 04.
  Bytes rs(signature.rbegin(), signature.rend());
  int rc = vq_crypt_ec_verify(k.get(), hash.data(), hash.size(), rs.data(), rs.size());
  if (rc == VQ_CRYPT_OK) return CKR_OK;
  // Only a length error is reported separately; every other verification failure is
  // CKR_SIGNATURE_INVALID.
  return rc == VQ_CRYPT_ERR_INVALID_LENGTH ? CKR_SIGNATURE_LEN_RANGE : CKR_SIGNATURE_INVALID;
}

CK_RV vko(const Bytes& paramsOid, const Bytes& privateValue, int variant, const Bytes& peer, const Bytes& ukm,
          Bytes& out) {
  KeyPtr k;
  CK_RV rv = makeKey(paramsOid, &privateValue, nullptr, k);
  if (rv != CKR_OK) return rv;
  // An empty UKM reaches the primitives as a null pointer with length 0.
  return rawVko(k.get(), variant, peer, ukm.empty() ? nullptr : ukm.data(), ukm.size(), out);
}

CK_RV keg(const Bytes& paramsOid, const Bytes& privateValue, const Bytes& peer, const Bytes& ukm, Bytes& out) {
  KeyPtr k;
  CK_RV rv = makeKey(paramsOid, &privateValue, nullptr, k);
  if (rv != CKR_OK) return rv;
  // is512 selects both the minimum UKM length and the VKO variant: 64-byte curves need at least 16
  // UKM bytes and use variant 2, all others need 24 and use variant 1. Any bytes beyond those are
  // ignored.
  bool is512 = curveSize(paramsOid) == 64;
  if (ukm.size() < (is512 ? 16u : 24u)) return CKR_MECHANISM_PARAM_INVALID;
  uint8_t vkoUkm[16];
  // On both curve sizes, the first 16 UKM bytes, byte-reversed, form the VKO UKM; on 256-bit
  // curves, bytes 16 to 23 go into the KDF label below.
  std::reverse_copy(ukm.begin(), ukm.begin() + 16, vkoUkm);
  Bytes shared;
  rv = rawVko(k.get(), is512 ? 2 : 1, peer, vkoUkm, sizeof vkoUkm, shared);
  if (rv != CKR_OK) return rv;
  if (is512) {
    // On 512-bit curves the VKO output is the KEG result as it stands.
    out = std::move(shared);
    return CKR_OK;
  }
  // 17 bytes: the 8 characters, a zero byte, then the 8 UKM bytes copied in at offset 9.
  uint8_t data[17] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e', 0};
  std::copy(ukm.begin() + 16, ukm.begin() + 24, data + 9);
  out.resize(64);
  // Derives 64 bytes from the VKO secret. The shared value is cleansed next, whether or not the
  // derivation succeeded.
  int rc = vq_crypt_kdf_tree_gostr3411_2012_256(context(), shared.data(), shared.size(), data, sizeof data, 1, 64, 0,
                                                64, out.data());
  OPENSSL_cleanse(shared.data(), shared.size());
  if (rc != VQ_CRYPT_OK) {
    out.clear();
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// Every mechanism except the 512-bit one reports 32, including mechanisms that digest refuses.
size_t digestLength(CK_MECHANISM_TYPE mech) { return mech == CKM_VQ_GOSTR3411_12_512 ? 64 : 32; }

CK_RV digest(CK_MECHANISM_TYPE mech, const Bytes& data, Bytes& out) {
  // Maps the mechanism to hash type 0, 1 or 2; anything else is refused before out is touched.
  int type = mech == CKM_GOSTR3411 ? 0 : mech == CKM_VQ_GOSTR3411_12_256 ? 1 : mech == CKM_VQ_GOSTR3411_12_512 ? 2 : -1;
  if (type < 0) return CKR_MECHANISM_INVALID;
  // out is sized from digestLength first, so the one-shot call writes into a buffer of exactly the
  // mechanism's length.
  out.resize(digestLength(mech));
  vq_crypt_hash_single(type, data.data(), data.size(), out.data());
  return CKR_OK;
}

}  // namespace vqp11::gost
