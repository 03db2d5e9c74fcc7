// GOST ASN.1 structures the engine encodes and decodes.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>

// GOST R 34.10 public-key parameters (RFC 4491, RFC 9215).
struct GOST_KEY_PARAMS {
  ASN1_OBJECT* key_params;
  ASN1_OBJECT* hash_alg;       // OPTIONAL
  ASN1_OBJECT* cipher_params;  // OPTIONAL
};
DECLARE_ASN1_FUNCTIONS(GOST_KEY_PARAMS)
