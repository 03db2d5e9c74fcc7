// Public-key operations of the engine's key methods: each finds the engine key hung on
// the OpenSSL key and runs the matching slot; RSA and EC keys without one go to
// OpenSSL's own operations.

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "ameth_keys.h"
#include "key.h"
#include "pmeth.h"
#include "vqengine/errors.h"

namespace {

// Both accessors cast away the const of OpenSSL's get0 getters and borrow the key without taking a
// reference, so callers must never free what they return.
RSA* rsa_of(EVP_PKEY* pkey) {
  return const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey));
}
EC_KEY* ec_of(EVP_PKEY* pkey) {
  return const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey));
}

// Reads an RSA setting straight from the copied OpenSSL method's control.
int rsa_ctrl_get(EVP_PKEY_CTX* ctx, int type, void* out) {
  // Passing -1 as key type and operation lets the control run whatever the context's key and
  // operation are; a result of 0 or less means the setting could not be read, and every caller
  // treats that as failure.
  return EVP_PKEY_CTX_ctrl(ctx, -1, -1, type, 0, out);
}

// Maps an OpenSSL digest to its PKCS#11 hash mechanism; any digest outside SHA-1 and the SHA-2
// family yields CK_UNAVAILABLE_INFORMATION, which the PSS and OAEP paths refuse.
CK_MECHANISM_TYPE hash_mechanism_of(const EVP_MD* md) {
  switch (EVP_MD_get_type(md)) {
    case NID_sha1:
      return CKM_SHA_1;
    case NID_sha224:
      return CKM_SHA224;
    case NID_sha256:
      return CKM_SHA256;
    case NID_sha384:
      return CKM_SHA384;
    case NID_sha512:
      return CKM_SHA512;
    default:
      return CK_UNAVAILABLE_INFORMATION;
  }
}

// The matching PKCS#11 MGF1 generator for a digest; 0 marks an unsupported digest, so callers
// compare against 0.
CK_RSA_PKCS_MGF_TYPE mgf_of(const EVP_MD* md) {
  switch (EVP_MD_get_type(md)) {
    case NID_sha1:
      return CKG_MGF1_SHA1;
    case NID_sha256:
      return CKG_MGF1_SHA256;
    case NID_sha384:
      return CKG_MGF1_SHA384;
    case NID_sha512:
      return CKG_MGF1_SHA512;
    case NID_sha224:
      return CKG_MGF1_SHA224;
    default:
      return 0;
  }
}

// The engine key of an EC_KEY-backed EVP_PKEY; `readable` tells whether the key had data.
zq_eng_key ec_engine_key(EVP_PKEY* pkey, bool* readable) {
  // EVP_PKEY_get0 gives the key's internal data; a key without data yields an empty engine key
  // with `readable` false, which lets callers tell a key with no data from a key with no engine
  // key.
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
  *readable = ec != nullptr;
  return ec ? zq_eng_get0_ec_key(ec) : zq_eng_key_new_null();
}

// The sign slot hands back an ECDSA_SIG instead of bytes, and it is DER-encoded into sig here. The
// first i2d call with a null output only measures the encoding; the second writes it. On any
// failure *siglen ends at 0. The room in sig was already checked against ECDSA_size by the caller.
int sign_ec_with_key(zq_eng_key* key, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                     size_t tbslen) {
  size_t length = *siglen;
  ECDSA_SIG* esig = nullptr;
  if (key->vtable->sign(key, tbs, tbslen, sig, &length, &esig) != 1) {
    ECDSA_SIG_free(esig);
    return 0;
  }
  int ok = 0;
  const int der_len = esig ? i2d_ECDSA_SIG(esig, nullptr) : 0;
  *siglen = static_cast<size_t>(der_len > 0 ? der_len : 0);
  if (der_len > 0) {
    unsigned char* p = sig;
    const int written = i2d_ECDSA_SIG(esig, &p);
    *siglen = static_cast<size_t>(written > 0 ? written : 0);
    ok = written > 0;
  }
  ECDSA_SIG_free(esig);
  return ok;
}

