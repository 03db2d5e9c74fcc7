/*
 * Gathers conversions shared by the engine. GOST curve public keys move between OpenSSL EC points
 * and buffers holding x then y, each coordinate little-endian. Nids of curves, digests and
 * parameter sets map to library ids, and EVP mode flags map to library mode numbers. TLSTREE mask
 * sets are chosen per cipher. Error codes from the primitives library and from PKCS#11 become
 * engine reason codes. The key functions push an error and return 0 on failure, while the lookups
 * never fail and fall back to a default. Callers ask zq_eng_point_to_buf for a buffer size by
 * passing a null buffer.
 */
#include "crypto/params.h"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "vq_crypt/ctx.h"
#include "vqengine/errors.h"

namespace {

// Public key size of a GOST curve; 0 for any other curve.
size_t gost_public_key_size(int curve_nid) {
  // Sizes are in bytes for x and y together: 64 gives two 32-byte coordinates and 128 gives two
  // 64-byte ones.
  switch (curve_nid) {
    case 840: case 841: case 842: case 843: case 844:
    case 1148: case 1184: case 1185: case 1186:
      return 64;
    case 998: case 999: case 1149:
      return 128;
    default:
      return 0;
  }
}

// Deleters for unique_ptr, so every early return below frees its BIGNUMs and points.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Sets `point` as the key's public key.
int set_public_point(EC_KEY* key, const EC_POINT* point) {
  // OpenSSL stores its own copy of the point, so callers free theirs afterwards as usual.
  if (!EC_KEY_set_public_key(key, point)) {
    ZQENGerr(ERR_R_EC_LIB);
    return 0;
  }
  return 1;
}

// One PKCS#11 return value paired with the engine reason it maps to.
struct P11Reason {
  CK_RV rv;
  int reason;
};

// Searched linearly by zq_eng_convert_p11_err, and the first matching entry wins.
const P11Reason kP11Reasons[] = {
    {CKR_OK, ZQENG_R_PKCS11_OK},
    {CKR_ARGUMENTS_BAD, ZQENG_R_PKCS11_ARGUMENTS_BAD},
    {CKR_ATTRIBUTE_READ_ONLY, ZQENG_R_PKCS11_ATTRIBUTE_READ_ONLY},
    {CKR_ATTRIBUTE_SENSITIVE, ZQENG_R_PKCS11_ATTRIBUTE_SENSITIVE},
    {CKR_ATTRIBUTE_TYPE_INVALID, ZQENG_R_PKCS11_ATTRIBUTE_TYPE_INVALID},
    {CKR_ATTRIBUTE_VALUE_INVALID, ZQENG_R_PKCS11_ATTRIBUTE_VALUE_INVALID},
    {CKR_BUFFER_TOO_SMALL, ZQENG_R_PKCS11_BUFFER_TOO_SMALL},
    {CKR_CANCEL, ZQENG_R_PKCS11_CANCEL},
    {CKR_CANT_LOCK, ZQENG_R_PKCS11_CANT_LOCK},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, ZQENG_R_PKCS11_CRYPTOKI_ALREADY_INITIALIZED},
    {CKR_CRYPTOKI_NOT_INITIALIZED, ZQENG_R_PKCS11_CRYPTOKI_NOT_INITIALIZED},
    {CKR_DATA_INVALID, ZQENG_R_PKCS11_DATA_INVALID},
    {CKR_DATA_LEN_RANGE, ZQENG_R_PKCS11_DATA_LEN_RANGE},
    {CKR_DEVICE_ERROR, ZQENG_R_PKCS11_DEVICE_ERROR},
    {CKR_DEVICE_MEMORY, ZQENG_R_PKCS11_DEVICE_MEMORY},
    {CKR_DEVICE_REMOVED, ZQENG_R_PKCS11_DEVICE_REMOVED},
    {CKR_DOMAIN_PARAMS_INVALID, ZQENG_R_PKCS11_DOMAIN_PARAMS_INVALID},
    {CKR_ENCRYPTED_DATA_INVALID, ZQENG_R_PKCS11_ENCRYPTED_DATA_INVALID},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, ZQENG_R_PKCS11_ENCRYPTED_DATA_LEN_RANGE},
    {CKR_FUNCTION_CANCELED, ZQENG_R_PKCS11_FUNCTION_CANCELED},
    {CKR_FUNCTION_FAILED, ZQENG_R_PKCS11_FUNCTION_FAILED},
    {CKR_FUNCTION_NOT_PARALLEL, ZQENG_R_PKCS11_FUNCTION_NOT_PARALLEL},
    {CKR_FUNCTION_NOT_SUPPORTED, ZQENG_R_PKCS11_FUNCTION_NOT_SUPPORTED},
    {CKR_FUNCTION_REJECTED, ZQENG_R_PKCS11_FUNCTION_REJECTED},
    {CKR_GENERAL_ERROR, ZQENG_R_PKCS11_GENERAL_ERROR},
    {CKR_HOST_MEMORY, ZQENG_R_PKCS11_HOST_MEMORY},
    {CKR_INFORMATION_SENSITIVE, ZQENG_R_PKCS11_INFORMATION_SENSITIVE},
    {CKR_KEY_CHANGED, ZQENG_R_PKCS11_KEY_CHANGED},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, ZQENG_R_PKCS11_KEY_FUNCTION_NOT_PERMITTED},
    {CKR_KEY_HANDLE_INVALID, ZQENG_R_PKCS11_KEY_HANDLE_INVALID},
    {CKR_KEY_INDIGESTIBLE, ZQENG_R_PKCS11_KEY_INDIGESTIBLE},
    {CKR_KEY_NEEDED, ZQENG_R_PKCS11_KEY_NEEDED},
    {CKR_KEY_NOT_NEEDED, ZQENG_R_PKCS11_KEY_NOT_NEEDED},
    {CKR_KEY_NOT_WRAPPABLE, ZQENG_R_PKCS11_KEY_NOT_WRAPPABLE},
    {CKR_KEY_SIZE_RANGE, ZQENG_R_PKCS11_KEY_SIZE_RANGE},
    {CKR_KEY_TYPE_INCONSISTENT, ZQENG_R_PKCS11_KEY_TYPE_INCONSISTENT},
    {CKR_KEY_UNEXTRACTABLE, ZQENG_R_PKCS11_KEY_UNEXTRACTABLE},
    {CKR_MECHANISM_INVALID, ZQENG_R_PKCS11_MECHANISM_INVALID},
    {CKR_MECHANISM_PARAM_INVALID, ZQENG_R_PKCS11_MECHANISM_PARAM_INVALID},
    {CKR_MUTEX_BAD, ZQENG_R_PKCS11_MUTEX_BAD},
    {CKR_MUTEX_NOT_LOCKED, ZQENG_R_PKCS11_MUTEX_NOT_LOCKED},
    {CKR_NEED_TO_CREATE_THREADS, ZQENG_R_PKCS11_NEED_TO_CREATE_THREADS},
    {CKR_NEW_PIN_MODE, ZQENG_R_PKCS11_NEW_PIN_MODE},
    {CKR_NEXT_OTP, ZQENG_R_PKCS11_NEXT_OTP},
    {CKR_NO_EVENT, ZQENG_R_PKCS11_NO_EVENT},
    {CKR_OBJECT_HANDLE_INVALID, ZQENG_R_PKCS11_OBJECT_HANDLE_INVALID},
    {CKR_OPERATION_ACTIVE, ZQENG_R_PKCS11_OPERATION_ACTIVE},
    {CKR_OPERATION_NOT_INITIALIZED, ZQENG_R_PKCS11_OPERATION_NOT_INITIALIZED},
    {CKR_PIN_EXPIRED, ZQENG_R_PKCS11_PIN_EXPIRED},
    {CKR_PIN_INCORRECT, ZQENG_R_PKCS11_PIN_INCORRECT},
    {CKR_PIN_INVALID, ZQENG_R_PKCS11_PIN_INVALID},
    {CKR_PIN_LEN_RANGE, ZQENG_R_PKCS11_PIN_LEN_RANGE},
    {CKR_PIN_LOCKED, ZQENG_R_PKCS11_PIN_LOCKED},
    {CKR_RANDOM_NO_RNG, ZQENG_R_PKCS11_RANDOM_NO_RNG},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, ZQENG_R_PKCS11_RANDOM_SEED_NOT_SUPPORTED},
    {CKR_SAVED_STATE_INVALID, ZQENG_R_PKCS11_SAVED_STATE_INVALID},
    {CKR_SESSION_CLOSED, ZQENG_R_PKCS11_SESSION_CLOSED},
    {CKR_SESSION_COUNT, ZQENG_R_PKCS11_SESSION_COUNT},
    {CKR_SESSION_EXISTS, ZQENG_R_PKCS11_SESSION_EXISTS},
    {CKR_SESSION_HANDLE_INVALID, ZQENG_R_PKCS11_SESSION_HANDLE_INVALID},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, ZQENG_R_PKCS11_SESSION_PARALLEL_NOT_SUPPORTED},
    {CKR_SESSION_READ_ONLY, ZQENG_R_PKCS11_SESSION_READ_ONLY},
    {CKR_SESSION_READ_ONLY_EXISTS, ZQENG_R_PKCS11_SESSION_READ_ONLY_EXISTS},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, ZQENG_R_PKCS11_SESSION_READ_WRITE_SO_EXISTS},
    {CKR_SIGNATURE_INVALID, ZQENG_R_PKCS11_SIGNATURE_INVALID},
    {CKR_SIGNATURE_LEN_RANGE, ZQENG_R_PKCS11_SIGNATURE_LEN_RANGE},
    {CKR_SLOT_ID_INVALID, ZQENG_R_PKCS11_SLOT_ID_INVALID},
    {CKR_STATE_UNSAVEABLE, ZQENG_R_PKCS11_STATE_UNSAVEABLE},
    {CKR_TEMPLATE_INCOMPLETE, ZQENG_R_PKCS11_TEMPLATE_INCOMPLETE},
    {CKR_TEMPLATE_INCONSISTENT, ZQENG_R_PKCS11_TEMPLATE_INCONSISTENT},
    {CKR_TOKEN_NOT_PRESENT, ZQENG_R_PKCS11_TOKEN_NOT_PRESENT},
    {CKR_TOKEN_NOT_RECOGNIZED, ZQENG_R_PKCS11_TOKEN_NOT_RECOGNIZED},
    {CKR_TOKEN_WRITE_PROTECTED, ZQENG_R_PKCS11_TOKEN_WRITE_PROTECTED},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, ZQENG_R_PKCS11_UNWRAPPING_KEY_HANDLE_INVALID},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, ZQENG_R_PKCS11_UNWRAPPING_KEY_SIZE_RANGE},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, ZQENG_R_PKCS11_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {CKR_USER_ALREADY_LOGGED_IN, ZQENG_R_PKCS11_USER_ALREADY_LOGGED_IN},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, ZQENG_R_PKCS11_USER_ANOTHER_ALREADY_LOGGED_IN},
    {CKR_USER_NOT_LOGGED_IN, ZQENG_R_PKCS11_USER_NOT_LOGGED_IN},
    {CKR_USER_PIN_NOT_INITIALIZED, ZQENG_R_PKCS11_USER_PIN_NOT_INITIALIZED},
    {CKR_USER_TOO_MANY_TYPES, ZQENG_R_PKCS11_USER_TOO_MANY_TYPES},
    {CKR_USER_TYPE_INVALID, ZQENG_R_PKCS11_USER_TYPE_INVALID},
    {CKR_WRAPPED_KEY_INVALID, ZQENG_R_PKCS11_WRAPPED_KEY_INVALID},
    {CKR_WRAPPED_KEY_LEN_RANGE, ZQENG_R_PKCS11_WRAPPED_KEY_LEN_RANGE},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, ZQENG_R_PKCS11_WRAPPING_KEY_HANDLE_INVALID},
    {CKR_WRAPPING_KEY_SIZE_RANGE, ZQENG_R_PKCS11_WRAPPING_KEY_SIZE_RANGE},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, ZQENG_R_PKCS11_WRAPPING_KEY_TYPE_INCONSISTENT},
};

}  // namespace

