// ASN.1 methods of the GOST R 34.10 key types and the GOST MAC key types, and the
// engine's copies of OpenSSL's RSA and EC methods.

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "ameth_keys.h"
#include "crypto/params.h"
#include "engine.h"
#include "gost_asn1.h"
#include "key.h"
#include "vqengine/errors.h"

namespace {

// The signature digest of a key type; 0 for any other type.
int digest_nid_of(int key_nid) {
  // pkey_ctrl_gost reads a 0 from here as an unknown key type and returns -1 before it looks at
  // the operation.
  switch (key_nid) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_94:
      return NID_id_GostR3411_94;
    case NID_id_GostR3410_2012_256:
      return NID_id_GostR3411_2012_256;
    case NID_id_GostR3410_2012_512:
      return NID_id_GostR3411_2012_512;
    default:
      return 0;
  }
}

// The first call asks only for the encoded point length, and the second fills the stack buffer.
// The point is stored in a DER OCTET STRING, which becomes the key bits. The algorithm parameters
// come from encode_gost_algor_params, so they match what pub_decode_gost_ec accepts.
int pub_encode_gost_ec(X509_PUBKEY* pub, const EVP_PKEY* pkey) {
  const EC_KEY* ec = gost_ec(pkey);
  size_t len = 0;
  if (!ec || !zq_eng_public_key_to_buf(ec, nullptr, &len)) return 0;
  unsigned char point[kGostPublicKeyMaxLen];
  if (!zq_eng_public_key_to_buf(ec, point, &len)) return 0;
  ASN1_STRING* params = encode_gost_algor_params(pkey);
  if (!params) {
    GOSTerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  unsigned char* der = nullptr;
  int der_len = 0;
  if (!octets || !ASN1_OCTET_STRING_set(octets, point, static_cast<int>(len)) ||
      (der_len = i2d_ASN1_OCTET_STRING(octets, &der)) <= 0) {
    ASN1_OCTET_STRING_free(octets);
    ASN1_STRING_free(params);
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  ASN1_OCTET_STRING_free(octets);
  // X509_PUBKEY_set0_param takes ownership of params and der only when it succeeds, so both are
  // freed here only on failure.
  if (!X509_PUBKEY_set0_param(pub, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), V_ASN1_SEQUENCE, params, der,
                              der_len)) {
    OPENSSL_free(der);
    ASN1_STRING_free(params);
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// Gives 1 only when both keys hold a public point and the points are equal. A key without a point
// compares as different. EC_POINT_cmp returns 0 for equal points and is given b's group for both.
int pub_cmp_gost_ec(const EVP_PKEY* a, const EVP_PKEY* b) {
  const EC_KEY* ea = gost_ec(a);
  const EC_KEY* eb = gost_ec(b);
  const EC_POINT* pa = ea ? EC_KEY_get0_public_key(ea) : nullptr;
  const EC_POINT* pb = eb ? EC_KEY_get0_public_key(eb) : nullptr;
  if (!pa || !pb) return 0;
  return EC_POINT_cmp(EC_KEY_get0_group(eb), pa, pb, nullptr) == 0;
}

// The group must have a curve name. A key with explicit, unnamed parameters gets NID_undef and
// prints nothing.
int param_print_gost_ec(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
  const int nid = curve_nid_of(gost_ec(pkey));
  if (nid == NID_undef) return 0;
  if (!BIO_indent(out, indent, 128)) return 0;
  return BIO_printf(out, "Parameter set: %s\n", OBJ_nid2ln(nid)) > 0;
}

int pub_print_gost_ec(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX* pctx) {
  const EC_KEY* ec = gost_ec(pkey);
  const EC_POINT* point = ec ? EC_KEY_get0_public_key(ec) : nullptr;
  if (!point) return 0;
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  // The affine X and Y are printed in hex by BN_print. A failure here, including either BN_new
  // failing, raises an EC library reason.
  int ok = x && y && EC_POINT_get_affine_coordinates_GFp(EC_KEY_get0_group(ec), point, x, y, nullptr);
  if (!ok) {
    GOSTerr(ERR_R_EC_LIB);
  } else {
    // "Public key:" goes at the given indent, X and Y three columns deeper, and the parameter-set
    // line follows only when all of this printed.
    ok = BIO_indent(out, indent, 128) && BIO_printf(out, "Public key:\n") > 0 &&
         BIO_indent(out, indent + 3, 128) && BIO_printf(out, "X:") > 0 && BN_print(out, x) &&
         BIO_printf(out, "\n") > 0 && BIO_indent(out, indent + 3, 128) && BIO_printf(out, "Y:") > 0 &&
         BN_print(out, y) && BIO_printf(out, "\n") > 0;
  }
  // Both numbers are released on every path; BN_free accepts null.
  BN_free(x);
  BN_free(y);
  return ok && param_print_gost_ec(out, pkey, indent, pctx);
}

// The private scalar comes first, shown as "<undefined>" for a public-only key, followed by the
// public point and the parameter set through pub_print_gost_ec.
int priv_print_gost_ec(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX* pctx) {
  const EC_KEY* ec = gost_ec(pkey);
  if (!ec) return 0;
  const BIGNUM* priv = EC_KEY_get0_private_key(ec);
  if (!BIO_indent(out, indent, 128) || BIO_printf(out, "Private key: ") <= 0) return 0;
  if (priv ? !BN_print(out, priv) : BIO_printf(out, "<undefined>") <= 0) return 0;
  if (BIO_printf(out, "\n") <= 0) return 0;
  return pub_print_gost_ec(out, pkey, indent, pctx);
}

// A key counts as missing its parameters when it is not a GOST EC key or its EC_KEY has no group.
int param_missing_gost_ec(const EVP_PKEY* pkey) {
  const EC_KEY* ec = gost_ec(pkey);
  return !ec || !EC_KEY_get0_group(ec);
}

// Two keys match only when both curves have a name and the names are equal. Two unnamed groups
// never match.
int param_cmp_gost_ec(const EVP_PKEY* a, const EVP_PKEY* b) {
  const int na = curve_nid_of(gost_ec(a));
  return na != NID_undef && na == curve_nid_of(gost_ec(b));
}

// This is the size reported through EVP_PKEY_get_size: 64 bytes for 256-bit keys and 128 for
// 512-bit keys, or -1 for any other type.
int pkey_size_gost(const EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_94:
    case NID_id_GostR3410_2012_256:
      return 64;
    case NID_id_GostR3410_2012_512:
      return 128;
    default:
      return -1;
  }
}

// pkey_security_bits_gost returns the same figure.
int pkey_bits_gost(const EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
      return 256;
    case NID_id_GostR3410_2012_512:
      return 512;
    default:
      return -1;
  }
}

// Both identifiers get NULL parameters. A null target is skipped, and the result is always 1.
int set_sign_algs(X509_ALGOR* digest, X509_ALGOR* signature, int digest_nid, int key_nid) {
  if (digest) X509_ALGOR_set0(digest, OBJ_nid2obj(digest_nid), V_ASN1_NULL, nullptr);
  if (signature) X509_ALGOR_set0(signature, OBJ_nid2obj(key_nid), V_ASN1_NULL, nullptr);
  return 1;
}

// Only the larg == 0 stage of PKCS7 and CMS signing or encryption rewrites the algorithm
// identifiers; other stages just report success. Operations not listed return -2.
int pkey_ctrl_gost(EVP_PKEY* pkey, int op, long larg, void* parg) {
  const int key_nid = EVP_PKEY_get_base_id(pkey);
  const int md_nid = digest_nid_of(key_nid);
  if (!md_nid) return -1;
  X509_ALGOR* digest = nullptr;
  X509_ALGOR* signature = nullptr;
  switch (op) {
    case ASN1_PKEY_CTRL_PKCS7_SIGN:
      if (larg == 0) {
        PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO*>(parg), nullptr, &digest, &signature);
        set_sign_algs(digest, signature, md_nid, key_nid);
      }
      return 1;
    case ASN1_PKEY_CTRL_PKCS7_ENCRYPT:
      if (larg == 0) {
        X509_ALGOR* alg = nullptr;
        PKCS7_RECIP_INFO_get0_alg(static_cast<PKCS7_RECIP_INFO*>(parg), &alg);
        ASN1_STRING* params = encode_gost_algor_params(pkey);
        if (!params) return -1;
        // On this path alg takes ownership of params.
        X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_PKEY_get_id(pkey)), V_ASN1_SEQUENCE, params);
      }
      return 1;
    // The 2 return tells OpenSSL that this digest is mandatory for the key, not just a default.
    case ASN1_PKEY_CTRL_DEFAULT_MD_NID:
      if (!parg) return 0;
      *static_cast<int*>(parg) = md_nid;
      return 2;
    case ASN1_PKEY_CTRL_CMS_SIGN:
      if (larg == 0) {
        CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo*>(parg), nullptr, nullptr, &digest, &signature);
        set_sign_algs(digest, signature, md_nid, key_nid);
      }
      return 1;
    case ASN1_PKEY_CTRL_CMS_ENVELOPE:
      // larg == 0 prepares an outgoing envelope. Any other value decrypts, chosen by recipient
      // type, in gost_cms_envelope_ctrl.
      return gost_cms_envelope_ctrl(pkey, larg, static_cast<CMS_RecipientInfo*>(parg));
    case ASN1_PKEY_CTRL_CMS_RI_TYPE:
      if (!parg) return 0;
      *static_cast<int*>(parg) = CMS_RECIPINFO_TRANS;
      return 1;
    // Key transport and key agreement recipients are both reported as supported; any other type
    // gets 0.
    case ASN1_PKEY_CTRL_CMS_IS_RI_TYPE_SUPPORTED:
      if ((larg == CMS_RECIPINFO_TRANS || larg == CMS_RECIPINFO_AGREE) && parg) {
        *static_cast<int*>(parg) = 1;
        return 1;
      }
      return 0;
    default:
      return -2;
  }
}

