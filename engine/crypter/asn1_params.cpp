/*
 * Converts GOST cipher parameters between their ASN.1 structures and the DER SEQUENCE of an
 * ASN1_TYPE. Writers fill a freshly allocated structure, encode it and store the bytes via
 * zq_eng_crypter_set_sequence. Readers require a SEQUENCE, decode it, check the IV or UKM length
 * against the caller's buffer, and copy the value out. Failures queue a reason and return -1,
 * except that the 2015 reader returns a caller-chosen value for decode and length errors.
 */
#include "crypter/asn1_params.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypter/crypter.h"
#include "gost_asn1.h"
#include "vqengine/errors.h"

namespace {

template <class T>
int write_sequence(T* params, int (*i2d)(const T*, unsigned char**), void (*release)(T*), ASN1_TYPE* type) {
  unsigned char* der = nullptr;
  const int len = i2d(params, &der);
  release(params);
  if (len <= 0) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return -1;
  }
  const int rc = zq_eng_crypter_set_sequence(type, der, len);
  OPENSSL_free(der);
  return rc;
}

template <class T>
T* read_sequence(const ASN1_TYPE* type, T* (*d2i)(T**, const unsigned char**, long)) {
  const unsigned char* p = type->value.sequence->data;
  return d2i(nullptr, &p, type->value.sequence->length);
}

}  // namespace

int zq_eng_gost89_params_write(ASN1_TYPE* type, const unsigned char* iv, size_t iv_len, int paramset_nid) {
  GOST_CIPHER_PARAMS* params = GOST_CIPHER_PARAMS_new();
  if (!params) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return -1;
  }
  // The default parameter-set object is freed before being replaced. OBJ_nid2obj returns null for
  // an unknown NID, which fails the write.
  ASN1_OBJECT_free(params->enc_param_set);
  params->enc_param_set = OBJ_nid2obj(paramset_nid);
  if (!params->enc_param_set || !ASN1_OCTET_STRING_set(params->iv, iv, static_cast<int>(iv_len))) {
    GOST_CIPHER_PARAMS_free(params);
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return -1;
  }
  return write_sequence(params, i2d_GOST_CIPHER_PARAMS, GOST_CIPHER_PARAMS_free, type);
}

int zq_eng_gost89_params_read(const ASN1_TYPE* type, unsigned char* iv, size_t iv_len, int* paramset_nid) {
  if (!type || ASN1_TYPE_get(type) != V_ASN1_SEQUENCE) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return -1;
  }
  GOST_CIPHER_PARAMS* params = read_sequence(type, d2i_GOST_CIPHER_PARAMS);
  int rc = -1;
  if (!params) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
  } else if (static_cast<size_t>(ASN1_STRING_length(params->iv)) != iv_len) {
    ZQENGerr(ZQENG_R_INVALID_IV_LENGTH);
  } else {
    const int nid = OBJ_obj2nid(params->enc_param_set);
    if (nid == NID_undef) {
      ZQENGerr(ZQENG_R_INVALID_CIPHER_PARAM_OID);
    } else {
      memcpy(iv, ASN1_STRING_get0_data(params->iv), iv_len);
      *paramset_nid = nid;
      rc = 1;
    }
  }
  GOST_CIPHER_PARAMS_free(params);
  return rc;
}

int zq_eng_gost2015_params_write(ASN1_TYPE* type, const unsigned char* ukm, size_t ukm_len) {
  GOST2015_CIPHER_PARAMS* params = GOST2015_CIPHER_PARAMS_new();
  if (!params || !ASN1_OCTET_STRING_set(params->ukm, ukm, static_cast<int>(ukm_len))) {
    GOST2015_CIPHER_PARAMS_free(params);
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return -1;
  }
  return write_sequence(params, i2d_GOST2015_CIPHER_PARAMS, GOST2015_CIPHER_PARAMS_free, type);
}

int zq_eng_gost2015_params_read(const ASN1_TYPE* type, unsigned char* ukm, size_t ukm_len, int fail) {
  if (!type || ASN1_TYPE_get(type) != V_ASN1_SEQUENCE) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
    return -1;
  }
  GOST2015_CIPHER_PARAMS* params = read_sequence(type, d2i_GOST2015_CIPHER_PARAMS);
  // Decode and length errors return `fail`; only a missing or non-SEQUENCE type is always -1. A
  // wrong UKM length raises the IV-length reason.
  int rc = fail;
  if (!params) {
    ZQENGerr(ERR_R_PASSED_INVALID_ARGUMENT);
  } else if (static_cast<size_t>(ASN1_STRING_length(params->ukm)) != ukm_len) {
    ZQENGerr(ZQENG_R_INVALID_IV_LENGTH);
  } else {
    memcpy(ukm, ASN1_STRING_get0_data(params->ukm), ukm_len);
    rc = 1;
  }
  GOST2015_CIPHER_PARAMS_free(params);
  return rc;
}
