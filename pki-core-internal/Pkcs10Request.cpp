/*
 * Allocates the subject name and the request that a builder owns, frees the subject again if the
 * request allocation fails, and frees both on destruction.
 */
#include "Pkcs10Request.h"

#include "Exception.h"

Pkcs10Request::Pkcs10Request(CryptoBase const*) : m_extensions(X509_EXTENSION_free) {
  m_subject = X509_NAME_new();
  if (!m_subject) BOOST_THROW_EXCEPTION(OpensslException());
  m_request = X509_REQ_new();
  if (!m_request) {
    X509_NAME_free(m_subject);
    BOOST_THROW_EXCEPTION(OpensslException());
  }
}

Pkcs10Request::~Pkcs10Request() {
  X509_NAME_free(m_subject);
  X509_REQ_free(m_request);
}