// 256 or 512 for the 2001 and 2012 types, -1 otherwise.
int pkey_security_bits_gost(const EVP_PKEY* pkey) {
  return pkey_bits_gost(pkey);
}

// A MAC key record is {int parameter set; 32-byte key}.
void mackey_free_gost(EVP_PKEY* pkey) {
  // The whole record is zeroed before it is freed, so the MAC key does not stay in released
  // memory.
  OPENSSL_clear_free(EVP_PKEY_get0(pkey), sizeof(int) + 32);
}

// A MAC key's mandatory digest is the MAC algorithm's own NID; all other controls return -2.
int mac_pkey_asn1_ctrl(EVP_PKEY* pkey, int op, long, void* parg) {
  if (op == ASN1_PKEY_CTRL_DEFAULT_MD_NID && parg) {
    *static_cast<int*>(parg) = EVP_PKEY_get_id(pkey);
    return 2;
  }
  return -2;
}

// Only the 2001 type gets separate DER parameter decode, encode and print callbacks. The 2012
// types carry their parameters only inside the key algorithm identifiers.
void build_gost_method(EVP_PKEY_ASN1_METHOD* m, int nid) {
  EVP_PKEY_asn1_set_free(m, zq_eng_ameth_pkey_free);
  EVP_PKEY_asn1_set_private(m, priv_decode_gost, priv_encode_gost, priv_print_gost_ec);
  const bool with_params = nid == NID_id_GostR3410_2001;
  EVP_PKEY_asn1_set_param(m, with_params ? gost2001_param_decode : nullptr,
                          with_params ? gost2001_param_encode : nullptr, param_missing_gost_ec,
                          param_copy_gost_ec, param_cmp_gost_ec, with_params ? param_print_gost_ec : nullptr);
  EVP_PKEY_asn1_set_public(m, pub_decode_gost_ec, pub_encode_gost_ec, pub_cmp_gost_ec, pub_print_gost_ec,
                           pkey_size_gost, pkey_bits_gost);
  EVP_PKEY_asn1_set_ctrl(m, pkey_ctrl_gost);
  EVP_PKEY_asn1_set_security_bits(m, pkey_security_bits_gost);
}

