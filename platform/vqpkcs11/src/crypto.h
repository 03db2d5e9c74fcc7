// RSA, EC, MD5 and SHA for the software token, on OpenSSL's default provider in a
// library context of the module's own, so that an engine made default by the host
// process never takes these operations over.
#pragma once

#include <memory>

#include <openssl/evp.h>

#include "model.h"

namespace vqp11 {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Mechanism parameters that the RSA mechanisms use, copied out of the caller's record.
struct RsaParams {
  CK_MECHANISM_TYPE hashAlg = CKM_SHA_1;
  CK_ULONG mgf = CKG_MGF1_SHA1;
  CK_ULONG saltLen = 0;
  Bytes label;
};

namespace ossl {

// MD5/SHA digest of a mechanism (CKM_MD5, CKM_SHA_1 ... or a hash-and-sign mechanism);
// null for any other mechanism.
const EVP_MD* mdOf(CK_MECHANISM_TYPE mech);
const EVP_MD* mdOfMgf(CK_ULONG mgf);

CK_RV generateRsa(CK_ULONG bits, const Bytes& publicExponent, Object& pub, Object& priv);
// CKR_CURVE_NOT_SUPPORTED for a curve outside the supported named curves.
CK_RV generateEc(const Bytes& ecParams, Object& pub, Object& priv);

// Builds an OpenSSL key from a key object; null when the object lacks its values.
PkeyPtr loadKey(const Object& o);
// The curve's OpenSSL group name for DER-encoded EC parameters; empty when unsupported.
std::string curveName(const Bytes& ecParams);

// Signature of already prepared input: for RSA_PKCS/X_509 the data, for PSS and
// ECDSA the hash; `md` set makes RSA_PKCS wrap the hash in a DigestInfo.
CK_RV sign(EVP_PKEY* key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
           Bytes& out);
CK_RV verify(EVP_PKEY* key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
             const Bytes& sig);
size_t signatureLength(EVP_PKEY* key, CK_MECHANISM_TYPE rawMech);

CK_RV encrypt(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out);
CK_RV decrypt(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out);

// ECDH with an uncompressed peer point (raw or DER OCTET STRING); x coordinate out.
CK_RV ecdh(EVP_PKEY* own, const Bytes& peer, Bytes& secret);

CK_RV random(uint8_t* out, size_t len);

}  // namespace ossl
}  // namespace vqp11