// Worked AUTO case: a 2048-bit key with SHA-256 gives 256 - 32 - 2 = 222; since (2048 - 1) & 7 is
// 7, not 0, the salt stays 222. A 2049-bit key would take one byte off. Any other negative code
// left after these two cases is refused by the check below.
int pss_params(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, const EVP_MD* md, CK_RSA_PKCS_PSS_PARAMS* pss) {
  const EVP_MD* mgf1 = nullptr;
  int saltlen = 0;
  if (rsa_ctrl_get(ctx, EVP_PKEY_CTRL_GET_RSA_MGF1_MD, &mgf1) <= 0 ||
      rsa_ctrl_get(ctx, EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN, &saltlen) <= 0)
    return 0;
  // With no MGF1 digest set, MGF1 uses the signing digest.
  if (!mgf1) mgf1 = md;
  const CK_MECHANISM_TYPE hash = hash_mechanism_of(md);
  const CK_RSA_PKCS_MGF_TYPE mgf = mgf_of(mgf1);
  if (hash == CK_UNAVAILABLE_INFORMATION || mgf == 0) return 0;
  const int md_size = EVP_MD_get_size(md);
  if (saltlen == RSA_PSS_SALTLEN_DIGEST) {
    saltlen = md_size;
  } else if (saltlen == RSA_PSS_SALTLEN_AUTO) {
    saltlen = EVP_PKEY_get_size(pkey) - md_size - 2;
    if (((EVP_PKEY_get_bits(pkey) - 1) & 7) == 0) --saltlen;
  }
  if (saltlen < 0) return 0;
  pss->hashAlg = hash;
  pss->mgf = mgf;
  pss->sLen = static_cast<CK_ULONG>(saltlen);
  return 1;
}

int sign_rsa_with_key(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, zq_eng_key* key, unsigned char* sig, size_t* siglen,
                      const unsigned char* tbs, size_t tbslen) {
  // The record carries the padding mode and, only when filled in below, PSS or OAEP parameters for
  // the key's slot; both pointers stay null otherwise.
  zq_eng_rsa_padding record = {0, nullptr, nullptr};
  if (rsa_ctrl_get(ctx, EVP_PKEY_CTRL_GET_RSA_PADDING, &record.padding) <= 0) return 0;
  if (record.padding != RSA_PKCS1_PADDING && record.padding != RSA_NO_PADDING &&
      record.padding != RSA_PKCS1_PSS_PADDING) {
    ZQENGerr(ERR_R_UNSUPPORTED);
    return 0;
  }
  const EVP_MD* md = nullptr;
  if (EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_GET_MD, 0, &md) <= 0) md = nullptr;
  // With a digest set, tbs must be exactly one digest long, e.g. 32 bytes for SHA-256.
  if (md && tbslen != static_cast<size_t>(EVP_MD_get_size(md))) {
    ZQENGerr(ZQENG_R_WRONG_DIGEST_LEN);
    return 0;
  }
  CK_RSA_PKCS_PSS_PARAMS pss = {};
  // PKCS#1 v1.5 with a digest goes through RSA_sign, which wraps the digest in its DigestInfo
  // before calling the key's RSA method; a result of 0 or below is passed through unchanged.
  if (md && record.padding == RSA_PKCS1_PADDING) {
    unsigned int len = 0;
    const int rc =
        RSA_sign(EVP_MD_get_type(md), tbs, static_cast<unsigned int>(tbslen), sig, &len, rsa_of(pkey));
    if (rc <= 0) return rc;
    *siglen = len;
    return 1;
  }
  // Only PSS needs parameters translated; with no digest, or with no padding, the key's sign slot
  // gets tbs as-is and only the padding mode.
  if (md && record.padding == RSA_PKCS1_PSS_PADDING) {
    if (!pss_params(ctx, pkey, md, &pss)) return 0;
    record.pss = &pss;
  }
  return key->vtable->sign(key, tbs, tbslen, sig, siglen, &record);
}

}  // namespace

