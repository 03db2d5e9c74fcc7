#pragma once
// The operating system's certificate stores, as far as the plug-in offers them.

#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace CertificateStore {

using X509UniquePtr = std::unique_ptr<X509, void (*)(X509*)>;

// Takes ownership of `x509` (null allowed).
X509UniquePtr makeX509UniquePtr(X509* x509);

// Selects a system store: 0, 1 or 2.
class SystemStoreType {
 public:
  static SystemStoreType fromInt(int value);
  int value() const { return m_value; }

 private:
  explicit SystemStoreType(int value) : m_value(value) {}
  int m_value;
};

class CertificateSystemStoreImpl;

class CertificateSystemStore {
 public:
  explicit CertificateSystemStore(const SystemStoreType& type);
  ~CertificateSystemStore();
  CertificateSystemStore(const CertificateSystemStore&) = delete;
  CertificateSystemStore& operator=(const CertificateSystemStore&) = delete;

  std::vector<X509UniquePtr> enumerateCertificates() const;
  // The certificate with that SHA-1 fingerprint, or null.
  X509UniquePtr getCertificate(const std::vector<unsigned char>& fingerprint) const;

 private:
  std::unique_ptr<CertificateSystemStoreImpl> m_impl;
};

}  // namespace CertificateStore
