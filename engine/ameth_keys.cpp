// GOST keys and their parameters in SubjectPublicKeyInfo, PKCS#8 and CMS.

#include "ameth_keys.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "gost_asn1.h"
#include "key.h"
#include "pmeth.h"
#include "soft/key.h"
#include "vqengine/errors.h"

namespace {

// The digest parameter set a key type names beside a curve.
int hash_param_nid_of(int key_nid) {
  // 2001 keys name the CryptoPro digest parameter set beside a curve, and 2012 keys name the GOST
  // R 34.11-2012 digest of matching size.
  switch (key_nid) {
    case NID_id_GostR3410_2001:
      return NID_id_GostR3411_94_CryptoProParamSet;
    case NID_id_GostR3410_2012_256:
      return NID_id_GostR3411_2012_256;
    case NID_id_GostR3410_2012_512:
      return NID_id_GostR3411_2012_512;
    default:
      return NID_undef;
  }
}

// The curves written with the digest parameter set: it must be there on the CryptoPro
// curves and may be there on TC26 sets A, B (512-bit) and A, C (the twisted Edwards
// curves); 1184-1186 go without it.
bool is_cryptopro_curve(int nid) {
  // These are raw NID values, so they must agree with the object table of the OpenSSL that is
  // linked.
  return nid >= 840 && nid <= 844;
}
bool is_tc26_curve_with_hash(int nid) {
  return nid == 998 || nid == 999 || nid == 1148 || nid == 1149;
}

// This is the byte length of one scalar chunk, used by both the private decoder and the private
// encoder.
int scalar_size_of(int key_nid) {
  return key_nid == NID_id_GostR3410_2012_512 ? 64 : 32;
}

// The software key behind a GOST EVP_PKEY that one of the decoders made.
const zq_eng_soft_gost_ec_key_vtable* soft_key_of(const EVP_PKEY* pkey, zq_eng_key* key) {
  // The vtable works on the handle it writes into key, so callers must pass that same key to
  // set_pub_key or set_priv_key.
  EC_KEY* ec = gost_ec(pkey);
  const zq_eng_soft_gost_ec_key_vtable* vtable = ec ? zq_eng_soft_gost_ec_key_table(ec, key) : nullptr;
  if (!vtable) ZQENGerr(ZQENG_R_WRONG_KEY);
  return vtable;
}

// A private scalar in any of the PKCS#8 forms; null after raising a reason.
BIGNUM* decode_private_scalar(EVP_PKEY* pkey, const unsigned char* data, int length, int n) {
  // When length is a whole multiple of n, the bytes are a key followed by masks. For example, 96
  // bytes with n = 32 gives mask_count 2. Otherwise the first byte picks a DER form: INTEGER, a
  // masked-key SEQUENCE, or an OCTET STRING.
  if (length > 0 && length % n == 0) return unmask_priv_key(pkey, data, n, length / n - 1);
  // An empty or negative length reads nothing and returns null.
  if (length <= 0) return nullptr;
  const unsigned char* p = data;
  BIGNUM* scalar = nullptr;
  switch (data[0]) {
    case V_ASN1_INTEGER: {
      ASN1_INTEGER* integer = d2i_ASN1_INTEGER(nullptr, &p, length);
      if (integer) scalar = ASN1_INTEGER_to_BN(integer, nullptr);
      ASN1_INTEGER_free(integer);
      break;
    }
    case V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED: {
      MASKED_GOST_KEY* masked = d2i_MASKED_GOST_KEY(nullptr, &p, length);
      if (masked) {
        const int len = ASN1_STRING_length(masked->masked_priv_key);
        // The inner string follows the same rule: 64 bytes with n = 32 means one key chunk and one
        // mask.
        if (len > 0 && len % n == 0)
          scalar = unmask_priv_key(pkey, ASN1_STRING_get0_data(masked->masked_priv_key), n, len / n - 1);
      }
      MASKED_GOST_KEY_free(masked);
      break;
    }
    case V_ASN1_OCTET_STRING: {
      ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &p, length);
      const int len = octets ? ASN1_STRING_length(octets) : 0;
      // The octet form is a plain little-endian scalar of exactly 32 or 64 bytes. It goes into
      // secure memory, and the DER copy is wiped as it is freed.
      if (len == 32 || len == 64) scalar = BN_lebin2bn(ASN1_STRING_get0_data(octets), len, BN_secure_new());
      ASN1_STRING_clear_free(octets);
      break;
    }
    default:
      break;
  }
  return scalar;
}

}  // namespace

