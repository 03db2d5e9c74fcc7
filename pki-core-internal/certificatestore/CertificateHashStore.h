#pragma once
// A system store addressed by certificate handles.

#include <string>
#include <vector>

#include "CertificateSystemStore.h"

namespace CertificateStore {

class CertificateHashStore {
 public:
  explicit CertificateHashStore(const SystemStoreType& type);
  std::vector<std::string> enumerateCertificates() const;
  // PEM of the certificate with that handle; none throws CertificateNotFoundException.
  std::string getCertificate(const std::string& handle) const;

 private:
  CertificateSystemStore m_store;
};

}  // namespace CertificateStore
