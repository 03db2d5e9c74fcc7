#pragma once
// X.509 certificates of the plug-in, from token objects here; the PKI core adds the
// text form and the readers of names, validity and extensions.

#include <openssl/x509.h>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

#include "Pkcs11Obj.h"

class CertificateBase : private boost::noncopyable {
 public:
  virtual ~CertificateBase() = default;
  // Owned by the certificate; callers borrow it.
  virtual X509* x509() const = 0;
  // Borrowed from the certificate.
  virtual EVP_PKEY* publicKey() const = 0;
  virtual unsigned long category() const = 0;
  virtual std::string handle() const = 0;
  virtual void setId(const std::vector<unsigned char>& id) = 0;
};

class Certificate : public CertificateBase, public Pkcs11Obj {
 public:
  // A complete token object (function list, session and object) gives its CKA_ID as id.
  Certificate(const X509& x509, unsigned long category, Pkcs11Obj object);

  // The ":"-joined lower-case hexadecimal SHA-1 of the DER certificate.
  static std::string makeHandle(const X509& x509);

  X509* x509() const override { return m_x509.get(); }
  EVP_PKEY* publicKey() const override;
  unsigned long category() const override { return m_category; }
  std::string handle() const override { return m_handle; }
  void setId(const std::vector<unsigned char>& id) override { m_id = id; }

 private:
  boost::shared_ptr<X509> m_x509;
  unsigned long m_category;
  std::vector<unsigned char> m_id;
  std::string m_handle;
};
