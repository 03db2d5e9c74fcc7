// GOST ASN.1 structures the engine encodes and decodes.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/x509.h>

// The Cryptoki headers rename `hash_alg`; every user of these structures sees them alike.
#include "vqpkcs11/cryptoki.h"

// GOST R 34.10 public-key parameters (RFC 4491, RFC 9215).
struct GOST_KEY_PARAMS {
  ASN1_OBJECT* key_params;
  ASN1_OBJECT* hash_alg;       // OPTIONAL
  ASN1_OBJECT* cipher_params;  // OPTIONAL
};
DECLARE_ASN1_FUNCTIONS(GOST_KEY_PARAMS)

// RFC 4357 Gost28147-89-EncryptedKey without the mask key.
struct GOST_KEY_INFO {
  ASN1_OCTET_STRING* encrypted_key;  // 32 bytes
  ASN1_OCTET_STRING* imit;           // 4-byte MAC
};
DECLARE_ASN1_ITEM(GOST_KEY_INFO)

// RFC 4490 GostR3410-TransportParameters.
struct GOST_KEY_AGREEMENT_INFO {
  ASN1_OBJECT* cipher;
  X509_PUBKEY* ephem_key;  // [0] IMPLICIT OPTIONAL
  ASN1_OCTET_STRING* eph_iv;  // the 8-byte UKM
};
DECLARE_ASN1_ITEM(GOST_KEY_AGREEMENT_INFO)

// RFC 4490 GostR3410-KeyTransport.
struct GOST_KEY_TRANSPORT {
  GOST_KEY_INFO* key_info;
  GOST_KEY_AGREEMENT_INFO* key_agreement_info;  // [0] IMPLICIT
};
DECLARE_ASN1_FUNCTIONS(GOST_KEY_TRANSPORT)

// RFC 4357 Gost28147-89-Parameters.
struct GOST_CIPHER_PARAMS {
  ASN1_OCTET_STRING* iv;  // 8 bytes
  ASN1_OBJECT* enc_param_set;
};
DECLARE_ASN1_FUNCTIONS(GOST_CIPHER_PARAMS)

// GOST R 34.12-2015 cipher parameters in CMS.
struct GOST2015_CIPHER_PARAMS {
  ASN1_OCTET_STRING* ukm;
};
DECLARE_ASN1_FUNCTIONS(GOST2015_CIPHER_PARAMS)

// A private key with its masks, as some key containers write it.
struct MASKED_GOST_KEY {
  ASN1_OCTET_STRING* masked_priv_key;
  ASN1_OCTET_STRING* public_key;
};
DECLARE_ASN1_ITEM(MASKED_GOST_KEY)
MASKED_GOST_KEY* d2i_MASKED_GOST_KEY(MASKED_GOST_KEY** a, const unsigned char** in, long len);
void MASKED_GOST_KEY_free(MASKED_GOST_KEY* a);

// KExp15 key transport (RFC 9189 PSKeyTransport with an optional UKM).
struct PSKeyTransport_gost {
  ASN1_OCTET_STRING* psexp;
  X509_PUBKEY* ephem_key;
  ASN1_OCTET_STRING* ukm;  // OPTIONAL
};
DECLARE_ASN1_FUNCTIONS(PSKeyTransport_gost)
