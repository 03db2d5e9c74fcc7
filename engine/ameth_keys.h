// Key and parameter codecs of the GOST ASN.1 methods, shared with the key transports
// and the CMS controls.
#pragma once

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

// Whether `nid` is a GOST R 34.10 key type: 2001, 2012 with 256 or 512 bits.
bool is_gost_key_nid(int nid);
// The EC_KEY of a GOST key, or null for any other key.
EC_KEY* gost_ec(const EVP_PKEY* pkey);
// The curve NID of the key's group, or NID_undef.
int curve_nid_of(const EC_KEY* ec);
// Gives `pkey` a new software key of type `key_nid` on the curve; 1 or 0.
int assign_soft_key(EVP_PKEY* pkey, int key_nid, int curve_nid);

// Reads the GOST key parameters of an AlgorithmIdentifier and gives `pkey` a new
// software key of that type on that curve.
int decode_gost_algor_params(EVP_PKEY* pkey, const X509_ALGOR* alg);
// The DER GOST_KEY_PARAMS of the key's curve as a SEQUENCE string, or null.
ASN1_STRING* encode_gost_algor_params(const EVP_PKEY* pkey);

int pub_decode_gost_ec(EVP_PKEY* pkey, const X509_PUBKEY* pub);
// `octets` is the DER OCTET STRING of the little-endian x || y point.
int pub_decode_gost_ec2(EVP_PKEY* pkey, const X509_ALGOR* alg, const unsigned char* octets, int length);
int priv_decode_gost(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8);
int priv_encode_gost(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey);
// The scalar of `size`-byte little-endian `buffer`, multiplied by the `mask_count` masks
// that follow it modulo the curve order; null on failure.
BIGNUM* unmask_priv_key(EVP_PKEY* pkey, const unsigned char* buffer, int size, int mask_count);
// The private scalar of a GOST key, or null.
const BIGNUM* gost_get0_priv_key(const EVP_PKEY* pkey);

int gost2001_param_decode(EVP_PKEY* pkey, const unsigned char** der, int length);
int gost2001_param_encode(const EVP_PKEY* pkey, unsigned char** der);
int param_copy_gost_ec(EVP_PKEY* to, const EVP_PKEY* from);

// ASN1_PKEY_CTRL_CMS_ENVELOPE: larg 0 prepares encryption, non-zero decryption.
int gost_cms_envelope_ctrl(EVP_PKEY* pkey, long larg, CMS_RecipientInfo* ri);
