#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace vqp11::ossl {

namespace {

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

Bytes bnBytes(const BIGNUM* bn, size_t width = 0) {
  size_t n = width ? width : static_cast<size_t>(BN_num_bytes(bn));
  Bytes out(n);
  if (n && BN_bn2binpad(bn, out.data(), static_cast<int>(n)) < 0) out.clear();
  return out;
}

Bytes getBnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return {};
  BnPtr holder(bn);
  return bnBytes(bn);
}

// DER OCTET STRING around a byte string (the form of CKA_EC_POINT).
Bytes octetString(const Bytes& in) {
  Bytes out{0x04};
  if (in.size() < 128) {
    out.push_back(static_cast<uint8_t>(in.size()));
  } else if (in.size() < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(in.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(in.size() >> 8));
    out.push_back(static_cast<uint8_t>(in.size()));
  }
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

// The point inside a CKA_EC_POINT value; a raw point (first byte 4, odd length) is
// taken as it is.
Bytes pointOf(const Bytes& v) {
  if (v.size() >= 2 && v[0] == 0x04) {
    size_t hdr = 2, len = v[1];
    if (v[1] == 0x81 && v.size() >= 3) {
      hdr = 3;
      len = v[2];
    } else if (v[1] == 0x82 && v.size() >= 4) {
      hdr = 4;
      len = (static_cast<size_t>(v[2]) << 8) | v[3];
    }
    if (v[1] < 0x80 || v[1] == 0x81 || v[1] == 0x82)
      if (hdr + len == v.size() && len > 0 && v[hdr] == 0x04 && (len & 1)) return Bytes(v.begin() + hdr, v.end());
  }
  return v;
}

PkeyPtr fromData(const char* type, OSSL_PARAM* params, int selection) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), type, nullptr));
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &k, selection, params) != 1)
    return nullptr;
  return PkeyPtr(k);
}

int paddingOf(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_RSA_PKCS: return RSA_PKCS1_PADDING;
    case CKM_RSA_X_509: return RSA_NO_PADDING;
    case CKM_RSA_PKCS_OAEP: return RSA_PKCS1_OAEP_PADDING;
    case CKM_RSA_PKCS_PSS: return RSA_PKCS1_PSS_PADDING;
    default: return -1;
  }
}

bool isRsa(EVP_PKEY* k) { return EVP_PKEY_is_a(k, "RSA"); }

size_t rsaBytes(EVP_PKEY* k) { return static_cast<size_t>(EVP_PKEY_get_size(k)); }

size_t ecFieldBytes(EVP_PKEY* k) { return (static_cast<size_t>(EVP_PKEY_get_bits(k)) + 7) / 8; }

// Sets up padding, digests and labels of an RSA context.
bool setupRsa(EVP_PKEY_CTX* ctx, CK_MECHANISM_TYPE mech, const RsaParams& p, const EVP_MD* md) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, paddingOf(mech)) != 1) return false;
  if (mech == CKM_RSA_PKCS && md) return EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  if (mech == CKM_RSA_PKCS_PSS) {
    const EVP_MD* h = mdOf(p.hashAlg);
    const EVP_MD* mgf = mdOfMgf(p.mgf);
    return h && mgf && EVP_PKEY_CTX_set_signature_md(ctx, h) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(p.saltLen)) == 1;
  }
  if (mech == CKM_RSA_PKCS_OAEP) {
    const EVP_MD* h = mdOf(p.hashAlg);
    const EVP_MD* mgf = mdOfMgf(p.mgf);
    if (!h || !mgf || EVP_PKEY_CTX_set_rsa_oaep_md(ctx, h) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf) != 1)
      return false;
    if (!p.label.empty()) {
      void* copy = OPENSSL_memdup(p.label.data(), p.label.size());
      if (!copy || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(p.label.size())) != 1) {
        OPENSSL_free(copy);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

const EVP_MD* mdOf(CK_MECHANISM_TYPE mech) {
  static const struct {
    const char* name;
    std::vector<CK_MECHANISM_TYPE> mechs;
    EVP_MD* md;
  } kMds[] = {
      {"MD5", {CKM_MD5}, nullptr},
      {"SHA1", {CKM_SHA_1, CKM_SHA1_RSA_PKCS, CKM_ECDSA_SHA1}, nullptr},
      {"SHA224", {CKM_SHA224}, nullptr},
      {"SHA256", {CKM_SHA256, CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256}, nullptr},
      {"SHA384", {CKM_SHA384, CKM_SHA384_RSA_PKCS, CKM_ECDSA_SHA384}, nullptr},
      {"SHA512", {CKM_SHA512, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA512}, nullptr},
  };
  static EVP_MD* fetched[6] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < 6; ++i) fetched[i] = EVP_MD_fetch(libctx(), kMds[i].name, nullptr);
  });
  for (size_t i = 0; i < 6; ++i)
    for (CK_MECHANISM_TYPE m : kMds[i].mechs)
      if (m == mech) return fetched[i];
  return nullptr;
}

