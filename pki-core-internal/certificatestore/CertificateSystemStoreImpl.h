#pragma once
// The platform side of a system store. This platform offers no store to read: it
// lists nothing and finds nothing.

#include <vector>

#include "CertificateSystemStore.h"

namespace CertificateStore {

class CertificateSystemStoreImpl {
 public:
  explicit CertificateSystemStoreImpl(const SystemStoreType& type);
  std::vector<X509UniquePtr> enumerateCertificates() const;
  X509UniquePtr getCertificate(const std::vector<unsigned char>& fingerprint) const;
};

}  // namespace CertificateStore
