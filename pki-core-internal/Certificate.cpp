#include "Certificate.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "Exception.h"
#include "Hex.h"

Certificate::Certificate(const X509& x509, unsigned long category, Pkcs11Obj object)
    : Pkcs11Obj(object), m_category(category) {
  if (category > 3) BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
  X509* copy = X509_dup(const_cast<X509*>(&x509));
  if (!copy) BOOST_THROW_EXCEPTION(OpensslException());
  m_x509.reset(copy, X509_free);
  // Decodes and caches the extensions now; the answer itself is not needed.
  X509_check_ca(copy);
  m_handle = makeHandle(*copy);
  if (m_functions && m_session && m_object) setId(getId());
}

std::string Certificate::makeHandle(const X509& x509) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(&x509, EVP_sha1(), digest, &length) != 1) BOOST_THROW_EXCEPTION(OpensslException());
  return toHex(digest, digest + length);
}

EVP_PKEY* Certificate::publicKey() const {
  EVP_PKEY* key = X509_get0_pubkey(m_x509.get());
  if (!key) BOOST_THROW_EXCEPTION(OpensslException());
  return key;
}