// The output size is fixed first: 64 bytes for GOST 2001 and 2012-256, 128 for 2012-512, the
// modulus length for RSA and the DER maximum for EC. A null sig only asks for that size. The EC
// path later overwrites *siglen with the actual DER length.
int zq_eng_pmeth_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                      size_t tbslen) {
  if (!siglen) return 0;
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (!pkey) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  const int base = EVP_PKEY_get_base_id(pkey);
  size_t size;
  switch (base) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
      size = 64;
      break;
    case NID_id_GostR3410_2012_512:
      size = 128;
      break;
    case EVP_PKEY_RSA: {
      RSA* rsa = rsa_of(pkey);
      if (!rsa) return 0;
      size = static_cast<size_t>(RSA_size(rsa));
      break;
    }
    case EVP_PKEY_EC: {
      EC_KEY* ec = ec_of(pkey);
      const int n = ec ? ECDSA_size(ec) : 0;
      if (n <= 0) return 0;
      size = static_cast<size_t>(n);
      break;
    }
    default:
      ZQENGerr(ZQENG_R_WRONG_KEY);
      return 0;
  }
  if (!sig) {
    *siglen = size;
    return 1;
  }
  if (*siglen < size) {
    ZQENGerr(ZQENG_R_BUFFER_TOO_SMALL);
    return 0;
  }
  *siglen = size;

  // GOST keys have no OpenSSL fallback, so a missing engine key fails the call; their sign slot
  // gets no extra parameter record.
  if (is_gost_key_nid(base)) {
    bool readable = false;
    zq_eng_key key = ec_engine_key(pkey, &readable);
    if (!readable) {
      ZQENGerr(ZQENG_R_WRONG_KEY);
      return 0;
    }
    if (!key.instance) return 0;
    return key.vtable->sign(&key, tbs, tbslen, sig, siglen, nullptr);
  }
  // EC and RSA keys without an engine key are passed unchanged to the OpenSSL operations saved
  // when the methods were copied.
  if (base == EVP_PKEY_EC) {
    EC_KEY* ec = ec_of(pkey);
    zq_eng_key key = zq_eng_get0_ec_key(ec);
    if (!ec) ZQENGerr(ZQENG_R_WRONG_KEY);
    if (!key.instance) return orig_pkey_ec_sign(ctx, sig, siglen, tbs, tbslen);
    return sign_ec_with_key(&key, sig, siglen, tbs, tbslen);
  }
  RSA* rsa = rsa_of(pkey);
  zq_eng_key key = zq_eng_get0_rsa_key(rsa);
  if (!rsa) ZQENGerr(ZQENG_R_WRONG_KEY);
  if (!key.instance) return orig_pkey_rsa_sign(ctx, sig, siglen, tbs, tbslen);
  return sign_rsa_with_key(ctx, pkey, &key, sig, siglen, tbs, tbslen);
}

// Every failure returns -1 rather than 0, keeping 0 for a signature that does not match, as EVP
// verify callers expect. The key is looked up through the EC engine key path whatever its type.
int zq_eng_pmeth_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                        size_t tbslen) {
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (!pkey) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return -1;
  }
  bool readable = false;
  zq_eng_key key = ec_engine_key(pkey, &readable);
  if (!readable) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return -1;
  }
  if (!key.instance) return -1;
  return key.vtable->verify(&key, tbs, tbslen, sig, siglen);
}

int zq_eng_pmeth_derive(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen) {
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (!pkey) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  bool readable = false;
  zq_eng_key key = ec_engine_key(pkey, &readable);
  if (!readable) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  // Derivation is offered only for GOST keys; the vtable is read as the GOST EC vtable to reach
  // its derive slot, which takes the context as well.
  if (!key.instance || !is_gost_key_nid(EVP_PKEY_get_base_id(pkey))) return 0;
  return static_cast<const zq_eng_gost_ec_key_vtable*>(key.vtable)->derive(&key, ctx, out, outlen);
}