// gost_ec rejects every key type not listed here.
bool is_gost_key_nid(int nid) {
  return nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256 || nid == NID_id_GostR3410_2012_512;
}

// Gives null for a null key or a non-GOST type, which lets callers chain null checks without
// testing the type.
EC_KEY* gost_ec(const EVP_PKEY* pkey) {
  if (!pkey || !is_gost_key_nid(EVP_PKEY_get_base_id(pkey))) return nullptr;
  return static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
}

// Gives NID_undef when there is no key, no group, or the group has no curve name.
int curve_nid_of(const EC_KEY* ec) {
  const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
  return group ? EC_GROUP_get_curve_name(group) : NID_undef;
}

// When assignment succeeds, pkey owns the new EC_KEY. When it fails, the EC_KEY is freed here, so
// nothing leaks.
int assign_soft_key(EVP_PKEY* pkey, int key_nid, int curve_nid) {
  EC_KEY* ec = zq_eng_new_soft_ossl_ec_key(key_nid, curve_nid);
  if (!ec) return 0;
  if (!EVP_PKEY_assign(pkey, key_nid, ec)) {
    EC_KEY_free(ec);
    return 0;
  }
  return 1;
}

// The parameters must be a SEQUENCE holding DER GOST_KEY_PARAMS. Whether the digest OID may appear
// depends on the curve. For example, a 2012-256 key on a curve in the is_tc26_curve_with_hash list
// may omit it or name NID_id_GostR3411_2012_256. A curve in the CryptoPro range must carry the
// matching digest, and any other named curve must leave it out.
int decode_gost_algor_params(EVP_PKEY* pkey, const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || !pval) {
    GOSTerr(GOST_R_BAD_KEY_PARAMETERS_FORMAT);
    return 0;
  }
  const int key_nid = OBJ_obj2nid(oid);
  const auto* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  GOST_KEY_PARAMS* params = d2i_GOST_KEY_PARAMS(nullptr, &p, ASN1_STRING_length(seq));
  if (!params) {
    GOSTerr(GOST_R_BAD_PKEY_PARAMETERS_FORMAT);
    return 0;
  }
  // Both NIDs are copied out before params is freed, so nothing afterwards points into the decoded
  // structure.
  const int curve = OBJ_obj2nid(params->key_params);
  const bool has_hash = params->hash_alg != nullptr;
  const int hash = has_hash ? OBJ_obj2nid(params->hash_alg) : NID_undef;
  GOST_KEY_PARAMS_free(params);

  bool accepted;
  if (curve == NID_undef)
    accepted = false;
  else if (is_cryptopro_curve(curve))
    accepted = has_hash && hash == hash_param_nid_of(key_nid);
  else if (is_tc26_curve_with_hash(curve))
    accepted = !has_hash || hash == hash_param_nid_of(key_nid);
  else
    accepted = !has_hash;
  if (!accepted) {
    GOSTerr(GOST_R_BAD_KEY_PARAMETERS_FORMAT);
    return 0;
  }
  // An unknown key OID fails here without raising a reason. Every accepted decode replaces the key
  // in pkey with a new software key on the named curve.
  if (!is_gost_key_nid(key_nid)) return 0;
  return assign_soft_key(pkey, key_nid, curve);
}

