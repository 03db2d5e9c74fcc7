// RSA, EC, MD5 and SHA for the software token. A hardware token does this work on its
// chip; here OpenSSL's low-level routines do it, on keys that carry OpenSSL's built-in
// methods and no engine. The host and the plug-in make the engine default in their
// process (for RSA, EC, their key and ASN.1 methods, digests): EVP keys and digest
// contexts would be handed to it, or refused outright when made by a provider.
#pragma once

#include <memory>

#include <openssl/md5.h>
#include <openssl/sha.h>
#include <openssl/types.h>

#include "model.h"

namespace vqp11 {

// Mechanism parameters that the RSA mechanisms use, copied out of the caller's record.
struct RsaParams {
  CK_MECHANISM_TYPE hashAlg = CKM_SHA_1;
  CK_ULONG mgf = CKG_MGF1_SHA1;
  CK_ULONG saltLen = 0;
  Bytes label;
};

namespace ossl {

struct RsaDeleter {
  void operator()(RSA* p) const;
};
struct EcKeyDeleter {
  void operator()(EC_KEY* p) const;
};

// The OpenSSL form of an RSA or EC key object: one of the two is set.
struct Key {
  std::unique_ptr<RSA, RsaDeleter> rsa;
  std::unique_ptr<EC_KEY, EcKeyDeleter> ec;
  explicit operator bool() const { return rsa || ec; }
};

// A running MD5 or SHA digest.
class Hash {
 public:
  // Null for a mechanism that names none (hash-and-sign mechanisms name theirs).
  static std::unique_ptr<Hash> start(CK_MECHANISM_TYPE mech);
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void update(const uint8_t* data, size_t len);
  size_t size() const { return size_; }
  Bytes finish();

 private:
  Hash() = default;
  int kind_ = 0;
  size_t size_ = 0;
  union {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
  } c_;
};

// MD5/SHA digest of a mechanism (CKM_MD5, CKM_SHA_1 ... or a hash-and-sign mechanism),
// for its size, DigestInfo and the PSS and OAEP encodings; null for any other mechanism.
const EVP_MD* mdOf(CK_MECHANISM_TYPE mech);
const EVP_MD* mdOfMgf(CK_ULONG mgf);

CK_RV generateRsa(CK_ULONG bits, const Bytes& publicExponent, Object& pub, Object& priv);
// CKR_CURVE_NOT_SUPPORTED for a curve outside the supported named curves.
CK_RV generateEc(const Bytes& ecParams, Object& pub, Object& priv);

// Builds an OpenSSL key from a key object; empty when the object lacks its values.
Key loadKey(const Object& o);

// Signature of already prepared input: for RSA_PKCS/X_509 the data, for PSS and
// ECDSA the hash; `md` set makes RSA_PKCS wrap the hash in a DigestInfo.
CK_RV sign(const Key& key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
           Bytes& out);
CK_RV verify(const Key& key, CK_MECHANISM_TYPE rawMech, const RsaParams& p, const EVP_MD* md, const Bytes& in,
             const Bytes& sig);
size_t signatureLength(const Key& key, CK_MECHANISM_TYPE rawMech);

CK_RV encrypt(const Key& key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out);
CK_RV decrypt(const Key& key, CK_MECHANISM_TYPE mech, const RsaParams& p, const Bytes& in, Bytes& out);

// ECDH with an uncompressed peer point (raw or DER OCTET STRING); x coordinate out.
CK_RV ecdh(const Key& own, const Bytes& peer, Bytes& secret);

CK_RV random(uint8_t* out, size_t len);

}  // namespace ossl
}  // namespace vqp11