const EVP_MD* mdOfMgf(CK_ULONG mgf) {
  switch (mgf) {
    case CKG_MGF1_SHA1: return mdOf(CKM_SHA_1);
    case CKG_MGF1_SHA224: return mdOf(CKM_SHA224);
    case CKG_MGF1_SHA256: return mdOf(CKM_SHA256);
    case CKG_MGF1_SHA384: return mdOf(CKM_SHA384);
    case CKG_MGF1_SHA512: return mdOf(CKM_SHA512);
    default: return nullptr;
  }
}

CK_RV generateRsa(CK_ULONG bits, const Bytes& publicExponent, Object& pub, Object& priv) {
  if (bits < 512 || bits > 4096) return CKR_KEY_SIZE_RANGE;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1) return CKR_KEY_SIZE_RANGE;
  if (!publicExponent.empty()) {
    BIGNUM* e = BN_bin2bn(publicExponent.data(), static_cast<int>(publicExponent.size()), nullptr);
    if (!e || !BN_is_odd(e) || BN_is_one(e)) {
      BN_free(e);
      return CKR_TEMPLATE_INCONSISTENT;
    }
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) != 1) {
      BN_free(e);
      return CKR_TEMPLATE_INCONSISTENT;
    }
    BN_free(e);
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return CKR_FUNCTION_FAILED;
  PkeyPtr k(raw);
  Bytes n = getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_N), e = getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_E);
  pub.setBytes(CKA_MODULUS, n);
  pub.setBytes(CKA_PUBLIC_EXPONENT, e);
  pub.setUlong(CKA_MODULUS_BITS, bits);
  priv.setBytes(CKA_MODULUS, n);
  priv.setBytes(CKA_PUBLIC_EXPONENT, e);
  priv.setBytes(CKA_PRIVATE_EXPONENT, getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_D));
  priv.setBytes(CKA_PRIME_1, getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
  priv.setBytes(CKA_PRIME_2, getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
  priv.setBytes(CKA_EXPONENT_1, getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1));
  priv.setBytes(CKA_EXPONENT_2, getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2));
  priv.setBytes(CKA_COEFFICIENT, getBnParam(k.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  return CKR_OK;
}

std::string curveName(const Bytes& ecParams) {
  const unsigned char* p = ecParams.data();
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size()));
  if (!obj) return {};
  bool whole = p == ecParams.data() + ecParams.size();
  int nid = OBJ_obj2nid(obj);
  ASN1_OBJECT_free(obj);
  if (!whole) return {};
  switch (nid) {
    case NID_X9_62_prime256v1: return "prime256v1";
    case NID_secp384r1: return "secp384r1";
    case NID_secp521r1: return "secp521r1";
    case NID_secp256k1: return "secp256k1";
    default: return {};
  }
}

CK_RV generateEc(const Bytes& ecParams, Object& pub, Object& priv) {
  std::string curve = curveName(ecParams);
  if (curve.empty()) return CKR_CURVE_NOT_SUPPORTED;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return CKR_FUNCTION_FAILED;
  PkeyPtr k(raw);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1)
    return CKR_FUNCTION_FAILED;
  Bytes point(len);
  if (EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), len, &len) != 1)
    return CKR_FUNCTION_FAILED;
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return CKR_FUNCTION_FAILED;
  BnPtr dHolder(d);
  pub.setBytes(CKA_EC_PARAMS, ecParams);
  pub.setBytes(CKA_EC_POINT, octetString(point));
  priv.setBytes(CKA_EC_PARAMS, ecParams);
  priv.setBytes(CKA_VALUE, bnBytes(d, ecFieldBytes(k.get())));
  return CKR_OK;
}

