#pragma once
// Keys on a token as OpenSSL keys whose private operations run on the token.

#include <openssl/evp.h>

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "Pkcs11Obj.h"

class PrivateKeyBase : private boost::noncopyable {
 public:
  enum Attribute { Derive = 0, Decrypt = 1 };

  // Seconds since 1970-01-01T00:00:00Z; an absent value is a date that is not set.
  struct KeyUsagePeriod {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
  };

  enum KeyInfo { KEY_INFO_ALGORITHM = 1, KEY_INFO_SPEC = 2, KEY_INFO_USAGE_PERIOD = 3 };

  virtual ~PrivateKeyBase() = default;
  virtual bool getAttributeBool(Attribute attribute) = 0;
  virtual KeyUsagePeriod getUsagePeriod() const = 0;
  virtual int getSize() = 0;
  virtual std::vector<unsigned char> getCorrespPubKeyVal() = 0;
  // Owned by the key; callers never free it.
  virtual EVP_PKEY* getEvpPkey() = 0;
};

class PrivateKey : public PrivateKeyBase, public Pkcs11Obj {
 public:
  // `id`: the object's CKA_ID, by which its other half is found.
  PrivateKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object,
             std::vector<unsigned char> id);
  // With the OpenSSL key already made for this pair; takes over one reference of `pkey`.
  PrivateKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object,
             std::vector<unsigned char> id, EVP_PKEY* pkey);
  ~PrivateKey() override;

  bool getAttributeBool(Attribute attribute) override;
  KeyUsagePeriod getUsagePeriod() const override;
  int getSize() override;
  std::vector<unsigned char> getCorrespPubKeyVal() override;
  EVP_PKEY* getEvpPkey() override;

  unsigned long getCorrespPubHandle() const;
  unsigned long getCorrespPrivHandle() const;
  bool isFingerprintProtected() const;
  std::uint64_t getConvolutionsId() const;

 private:
  std::vector<unsigned char> m_id;
  EVP_PKEY* m_pkey = nullptr;
};

// The engine's key over a token key pair, made through a wrapper of the object's session;
// `privateKey` 0 makes a public key only. The caller owns the result; failure throws.
EVP_PKEY* wrapTokenKey(const Pkcs11Obj& object, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey);

class PubKey : private boost::noncopyable {
 public:
  PubKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object);
  ~PubKey();
  EVP_PKEY* getEvpPkey();
  const Pkcs11Obj& pkcs11Obj() const { return m_object; }

 private:
  Pkcs11Obj m_object;
  EVP_PKEY* m_pkey = nullptr;
};