// Writes the digest OID exactly for the curves where decode_gost_algor_params requires or allows
// it, so its output always reads back through that decoder for the three GOST key types.
ASN1_STRING* encode_gost_algor_params(const EVP_PKEY* pkey) {
  const int key_nid = EVP_PKEY_get_base_id(pkey);
  const int curve_nid = curve_nid_of(gost_ec(pkey));
  if (curve_nid == NID_undef) {
    GOSTerr(GOST_R_INVALID_PARAMSET);
    return nullptr;
  }
  GOST_KEY_PARAMS* params = GOST_KEY_PARAMS_new();
  ASN1_STRING* out = ASN1_STRING_new();
  unsigned char* der = nullptr;
  int len = 0;
  bool ok = params && out;
  if (ok) {
    params->key_params = OBJ_nid2obj(curve_nid);
    if (is_cryptopro_curve(curve_nid) || is_tc26_curve_with_hash(curve_nid))
      params->hash_alg = OBJ_nid2obj(hash_param_nid_of(key_nid));
    len = i2d_GOST_KEY_PARAMS(params, &der);
    ok = len > 0;
  }
  if (ok) {
    // out takes over der, and the SEQUENCE type makes the caller's algorithm identifier write it
    // as constructed parameters.
    ASN1_STRING_set0(out, der, len);
    out->type = V_ASN1_SEQUENCE;
  }
  GOST_KEY_PARAMS_free(params);
  if (!ok) {
    OPENSSL_free(der);
    ASN1_STRING_free(out);
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return out;
}

// The parameters are decoded first, because they create the key that the point is then written
// into. octets is a DER OCTET STRING holding the encoded point. Certificate public keys and CMS
// originator keys both arrive here.
int pub_decode_gost_ec2(EVP_PKEY* pkey, const X509_ALGOR* alg, const unsigned char* octets, int length) {
  if (!decode_gost_algor_params(pkey, alg)) return 0;
  const unsigned char* p = octets;
  ASN1_OCTET_STRING* point = d2i_ASN1_OCTET_STRING(nullptr, &p, length);
  if (!point) {
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  zq_eng_key key;
  const zq_eng_soft_gost_ec_key_vtable* vtable = soft_key_of(pkey, &key);
  const int ok = vtable && vtable->set_pub_key(&key, ASN1_STRING_get0_data(point),
                                               static_cast<size_t>(ASN1_STRING_length(point)));
  ASN1_OCTET_STRING_free(point);
  return ok;
}

// The pointers from X509_PUBKEY_get0_param point into pub and are not freed.
int pub_decode_gost_ec(EVP_PKEY* pkey, const X509_PUBKEY* pub) {
  const unsigned char* octets = nullptr;
  int length = 0;
  X509_ALGOR* alg = nullptr;
  if (!X509_PUBKEY_get0_param(nullptr, &octets, &length, &alg, pub)) return 0;
  return pub_decode_gost_ec2(pkey, alg, octets, length);
}

// buffer holds mask_count + 1 little-endian chunks of size bytes each. The result is chunk 0 times
// every later chunk, modulo the group order. The group must already be set, so key parameters have
// to be decoded first. With mask_count 0, chunk 0 is returned as it is, not reduced.
BIGNUM* unmask_priv_key(EVP_PKEY* pkey, const unsigned char* buffer, int size, int mask_count) {
  const EC_KEY* ec = gost_ec(pkey);
  const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
  const BIGNUM* order = group ? EC_GROUP_get0_order(group) : nullptr;
  if (!order || BN_is_zero(order)) return nullptr;
  BIGNUM* key = BN_lebin2bn(buffer, size, BN_secure_new());
  if (!key || mask_count == 0) return key;
  BN_CTX* ctx = BN_CTX_secure_new();
  BIGNUM* mask = BN_secure_new();
  bool ok = ctx && mask;
  // The masks are multiplied in from the last chunk down. With mask_count 2 and size 32, the bytes
  // at 64 are applied first, then the bytes at 32.
  for (int i = mask_count; ok && i > 0; --i)
    ok = BN_lebin2bn(buffer + static_cast<size_t>(i) * static_cast<size_t>(size), size, mask) &&
         BN_mod_mul(key, key, mask, order, ctx);
  BN_clear_free(mask);
  BN_CTX_free(ctx);
  // A partly unmasked key is wiped before the function fails.
  if (!ok) {
    BN_clear_free(key);
    return nullptr;
  }
  return key;
}

// The parameters must come first, because unmasking needs the curve order and the chunk size
// depends on the key type they assign.
int priv_decode_gost(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8) {
  const unsigned char* data = nullptr;
  int length = 0;
  const X509_ALGOR* alg = nullptr;
  if (!PKCS8_pkey_get0(nullptr, &data, &length, &alg, p8)) return 0;
  if (!decode_gost_algor_params(pkey, alg)) return 0;
  BIGNUM* scalar = decode_private_scalar(pkey, data, length, scalar_size_of(EVP_PKEY_get_base_id(pkey)));
  if (!scalar) {
    // Every form of bad scalar is reported as an invalid parameter set.
    GOSTerr(GOST_R_INVALID_PARAMSET);
    return 0;
  }
  zq_eng_key key;
  const zq_eng_soft_gost_ec_key_vtable* vtable = soft_key_of(pkey, &key);
  // The scalar is wiped after set_priv_key, whether or not that call succeeded.
  const int ok = vtable && vtable->set_priv_key(&key, scalar);
  BN_clear_free(scalar);
  return ok;
}

// The scalar is written as a fixed-length little-endian OCTET STRING of 32 or 64 bytes.
// BN_bn2lebinpad fails if the scalar does not fit in that length.
int priv_encode_gost(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey) {
  const int key_nid = EVP_PKEY_get_base_id(pkey);
  const EC_KEY* ec = gost_ec(pkey);
  const BIGNUM* priv = ec ? EC_KEY_get0_private_key(ec) : nullptr;
  if (!priv) return 0;
  const int n = scalar_size_of(key_nid);
  unsigned char scalar[64];
  if (BN_bn2lebinpad(priv, scalar, n) != n) return 0;
  ASN1_STRING* params = encode_gost_algor_params(pkey);
  ASN1_OCTET_STRING* octets = params ? ASN1_OCTET_STRING_new() : nullptr;
  unsigned char* der = nullptr;
  int der_len = 0;
  if (octets && ASN1_OCTET_STRING_set(octets, scalar, n)) der_len = i2d_ASN1_OCTET_STRING(octets, &der);
  // The stack copy is wiped before the outcome is checked, so both the success path and the
  // failure path clear it.
  OPENSSL_cleanse(scalar, sizeof scalar);
  ASN1_STRING_clear_free(octets);
  // PKCS8_pkey_set0 takes params and der only when it succeeds, which is why only the failure
  // branch releases them.
  if (der_len <= 0 || !PKCS8_pkey_set0(p8, OBJ_nid2obj(key_nid), 0, V_ASN1_SEQUENCE, params, der, der_len)) {
    ASN1_STRING_free(params);
    // der is cleared over its real length, or zero bytes when it was never created.
    OPENSSL_clear_free(der, der_len > 0 ? static_cast<size_t>(der_len) : 0);
    return 0;
  }
  return 1;
}

const BIGNUM* gost_get0_priv_key(const EVP_PKEY* pkey) {
  const EC_KEY* ec = gost_ec(pkey);
  return ec ? EC_KEY_get0_private_key(ec) : nullptr;
}

// Here the 2001 parameters are a bare DER OBJECT IDENTIFIER that names the curve. d2i advances
// *der past it, and a new software key replaces any key already in pkey.
int gost2001_param_decode(EVP_PKEY* pkey, const unsigned char** der, int length) {
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, der, length);
  if (!oid) {
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const int curve = OBJ_obj2nid(oid);
  ASN1_OBJECT_free(oid);
  return assign_soft_key(pkey, NID_id_GostR3410_2001, curve);
}

// As with any i2d call, a null der returns only the encoded length.
int gost2001_param_encode(const EVP_PKEY* pkey, unsigned char** der) {
  const int curve = curve_nid_of(gost_ec(pkey));
  if (curve == NID_undef) return 0;
  return i2d_ASN1_OBJECT(OBJ_nid2obj(curve), der);
}

// to gets a new software key of from's type on from's named curve, replacing whatever to held. A
// source without a curve name cannot be copied.
int param_copy_gost_ec(EVP_PKEY* to, const EVP_PKEY* from) {
  const int key_nid = EVP_PKEY_get_base_id(from);
  const int curve = curve_nid_of(gost_ec(from));
  if (curve == NID_undef) return 0;
  EC_KEY* ec = zq_eng_new_soft_ossl_ec_key(key_nid, curve);
  if (!ec) return 0;
  if (!EVP_PKEY_assign(to, key_nid, ec)) {
    GOSTerr(ERR_R_INTERNAL_ERROR);
    EC_KEY_free(ec);
    return 0;
  }
  return 1;
}

// CMS envelopes

namespace {

// GOST reasons without text, raised only by the envelope control.
constexpr int kCmsNoCipher = 132;
constexpr int kCmsBadOriginator = 133;
constexpr int kCmsSetPeer = 134;
constexpr int kCmsUnsupportedRecipient = 135;
constexpr int kCmsNoCipherContext = 136;
constexpr int kCmsNoEngineData = 137;
constexpr int kCmsNoAlgorithm = 138;
constexpr int kCmsOriginatorNotKey = 139;
// The key-agreement UKM carries the KExp15 IV from this offset on.
constexpr size_t kKegUkmIvOffset = 24;

// CTR content ciphers use the matching KExp15 algorithm. Its agreement parameters follow the key
// size: a 2012-256 key gets the 256-bit set, and any other key gets the 512-bit set. All other
// ciphers use the key type with its usual parameters. Returns -1 when the parameters cannot be
// built, 0 when they cannot be set, and 1 on success.
int cms_prepare_encryption(EVP_PKEY* pkey, CMS_RecipientInfo* ri) {
  EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
  auto* data = pctx ? static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(pctx)) : nullptr;
  if (!data) return 0;
  ASN1_STRING* params = nullptr;
  int alg_nid;
  // cipher_nid lives in the key context's engine data.
  if (data->cipher_nid == NID_magma_ctr || data->cipher_nid == NID_kuznyechik_ctr) {
    GOST_KEY_PARAMS* kp = GOST_KEY_PARAMS_new();
    unsigned char* der = nullptr;
    int len = 0;
    if (kp) {
      kp->key_params = OBJ_nid2obj(EVP_PKEY_get_base_id(pkey) == NID_id_GostR3410_2012_256
                                       ? NID_id_tc26_agreement_gost_3410_2012_256
                                       : NID_id_tc26_agreement_gost_3410_2012_512);
      len = i2d_GOST_KEY_PARAMS(kp, &der);
    }
    GOST_KEY_PARAMS_free(kp);
    params = len > 0 ? ASN1_STRING_new() : nullptr;
    if (!params) {
      OPENSSL_free(der);
      GOSTerr(ERR_R_MALLOC_FAILURE);
      return -1;
    }
    // params takes over der and is written as constructed SEQUENCE parameters.
    ASN1_STRING_set0(params, der, len);
    params->type = V_ASN1_SEQUENCE;
    alg_nid = data->cipher_nid == NID_magma_ctr ? NID_magma_kexp15 : NID_kuznyechik_kexp15;
  } else {
    params = encode_gost_algor_params(pkey);
    if (!params) return -1;
    alg_nid = EVP_PKEY_get_base_id(pkey);
  }
  X509_ALGOR* alg = nullptr;
  // On success alg owns params; on failure they are freed here.
  if (CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg) <= 0 || !alg ||
      !X509_ALGOR_set0(alg, OBJ_nid2obj(alg_nid), V_ASN1_SEQUENCE, params)) {
    ASN1_STRING_free(params);
    return 0;
  }
  return 1;
}

// Maps the recipient algorithm to the content cipher that the key context will use to unwrap. The
// GOST R 34.10 key types give GOST 28147-89, and each KExp15 gives its own CTR cipher.
int cms_prepare_transport_decryption(CMS_RecipientInfo* ri) {
  X509_ALGOR* alg = nullptr;
  if (CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg) <= 0 || !alg) {
    GOSTerr(kCmsNoAlgorithm);
    return 0;
  }
  EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
  auto* data = pctx ? static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(pctx)) : nullptr;
  if (!data) {
    GOSTerr(kCmsNoEngineData);
    return 0;
  }
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  switch (OBJ_obj2nid(oid)) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2001DH:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
      data->cipher_nid = NID_id_Gost28147_89;
      return 1;
    case NID_magma_kexp15:
      data->cipher_nid = NID_magma_ctr;
      return 1;
    case NID_kuznyechik_kexp15:
      data->cipher_nid = NID_kuznyechik_ctr;
      return 1;
    default:
      GOSTerr(kCmsUnsupportedRecipient);
      return 0;
  }
}

