#pragma once
// The host's picture of one present token: identity, the GOST certificates that have
// a public key beside them, one read-write session for the picture's life, the user
// login and the private keys wrapped through the engine.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "TokenInfo.h"
#include "openssl/Pointers.h"
#include "pkcs11/Pkcs11.h"

class TokenBase {
 public:
  virtual ~TokenBase() = default;
  virtual const std::string& serialNumber() const = 0;
  virtual const std::string& model() const = 0;
  virtual const std::string& manufacturerId() const = 0;
};

// A token certificate and the CKA_ID of its object.
class Cert {
 public:
  // Takes its own reference on the certificate.
  Cert(X509* certificate, std::vector<unsigned char> id);
  Cert(Cert&& other) noexcept;
  Cert& operator=(Cert&&) = delete;
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  ~Cert();

  X509* x509() const { return m_certificate; }
  const std::vector<unsigned char>& id() const { return m_id; }

 private:
  X509* m_certificate;
  std::vector<unsigned char> m_id;
};

struct TokenHelper {
  // The maker's slot preparation; returns the token unchanged.
  static std::shared_ptr<velkor::pkcs11::Token> prepareToken(velkor::pkcs11::Pkcs11* library,
                                                             std::shared_ptr<velkor::pkcs11::Token> token);
  // The certificate of the object's CKA_VALUE, owned by the caller.
  static X509* wrapCert(const velkor::pkcs11::Object& certificate);
  // An engine key whose private operations run on the token, owned by the caller.
  static EVP_PKEY* wrapKey(velkor::pkcs11::Pkcs11* library, const velkor::pkcs11::Session& session,
                           const velkor::pkcs11::Object& privateKey, const velkor::pkcs11::Object& publicKey);
};

struct ByteRangeHash {
  size_t operator()(const std::vector<unsigned char>& bytes) const;
};

template <class Helper>
class TokenTemplate : public TokenBase {
 public:
  TokenTemplate(velkor::pkcs11::Pkcs11* library, std::shared_ptr<velkor::pkcs11::Token> token);
  TokenTemplate(const TokenTemplate&) = delete;
  TokenTemplate& operator=(const TokenTemplate&) = delete;
  ~TokenTemplate() override;

  // Read at construction; they keep working after the token has been taken out.
  const std::string& serialNumber() const override { return m_serialNumber; }
  const std::string& model() const override { return m_model; }
  const std::string& manufacturerId() const override { return m_manufacturerId; }

  TokenInfo getTokenInfo() const;
  // Ordered by certificate, greatest first; fixed at construction, so pointers to the
  // elements stay valid while the object lives.
  const std::vector<Cert>& enumCerts() const { return m_certs; }
  void login(const std::string& pin);
  // The token's key for the certificate, owned by this object; null when the token has
  // no single private key for it (searched once per CKA_ID, visible only after login).
  EVP_PKEY* keyByCert(const Cert& certificate) const;

 private:
  using Id = std::vector<unsigned char>;

  void findCerts();

  velkor::pkcs11::Pkcs11* m_library;
  std::shared_ptr<velkor::pkcs11::Token> m_token;
  mutable velkor::pkcs11::Session m_session;
  std::vector<Cert> m_certs;
  mutable std::unordered_map<Id, velkor::pkcs11::Object, ByteRangeHash> m_publicKeys;
  mutable std::unordered_map<Id, Openssl::PkeyPtr, ByteRangeHash> m_keys;
  std::string m_serialNumber;
  std::string m_model;
  std::string m_manufacturerId;
};

extern template class TokenTemplate<TokenHelper>;
