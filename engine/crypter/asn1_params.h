// The cipher parameters that travel in AlgorithmIdentifier: Gost28147-89-Parameters
// (RFC 4357) and the GOST R 34.12-2015 parameters of CMS (a UKM).
#pragma once

#include <cstddef>

#include <openssl/asn1.h>

// Writes the SEQUENCE into `type`; 1, or -1 with a reason queued.
int zq_eng_gost89_params_write(ASN1_TYPE* type, const unsigned char* iv, size_t iv_len, int paramset_nid);
// 1 with `iv` filled and `*paramset_nid` set; -1 with a reason queued.
int zq_eng_gost89_params_read(const ASN1_TYPE* type, unsigned char* iv, size_t iv_len, int* paramset_nid);

int zq_eng_gost2015_params_write(ASN1_TYPE* type, const unsigned char* ukm, size_t ukm_len);
// The UKM must be `ukm_len` bytes long; 1, or `fail` with a reason queued (a type other
// than SEQUENCE always gives -1).
int zq_eng_gost2015_params_read(const ASN1_TYPE* type, unsigned char* ukm, size_t ukm_len, int fail);