// The steps depend on their order. First the KExp15 algorithm with SEQUENCE parameters is checked
// and cipher_nid is set. Then the UKM is handed over as IV, and the originator key is decoded and
// set as peer. The derived key-encryption key then opens the recipient's cipher context for
// unwrapping.
int cms_prepare_agreement_decryption(CMS_RecipientInfo* ri) {
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* ukm = nullptr;
  if (CMS_RecipientInfo_kari_get0_alg(ri, &alg, &ukm) <= 0 || !alg) return 0;
  const ASN1_OBJECT* oid = nullptr;
  int ptype = V_ASN1_UNDEF;
  X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
  if (ptype != V_ASN1_SEQUENCE) return 0;
  const int wrap_nid = OBJ_obj2nid(oid);
  const EVP_CIPHER* cipher = nullptr;
  if (wrap_nid == NID_magma_kexp15 || wrap_nid == NID_kuznyechik_kexp15)
    cipher = EVP_get_cipherbynid(wrap_nid);
  if (!cipher) {
    GOSTerr(kCmsNoCipher);
    return 0;
  }
  EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
  auto* data = pctx ? static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(pctx)) : nullptr;
  if (!data) {
    GOSTerr(kCmsNoEngineData);
    return 0;
  }
  data->cipher_nid = wrap_nid == NID_magma_kexp15 ? NID_magma_ctr : NID_kuznyechik_ctr;
  // An agreement recipient without a UKM fails here, after cipher_nid has already been set.
  if (!ukm) return 0;
  const int ukm_len = ASN1_STRING_length(ukm);
  const unsigned char* ukm_data = ASN1_STRING_get0_data(ukm);
  // The whole UKM goes to the key context. Only the cipher below uses the part from
  // kKegUkmIvOffset on.
  if (EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_SET_IV, ukm_len, const_cast<unsigned char*>(ukm_data)) <=
      0)
    return 0;

  X509_ALGOR* pub_alg = nullptr;
  ASN1_BIT_STRING* pub_key = nullptr;
  if (CMS_RecipientInfo_kari_get0_orig_id(ri, &pub_alg, &pub_key, nullptr, nullptr, nullptr) <= 0 ||
      !pub_alg || !pub_key) {
    GOSTerr(kCmsOriginatorNotKey);
    return 0;
  }
  EVP_PKEY* originator = EVP_PKEY_new();
  if (!originator) {
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  int ok = 0;
  unsigned char* kek = nullptr;
  size_t kek_len = 0;
  if (!pub_decode_gost_ec2(originator, pub_alg, ASN1_STRING_get0_data(pub_key),
                           ASN1_STRING_length(pub_key))) {
    GOSTerr(kCmsBadOriginator);
  } else if (EVP_PKEY_derive_set_peer(pctx, originator) <= 0) {
    GOSTerr(kCmsSetPeer);
  } else if (EVP_PKEY_derive(pctx, nullptr, &kek_len) <= 0 ||
             !(kek = static_cast<unsigned char*>(OPENSSL_malloc(kek_len))) ||
             EVP_PKEY_derive(pctx, kek, &kek_len) <= 0) {
    GOSTerr(GOST_R_ERROR_COMPUTING_SHARED_KEY);
  } else {
    EVP_CIPHER_CTX* cctx = CMS_RecipientInfo_kari_get0_ctx(ri);
    const size_t iv_len = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
    if (!cctx) {
      GOSTerr(kCmsNoCipherContext);
    } else if (static_cast<size_t>(ukm_len) >= kKegUkmIvOffset + iv_len) {
      // This flag lets EVP initialise a cipher that works in wrap mode.
      EVP_CIPHER_CTX_set_flags(cctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
      ok = EVP_DecryptInit_ex(cctx, cipher, nullptr, kek, ukm_data + kKegUkmIvOffset) > 0;
    }
  }
  // The key-encryption key is wiped on every path; OPENSSL_clear_free accepts null.
  OPENSSL_clear_free(kek, kek_len);
  EVP_PKEY_free(originator);
  return ok;
}

}  // namespace

// larg == 0 builds an outgoing recipient. Otherwise the recipient type chooses transport or
// agreement decryption, and any other type is rejected with a reason.
int gost_cms_envelope_ctrl(EVP_PKEY* pkey, long larg, CMS_RecipientInfo* ri) {
  if (larg == 0) return cms_prepare_encryption(pkey, ri);
  switch (CMS_RecipientInfo_type(ri)) {
    case CMS_RECIPINFO_TRANS:
      return cms_prepare_transport_decryption(ri);
    case CMS_RECIPINFO_AGREE:
      return cms_prepare_agreement_decryption(ri);
    default:
      GOSTerr(kCmsUnsupportedRecipient);
      return 0;
  }
}
