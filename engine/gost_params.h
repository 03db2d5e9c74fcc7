// The GOST R 34.10 curve parameter sets and the OpenSSL curves built from them.
#pragma once

#include <openssl/ec.h>

// One parameter set: curve coefficients, field prime, subgroup order and base point as
// hexadecimal text, then the cofactor. Each table ends in a row with NID 0.
struct R3410_ec_params {
  int nid;
  const char* a;
  const char* b;
  const char* p;
  const char* q;
  const char* x;
  const char* y;
  const char* cofactor;
};

extern const R3410_ec_params R3410_2001_paramset[];
extern const R3410_ec_params R3410_2012_256_paramset[];
extern const R3410_ec_params R3410_2012_512_paramset[];

// Builds the curve of a parameter set and sets it as the key's group; 1 or 0.
int fill_GOST_EC_params(EC_KEY* ec, int paramset_nid);
// The row of `paramset_nid` in the table of the key type (811, 979, 980), or null.
const R3410_ec_params* zq_eng_nid_to_params(int key_nid, int paramset_nid);
// The row of `paramset_nid` in any table (512-bit first, then 256-bit, then 2001), or null.
const R3410_ec_params* zq_eng_gost_paramset_find(int paramset_nid);