// Each set passes c1, c2 and c3 to vq_crypt_tlstree_init; zq_eng_get_tlstree_params chooses the
// set per cipher id.
const zq_eng_tlstree_params magma_params = {0xFFFFFFC000000000ULL, 0xFFFFFFFFFE000000ULL, 0xFFFFFFFFFFFFF000ULL};
const zq_eng_tlstree_params kuznechik_params = {0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFF80000ULL, 0xFFFFFFFFFFFFFFC0ULL};

// A null key is rejected here; the group and public point are checked by zq_eng_point_to_buf.
int zq_eng_public_key_to_buf(const EC_KEY* key, uint8_t* buf, size_t* len) {
  if (!key) {
    ZQENGerr(ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return zq_eng_point_to_buf(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), buf, len);
}

int zq_eng_point_to_buf(const EC_GROUP* group, const EC_POINT* point, uint8_t* buf, size_t* len) {
  if (!group) {
    ZQENGerr(ZQENG_R_NO_EC_GROUP);
    return 0;
  }
  // Only the listed GOST curves have a size, and any other curve is refused as a wrong key.
  const size_t size = gost_public_key_size(EC_GROUP_get_curve_name(group));
  if (size == 0) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  // A null buffer is a size query: the size goes to *len and the point is not examined.
  if (!buf) {
    *len = size;
    return 1;
  }
  // *len must hold the capacity on entry. It is set to the encoded size before the point is
  // checked, so it changes even when a later step fails.
  if (*len < size) {
    ZQENGerr(ZQENG_R_BUFFER_TOO_SMALL);
    return 0;
  }
  *len = size;
  if (!point) {
    ZQENGerr(ZQENG_R_NO_PUBLIC_KEY);
    return 0;
  }
  Bn x(BN_new()), y(BN_new());
  if (!x || !y) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // Extracts affine x and y; a failure is reported as an EC library error.
  if (!EC_POINT_get_affine_coordinates_GFp(group, point, x.get(), y.get(), nullptr)) {
    ZQENGerr(ERR_R_EC_LIB);
    return 0;
  }
  const int half = static_cast<int>(size / 2);
  // Each coordinate is written little-endian and zero-padded to half the size, x first and then y.
  // A coordinate that does not fit makes BN_bn2lebinpad return -1, and the call fails.
  if (BN_bn2lebinpad(x.get(), buf, half) != half || BN_bn2lebinpad(y.get(), buf + half, half) != half) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return 0;
  }
  return 1;
}

