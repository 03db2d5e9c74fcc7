/*
 * Declares a PKCS#10 builder that owns an OpenSSL request, a subject name, an extension stack
 * given X509_EXTENSION_free, and a list of attributes, and a noncopyable base so that no two
 * objects hold these pointers.
 */
#pragma once
// PKCS#10 request builder; the PKI core adds the subject, extension, attribute,
// signing and encoding operations.

#include <openssl/x509.h>

#include <boost/core/noncopyable.hpp>

#include <memory>
#include <vector>

#include "Util.h"

class CryptoBase;

class Pkcs10RequestBase : private boost::noncopyable {
 public:
  enum Encoding { PEM = 0 };
  virtual ~Pkcs10RequestBase() = default;
};

class Pkcs10Request : public Pkcs10RequestBase {
 public:
  explicit Pkcs10Request(CryptoBase const* crypto);
  ~Pkcs10Request() override;

 private:
  // Deleter that lets std::unique_ptr release each attribute with X509_ATTRIBUTE_free when the
  // vector drops it.
  struct AttributeFree {
    void operator()(X509_ATTRIBUTE* attribute) const { X509_ATTRIBUTE_free(attribute); }
  };

  X509_REQ* m_request = nullptr;
  X509_NAME* m_subject = nullptr;
  Openssl::Stack<X509_EXTENSION> m_extensions;
  std::vector<std::unique_ptr<X509_ATTRIBUTE, AttributeFree>> m_attributes;
};