// A MAC key gets only a free callback and the default-digest control.
void build_mac_method(EVP_PKEY_ASN1_METHOD* m) {
  EVP_PKEY_asn1_set_free(m, mackey_free_gost);
  EVP_PKEY_asn1_set_ctrl(m, mac_pkey_asn1_ctrl);
}

}  // namespace

// Returns 1 with a new method in *out, or 0 with *out null for an unknown NID or any failure.
int register_ameth(int nid, EVP_PKEY_ASN1_METHOD** out, const char* pem_str, const char* info) {
  *out = nullptr;
  switch (nid) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
      *out = EVP_PKEY_asn1_new(nid, 0, pem_str, info);
      if (*out) build_gost_method(*out, nid);
      return *out != nullptr;
    case NID_id_Gost28147_89_MAC:
    case NID_gost_mac_12:
    case NID_magma_mac:
    case NID_kuznyechik_mac:
      *out = EVP_PKEY_asn1_new(nid, 0, pem_str, info);
      if (*out) build_mac_method(*out);
      return *out != nullptr;
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC: {
      // A copy of OpenSSL's own method; its flags (signature parameters, for one) stay.
      const EVP_PKEY_ASN1_METHOD* builtin = EVP_PKEY_asn1_find(nullptr, nid);
      int flags = 0;
      if (!builtin || !EVP_PKEY_asn1_get0_info(nullptr, nullptr, &flags, nullptr, nullptr, builtin)) return 0;
      *out = EVP_PKEY_asn1_new(nid, flags & ~ASN1_PKEY_DYNAMIC, pem_str, info);
      if (!*out) return 0;
      // The built-in callbacks are copied into the method created here, which keeps the NID, PEM
      // string and info given by the caller.
      EVP_PKEY_asn1_copy(*out, builtin);
      return 1;
    }
    default:
      return 0;
  }
}