PkeyPtr loadKey(const Object& o) {
  CK_KEY_TYPE kt = o.ulong(CKA_KEY_TYPE);
  bool isPrivate = o.objectClass() == CKO_PRIVATE_KEY;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) return nullptr;
  std::vector<BnPtr> keep;
  auto pushBn = [&](const char* name, CK_ATTRIBUTE_TYPE t) {
    const Bytes* b = o.get(t);
    if (!b || b->empty()) return false;
    BIGNUM* bn = BN_bin2bn(b->data(), static_cast<int>(b->size()), nullptr);
    if (!bn) return false;
    keep.emplace_back(bn);
    return OSSL_PARAM_BLD_push_BN(bld.get(), name, bn) == 1;
  };
  if (kt == CKK_RSA) {
    if (!pushBn(OSSL_PKEY_PARAM_RSA_N, CKA_MODULUS) || !pushBn(OSSL_PKEY_PARAM_RSA_E, CKA_PUBLIC_EXPONENT))
      return nullptr;
    int selection = EVP_PKEY_PUBLIC_KEY;
    if (isPrivate) {
      if (!pushBn(OSSL_PKEY_PARAM_RSA_D, CKA_PRIVATE_EXPONENT)) return nullptr;
      // The CRT values are optional: a key imported with n, e and d alone still works.
      if (o.has(CKA_PRIME_1) && o.has(CKA_PRIME_2) && o.has(CKA_EXPONENT_1) && o.has(CKA_EXPONENT_2) &&
          o.has(CKA_COEFFICIENT)) {
        if (!pushBn(OSSL_PKEY_PARAM_RSA_FACTOR1, CKA_PRIME_1) || !pushBn(OSSL_PKEY_PARAM_RSA_FACTOR2, CKA_PRIME_2) ||
            !pushBn(OSSL_PKEY_PARAM_RSA_EXPONENT1, CKA_EXPONENT_1) ||
            !pushBn(OSSL_PKEY_PARAM_RSA_EXPONENT2, CKA_EXPONENT_2) ||
            !pushBn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, CKA_COEFFICIENT))
          return nullptr;
      }
      selection = EVP_PKEY_KEYPAIR;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   OSSL_PARAM_free);
    return params ? fromData("RSA", params.get(), selection) : nullptr;
  }
  if (kt == CKK_EC) {
    const Bytes* ecp = o.get(CKA_EC_PARAMS);
    if (!ecp) return nullptr;
    std::string curve = curveName(*ecp);
    if (curve.empty()) return nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) != 1)
      return nullptr;
    Bytes point;
    int selection = EVP_PKEY_PUBLIC_KEY;
    if (isPrivate) {
      if (!pushBn(OSSL_PKEY_PARAM_PRIV_KEY, CKA_VALUE)) return nullptr;
      selection = EVP_PKEY_KEYPAIR;
    } else {
      const Bytes* v = o.get(CKA_EC_POINT);
      if (!v) return nullptr;
      point = pointOf(*v);
      if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   OSSL_PARAM_free);
    return params ? fromData("EC", params.get(), selection) : nullptr;
  }
  return nullptr;
}

size_t signatureLength(EVP_PKEY* key, CK_MECHANISM_TYPE) {
  return isRsa(key) ? rsaBytes(key) : 2 * ecFieldBytes(key);
}

CK_RV sign(EVP_PKEY* key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
           Bytes& out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  if (isRsa(key)) {
    size_t k = rsaBytes(key);
    Bytes input = in;
    if (rawMech == CKM_RSA_PKCS && !md && in.size() + 11 > k) return CKR_DATA_LEN_RANGE;
    if (rawMech == CKM_RSA_X_509) {
      if (in.size() > k) return CKR_DATA_LEN_RANGE;
      input.insert(input.begin(), k - in.size(), 0);
    }
    if (rawMech == CKM_RSA_PKCS_PSS) {
      const EVP_MD* h = mdOf(p.hashAlg);
      if (!h || static_cast<size_t>(EVP_MD_get_size(h)) != in.size()) return CKR_DATA_LEN_RANGE;
    }
    if (!setupRsa(ctx.get(), rawMech, p, md)) return CKR_MECHANISM_PARAM_INVALID;
    size_t len = k;
    out.resize(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, input.data(), input.size()) != 1) {
      ERR_clear_error();
      return rawMech == CKM_RSA_X_509 ? CKR_DATA_INVALID : CKR_FUNCTION_FAILED;
    }
    out.resize(len);
    return CKR_OK;
  }
  // ECDSA: OpenSSL gives DER; the token's form is r || s, each the field size.
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, in.data(), in.size()) != 1) return CKR_FUNCTION_FAILED;
  const unsigned char* pp = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &pp, static_cast<long>(len));
  if (!sig) return CKR_FUNCTION_FAILED;
  size_t half = ecFieldBytes(key);
  Bytes r = bnBytes(ECDSA_SIG_get0_r(sig), half), s = bnBytes(ECDSA_SIG_get0_s(sig), half);
  ECDSA_SIG_free(sig);
  out = r;
  out.insert(out.end(), s.begin(), s.end());
  return CKR_OK;
}

