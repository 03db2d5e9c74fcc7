#pragma once
// The trusted-certificate store: the built-in roots and the local roots in one
// X509_STORE, and the further (intermediate) certificates installed locally.

#include <cstddef>
#include <functional>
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

// Certificates of the regular files in `directory` (not recursing), PEM or DER, in
// directory order. A file is read only when it belongs to root and is not writable by
// group or other; every file skipped for a problem is logged.
CertList getLocalStoredCerts(const std::string& directory);

// Removes, in place, each certificate for which `keep` is false or throws; the
// exception goes to `onError`.
void filter(CertList& certificates, const std::function<bool(X509*)>& keep,
            const std::function<void(const std::exception&)>& onError);

void addBuiltinRootCerts(X509_STORE* store);

template <class Helper>
class CertManagerTemplate {
 public:
  CertManagerTemplate();
  CertManagerTemplate(const CertManagerTemplate&) = delete;
  CertManagerTemplate& operator=(const CertManagerTemplate&) = delete;

  // Re-reads both; a failed read keeps what it would have replaced. Never throws.
  void updateCerts();

  X509StorePtr m_trustedStore;
  SharedCertList m_caCerts;
};

extern template class CertManagerTemplate<CertManagerHelper>;
