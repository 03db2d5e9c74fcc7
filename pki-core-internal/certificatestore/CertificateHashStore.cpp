/*
 * Gives a system certificate store a handle interface. Listing turns each stored certificate into
 * a handle. A lookup turns a handle back into fingerprint bytes, asks the wrapped
 * CertificateSystemStore for that certificate and returns it as PEM text.
 */
#include "CertificateHashStore.h"

#include <openssl/pem.h>

#include <memory>

#include "Certificate.h"
#include "Exception.h"

namespace CertificateStore {

CertificateHashStore::CertificateHashStore(const SystemStoreType& type) : m_store(type) {}

std::vector<std::string> CertificateHashStore::enumerateCertificates() const {
  std::vector<std::string> handles;
  for (const X509UniquePtr& certificate : m_store.enumerateCertificates())
    handles.push_back(Certificate::makeHandle(*certificate));
  return handles;
}

std::string CertificateHashStore::getCertificate(const std::string& handle) const {
  const auto digest = Certificate::parseHandle(handle);
  const X509UniquePtr certificate =
      m_store.getCertificate(std::vector<unsigned char>(digest.begin(), digest.end()));
  if (!certificate) BOOST_THROW_EXCEPTION(CertificateNotFoundException());
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1)
    BOOST_THROW_EXCEPTION(OpensslException());
  // The PEM text lives in the memory BIO's buffer, so it is copied into the returned string before
  // the BIO is freed at scope end. An empty buffer counts as an OpenSSL failure.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) BOOST_THROW_EXCEPTION(OpensslException());
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace CertificateStore