int zq_eng_set_ossl_pub_key_from_buf(EC_KEY* key, const uint8_t* buf, size_t len) {
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  if (!group) {
    ZQENGerr(ZQENG_R_NO_EC_GROUP);
    return 0;
  }
  // Splits the buffer in half, with little-endian x first; for len 64, x is bytes 0 to 31 and y
  // bytes 32 to 63. With an odd len, y gets the extra byte.
  const int half = static_cast<int>(len / 2);
  Bn x(BN_lebin2bn(buf, half, nullptr));
  Bn y(BN_lebin2bn(buf + half, static_cast<int>(len) - half, nullptr));
  Point point(EC_POINT_new(group));
  if (!x || !y || !point) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // A failure here, such as a point not on the curve, is reported as a wrong key rather than an EC
  // library error.
  if (!EC_POINT_set_affine_coordinates_GFp(group, point.get(), x.get(), y.get(), nullptr)) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  return set_public_point(key, point.get());
}

// Expects DER of an OCTET STRING that holds an encoded EC point, which EC_POINT_oct2point decodes.
int zq_eng_set_ecdsa_pub_key_from_buf(EC_KEY* key, const uint8_t* der, size_t len) {
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  if (!group) {
    ZQENGerr(ZQENG_R_NO_EC_GROUP);
    return 0;
  }
  const unsigned char* p = der;
  ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(len));
  if (!octets) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  Point point(EC_POINT_new(group));
  if (!point) {
    ASN1_OCTET_STRING_free(octets);
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const int decoded = EC_POINT_oct2point(group, point.get(), ASN1_STRING_get0_data(octets),
                                         static_cast<size_t>(ASN1_STRING_length(octets)), nullptr);
  // The octet string is freed before the decode result is checked, so both paths release it.
  ASN1_OCTET_STRING_free(octets);
  if (!decoded) {
    ZQENGerr(ZQENG_R_WRONG_KEY);
    return 0;
  }
  return set_public_point(key, point.get());
}

