// The MAC digests: GOST 28147-89 MAC with the CryptoPro A and the TC26 Z S-boxes, and
// OMAC with Magma and with Kuznyechik, whose keys can change per TLS record (TLSTREE).
#pragma once

#include <openssl/evp.h>

// New EVP_MDs for NIDs 815, 976, 1192 and 1017; null on failure.
EVP_MD* zq_eng_gost28147_paramset_a_mac_new();
EVP_MD* zq_eng_gost28147_paramset_z_mac_new();
EVP_MD* zq_eng_magma_omac_new();
EVP_MD* zq_eng_kuznechik_omac_new();
