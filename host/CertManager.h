#pragma once
// The trusted-certificate store: the built-in roots and the local roots in one
// X509_STORE, and the further (intermediate) certificates installed locally.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "openssl/Pointers.h"

using Openssl::X509Ptr;
using Openssl::X509StorePtr;
using CertList = std::vector<X509Ptr>;

struct BuiltinRootCert {
  const char* pem;
  std::size_t length;
};
extern const BuiltinRootCert gBuiltinRootCerts[6];

inline constexpr const char* kTrustedRootDir = "/var/opt/osmiraco/certs/root/";
inline constexpr const char* kTrustedCaDir = "/var/opt/osmiraco/certs/ca/";

// The further certificates, replaced on one thread while handshakes read them on
// another: readers take a snapshot that stays whole while they hold it.
class SharedCertList {
 public:
  std::shared_ptr<const CertList> load() const;
  void store(CertList certificates);

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<const CertList> m_certs = std::make_shared<const CertList>();
};

struct CertManagerHelper {
  // A new store with the local roots that are GOST self-signed CAs and the built-ins.
  static X509StorePtr readTrustedCerts();
};

template <class Helper>
class CertManagerTemplate {
 public:
  CertManagerTemplate();
  CertManagerTemplate(const CertManagerTemplate&) = delete;
  CertManagerTemplate& operator=(const CertManagerTemplate&) = delete;

  // Re-reads both; a failed read keeps what it would have replaced. Never throws.
  void updateCerts();

  // Replaced and read on the API thread only; client contexts keep their own reference.
  X509StorePtr m_trustedStore;
  SharedCertList m_caCerts;
};

extern template class CertManagerTemplate<CertManagerHelper>;