int zq_eng_set_ossl_pub_key_from_crypt(EC_KEY* key, const vq_crypt_ec_key* crypt_key) {
  // Computing the public half on demand changes only the primitives key's cache.
  auto* ck = const_cast<vq_crypt_ec_key*>(crypt_key);
  uint8_t buf[kGostPublicKeyMaxLen];
  size_t len = 0;
  // A two-step read: a null buffer asks for the length, which must fit kGostPublicKeyMaxLen, and
  // then the key is read into buf.
  int rc = vq_crypt_ec_get_public_key(ck, nullptr, &len);
  if (rc == VQ_CRYPT_OK && len > sizeof buf) rc = VQ_CRYPT_ERR_INVALID_LENGTH;
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_ec_get_public_key(ck, buf, &len);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  // A conversion failure gets an internal error entry added on top of the conversion's own error.
  if (!zq_eng_set_ossl_pub_key_from_buf(key, buf, len)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

// Maps a curve nid to a library parameter id. Unlisted nids, 840 and 843 among them, get 43.
int zq_eng_get_ec_params_from_nid(int curve_nid) {
  switch (curve_nid) {
    case 1148: return 42;
    case 841: case 1185: return 44;
    case 842: case 844: case 1186: return 45;
    case 998: return 74;
    case 999: return 75;
    case 1149: return 76;
    default: return 43;
  }
}

// 809 gives 0, 983 gives 2, and every other nid gives 1.
int zq_eng_get_hash_alg_from_nid(int digest_nid) {
  switch (digest_nid) {
    case 809: return 0;
    case 983: return 2;
    default: return 1;
  }
}

// Nids 824 to 827 map to 17 to 20 (nid minus 807, so 825 gives 18). Any other nid, including
// gost89.cpp's default 1003, gives 16.
int zq_eng_get_cipher_alg_from_gost89_paramset_nid(int nid) {
  return nid >= 824 && nid <= 827 ? nid - 807 : 16;
}

// Accepts the CryptoPro A to D parameter set nids as a numeric range, plus the TC26 Z set.
bool zq_eng_is_gost89_paramset_nid(int nid) {
  return (nid >= NID_id_Gost28147_89_CryptoPro_A_ParamSet && nid <= NID_id_Gost28147_89_CryptoPro_D_ParamSet) ||
         nid == NID_id_tc26_gost_28147_param_Z;
}

// Only the mode bits of flags are compared. ECB gives 0, CBC 4 and CTR 2, and any other mode gives
// 3. counter affects only OFB, giving 1 when true and 5 when false.
int zq_eng_get_cipher_mode_from_cipher_flags(unsigned long flags, bool counter) {
  switch (flags & 0xF0007UL) {
    case EVP_CIPH_ECB_MODE: return 0;
    case EVP_CIPH_CBC_MODE: return 4;
    case EVP_CIPH_OFB_MODE: return counter ? 1 : 5;
    case EVP_CIPH_CTR_MODE: return 2;
    default: return 3;
  }
}

// Only id 32 selects the Magma masks; every other id gets the Kuznyechik masks.
const zq_eng_tlstree_params& zq_eng_get_tlstree_params(int cipher_id) {
  return cipher_id == 32 ? magma_params : kuznechik_params;
}

// Unlisted codes become ZQENG_R_CRYPT_UNKNOWN_ERROR. Bad argument, out-of-memory and fatal codes
// map to generic OpenSSL reasons rather than engine ones.
int zq_eng_convert_crypt_err(int code) {
  switch (code) {
    case VQ_CRYPT_ERR_NOT_INITIALIZED: return ZQENG_R_CRYPT_NOT_INITIALIZED;
    case VQ_CRYPT_ERR_ALREADY_INITIALIZED: return ZQENG_R_CRYPT_HAS_BEEN_ALREADY_INITIALIZED;
    case VQ_CRYPT_ERR_BAD_ARGUMENT: return ERR_R_PASSED_INVALID_ARGUMENT;
    case VQ_CRYPT_ERR_RNG: return ZQENG_R_RNG_ERROR;
    case VQ_CRYPT_ERR_BAD_ALG: return ZQENG_R_CRYPT_BAD_ALG;
    case VQ_CRYPT_ERR_NO_MEMORY: return ERR_R_MALLOC_FAILURE;
    case VQ_CRYPT_ERR_INVALID_LENGTH: return ZQENG_R_CRYPT_INVALID_LENGTH;
    case VQ_CRYPT_ERR_FATAL: return ERR_R_FATAL;
    case VQ_CRYPT_ERR_UNSUPPORTED_ALG: return ZQENG_R_CRYPT_UNSUPPORTED_ALG;
    case VQ_CRYPT_ERR_INVALID_KEY: return ZQENG_R_CRYPT_INVALID_KEY;
    case VQ_CRYPT_ERR_INVALID_SIGNATURE: return ZQENG_R_CRYPT_INVALID_SIGNATURE;
    case VQ_CRYPT_ERR_INVALID_PARAMSET: return ZQENG_R_CRYPT_INVALID_PARAMSET;
    case VQ_CRYPT_ERR_NOT_PADDED: return ZQENG_R_CRYPT_NOT_PADDED;
    case VQ_CRYPT_ERR_UNSUPPORTED_MODE: return ZQENG_R_CRYPT_UNSUPPORTED_MODE;
    case VQ_CRYPT_ERR_OVERLAPPED_DATA: return ZQENG_R_CRYPT_OVERLAPPED_DATA;
    case VQ_CRYPT_ERR_RNG_NOT_INITIALIZED: return ZQENG_R_CRYPT_RNG_NOT_INITIALIZED;
    case VQ_CRYPT_ERR_INTERNAL: return ZQENG_R_CRYPT_INTERNAL;
    default: return ZQENG_R_CRYPT_UNKNOWN_ERROR;
  }
}

// Values absent from the table map to ZQENG_R_PKCS11_UNKNOWN_ERROR.
int zq_eng_convert_p11_err(CK_RV rv) {
  for (const P11Reason& r : kP11Reasons)
    if (r.rv == rv) return r.reason;
  return ZQENG_R_PKCS11_UNKNOWN_ERROR;
}
