/*
 * Forwards each store call to a CertificateSystemStoreImpl owned through a unique pointer. The
 * Impl here lists no certificate and finds none, so every lookup yields a null pointer.
 * SystemStoreType values are checked by fromInt, the only public way to make one.
 */
#include "CertificateSystemStore.h"

#include "CertificateSystemStoreImpl.h"
#include "Exception.h"

namespace CertificateStore {

X509UniquePtr makeX509UniquePtr(X509* x509) {
  return X509UniquePtr(x509, X509_free);
}

SystemStoreType SystemStoreType::fromInt(int value) {
  // The unsigned cast rejects negative values together with values above 2. For example, -1
  // becomes the largest unsigned value, so only 0, 1 and 2 pass.
  if (static_cast<unsigned>(value) > 2) BOOST_THROW_EXCEPTION(BadParamsException("Wrong system store type"));
  return SystemStoreType(value);
}

CertificateSystemStore::CertificateSystemStore(const SystemStoreType& type)
    : m_impl(new CertificateSystemStoreImpl(type)) {}

CertificateSystemStore::~CertificateSystemStore() = default;

std::vector<X509UniquePtr> CertificateSystemStore::enumerateCertificates() const {
  return m_impl->enumerateCertificates();
}

X509UniquePtr CertificateSystemStore::getCertificate(const std::vector<unsigned char>& fingerprint) const {
  return m_impl->getCertificate(fingerprint);
}

CertificateSystemStoreImpl::CertificateSystemStoreImpl(const SystemStoreType&) {}

std::vector<X509UniquePtr> CertificateSystemStoreImpl::enumerateCertificates() const {
  return {};
}

X509UniquePtr CertificateSystemStoreImpl::getCertificate(const std::vector<unsigned char>&) const {
  return makeX509UniquePtr(nullptr);
}

}  // namespace CertificateStore