int zq_eng_pmeth_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                         size_t inlen) {
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (!pkey) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  const int base = EVP_PKEY_get_base_id(pkey);
  // GOST keys decrypt through the engine key's slot with the context; RSA keys without an engine
  // key fall back to OpenSSL; every other key type is rejected.
  if (is_gost_key_nid(base)) {
    bool readable = false;
    zq_eng_key key = ec_engine_key(pkey, &readable);
    if (!key.instance) return 0;
    return static_cast<const zq_eng_gost_ec_key_vtable*>(key.vtable)
        ->decrypt(&key, ctx, out, outlen, in, inlen);
  }
  if (base != EVP_PKEY_RSA) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  RSA* rsa = rsa_of(pkey);
  zq_eng_key key = zq_eng_get0_rsa_key(rsa);
  if (!key.instance) return orig_pkey_rsa_decrypt(ctx, out, outlen, in, inlen);

  zq_eng_rsa_padding record = {0, nullptr, nullptr};
  if (rsa_ctrl_get(ctx, EVP_PKEY_CTRL_GET_RSA_PADDING, &record.padding) <= 0) return 0;
  if (record.padding == RSA_PKCS1_OAEP_PADDING) {
    // The OAEP parameters are heap-owned by this function and freed on each path after allocation;
    // OPENSSL_free on the null pointer of the other paddings does nothing.
    record.oaep = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(OPENSSL_zalloc(sizeof(CK_RSA_PKCS_OAEP_PARAMS)));
    if (!record.oaep) return 0;
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1 = nullptr;
    bool ok = rsa_ctrl_get(ctx, EVP_PKEY_CTRL_GET_RSA_OAEP_MD, &md) > 0 &&
              rsa_ctrl_get(ctx, EVP_PKEY_CTRL_GET_RSA_MGF1_MD, &mgf1) > 0;
    if (ok) {
      // No OAEP digest means SHA-1, and MGF1 then follows the OAEP digest.
      if (!md) md = EVP_sha1();
      if (!mgf1) mgf1 = md;
      record.oaep->hashAlg = hash_mechanism_of(md);
      record.oaep->mgf = mgf_of(mgf1);
      ok = record.oaep->hashAlg != CK_UNAVAILABLE_INFORMATION && record.oaep->mgf != 0;
    }
    if (!ok) {
      OPENSSL_free(record.oaep);
      return 0;
    }
  }
  // An RSA key's vtable may leave decrypt empty; that reports the error and returns 0.
  auto decrypt = static_cast<const zq_eng_rsa_key_vtable*>(key.vtable)->decrypt;
  int rc = 0;
  if (decrypt)
    rc = decrypt(&key, out, outlen, in, inlen, &record);
  else
    ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
  OPENSSL_free(record.oaep);
  return rc;
}

// Encryption needs a sender key: the context's peer key if set, otherwise an ephemeral key with
// the recipient's parameters, generated only when the context's cipher is one of the three GOST
// ciphers listed. The ephemeral key is freed whatever the result, and freeing null when the peer
// key was used does nothing.
int zq_eng_pmeth_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                         size_t inlen) {
  if (!outlen || !ctx || !in) {
    ZQENGerr(ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  EVP_PKEY* recipient = EVP_PKEY_CTX_get0_pkey(ctx);
  EVP_PKEY* sender = EVP_PKEY_CTX_get0_peerkey(ctx);
  EVP_PKEY* ephemeral = nullptr;
  if (!sender) {
    auto* data = static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
    const int cipher = data ? data->cipher_nid : NID_undef;
    if (cipher != NID_id_Gost28147_89 && cipher != NID_kuznyechik_ctr && cipher != NID_magma_ctr) return -1;
    ephemeral = EVP_PKEY_new();
    if (!ephemeral) {
      ZQENGerr(ERR_R_MALLOC_FAILURE);
      return -1;
    }
    if (!recipient || !EVP_PKEY_copy_parameters(ephemeral, recipient)) {
      ZQENGerr(ERR_R_INTERNAL_ERROR);
      EVP_PKEY_free(ephemeral);
      return -1;
    }
    if (!gost_ec_keygen(static_cast<EC_KEY*>(EVP_PKEY_get0(ephemeral)))) {
      EVP_PKEY_free(ephemeral);
      return -1;
    }
    sender = ephemeral;
  }
  auto* sender_ec = static_cast<EC_KEY*>(EVP_PKEY_get0(sender));
  zq_eng_key key = sender_ec ? zq_eng_get0_ec_key(sender_ec) : zq_eng_key_new_null();
  int rc;
  if (!key.instance) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    rc = -1;
  } else {
    // The sender key is passed to the encrypt slot alongside the context, which holds the
    // recipient.
    rc = key.vtable->encrypt(&key, ctx, out, outlen, in, inlen, sender);
  }
  EVP_PKEY_free(ephemeral);
  return rc;
}