CK_RV verify(EVP_PKEY* key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
             const Bytes& sigBytes) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  int rc;
  if (isRsa(key)) {
    size_t k = rsaBytes(key);
    if (sigBytes.size() != k) return CKR_SIGNATURE_LEN_RANGE;
    Bytes input = in;
    if (rawMech == CKM_RSA_PKCS && !md && in.size() + 11 > k) return CKR_DATA_LEN_RANGE;
    if (rawMech == CKM_RSA_X_509) {
      if (in.size() > k) return CKR_DATA_LEN_RANGE;
      input.insert(input.begin(), k - in.size(), 0);
    }
    if (rawMech == CKM_RSA_PKCS_PSS) {
      const EVP_MD* h = mdOf(p.hashAlg);
      if (!h || static_cast<size_t>(EVP_MD_get_size(h)) != in.size()) return CKR_DATA_LEN_RANGE;
    }
    if (!setupRsa(ctx.get(), rawMech, p, md)) return CKR_MECHANISM_PARAM_INVALID;
    rc = EVP_PKEY_verify(ctx.get(), sigBytes.data(), sigBytes.size(), input.data(), input.size());
  } else {
    size_t half = ecFieldBytes(key);
    if (sigBytes.size() != 2 * half) return CKR_SIGNATURE_LEN_RANGE;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sigBytes.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(sigBytes.data() + half, static_cast<int>(half), nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
      ECDSA_SIG_free(sig);
      BN_free(r);
      BN_free(s);
      return CKR_HOST_MEMORY;
    }
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (derLen <= 0) return CKR_FUNCTION_FAILED;
    rc = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), in.data(), in.size());
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return rc == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV encrypt(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  size_t k = rsaBytes(key);
  Bytes input = in;
  if (mech == CKM_RSA_PKCS && in.size() + 11 > k) return CKR_DATA_LEN_RANGE;
  if (mech == CKM_RSA_X_509) {
    if (in.size() > k) return CKR_DATA_LEN_RANGE;
    input.insert(input.begin(), k - in.size(), 0);
  }
  if (!setupRsa(ctx.get(), mech, p, nullptr)) return CKR_MECHANISM_PARAM_INVALID;
  size_t len = k;
  out.resize(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, input.data(), input.size()) != 1) {
    ERR_clear_error();
    return mech == CKM_RSA_PKCS_OAEP ? CKR_DATA_LEN_RANGE : CKR_DATA_INVALID;
  }
  out.resize(len);
  return CKR_OK;
}

CK_RV decrypt(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out) {
  size_t k = rsaBytes(key);
  if (in.size() != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  if (!setupRsa(ctx.get(), mech, p, nullptr)) return CKR_MECHANISM_PARAM_INVALID;
  size_t len = k;
  out.resize(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) {
    ERR_clear_error();
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  out.resize(len);
  return CKR_OK;
}

CK_RV ecdh(EVP_PKEY* own, const Bytes& peerIn, Bytes& secret) {
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(own, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1)
    return CKR_FUNCTION_FAILED;
  Bytes peer = pointOf(peerIn);
  size_t field = ecFieldBytes(own);
  if (peer.size() != 2 * field + 1 || peer[0] != 0x04) return CKR_MECHANISM_PARAM_INVALID;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, peer.data(), peer.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyPtr peerKey = fromData("EC", params, EVP_PKEY_PUBLIC_KEY);
  if (!peerKey) {
    ERR_clear_error();
    return CKR_MECHANISM_PARAM_INVALID;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return CKR_MECHANISM_PARAM_INVALID;
  }
  secret.resize(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return CKR_FUNCTION_FAILED;
  secret.resize(len);
  return CKR_OK;
}

CK_RV random(uint8_t* out, size_t len) {
  if (len == 0) return CKR_OK;
  return RAND_bytes_ex(libctx(), out, len, 0) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace vqp11::ossl
