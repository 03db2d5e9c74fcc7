#pragma once
// X.509 certificates of the plug-in: from a page's text or from a token object, with
// the handle that names them and the readers of names, validity and extensions.

#include <openssl/x509.h>

#include <boost/core/noncopyable.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Pkcs11Obj.h"

class CertificateBase : private boost::noncopyable {
 public:
  enum CertificateInfo { CERT_INFO_SERIAL_NUMBER = 0 };
  // (attribute long name, value) per name entry, in encoded order.
  using NameEntries = std::vector<std::pair<std::string, std::string>>;

  virtual ~CertificateBase() = default;
  // Owned by the certificate; callers borrow it.
  virtual X509* x509() const = 0;
  // A new copy; the caller frees it.
  virtual X509* x509_dup() = 0;
  // Borrowed from the certificate.
  virtual EVP_PKEY* publicKey() const = 0;
  virtual unsigned long category() const = 0;
  virtual std::string handle() const = 0;
  virtual void setId(const std::vector<unsigned char>& id) = 0;
  virtual std::string text() const = 0;
  virtual std::string toPem() const = 0;
  virtual NameEntries subject() const = 0;
  virtual NameEntries issuer() const = 0;
  virtual std::string serialNumber(bool hex, const std::string& separator) const = 0;
  virtual boost::posix_time::ptime validNotBefore() const = 0;
  virtual boost::posix_time::ptime validNotAfter() const = 0;
  virtual std::uint32_t keyUsage() const = 0;
  virtual std::vector<std::string> extKeyUsage() const = 0;
  virtual std::vector<std::string> policies() const = 0;
  virtual std::string subjectSignTool() const = 0;
};

class Certificate : public CertificateBase, public Pkcs11Obj {
 public:
  // PEM (the last block counts) or bare Base64 of the DER; whitespace anywhere.
  Certificate(std::string text, unsigned long category);
  // A complete token object (function list, session and object) gives its CKA_ID as id.
  Certificate(const X509& x509, unsigned long category, Pkcs11Obj object);
  // A token object whose DER and CKA_ID the caller has read: takes `x509` over.
  Certificate(X509* x509, unsigned long category, Pkcs11Obj object, std::vector<unsigned char> id);

  // The ":"-joined lower-case hexadecimal SHA-1 of the DER certificate.
  static std::string makeHandle(const X509& x509);
  // The 20 digest bytes of a handle; anything else throws BadParamsException.
  static std::array<unsigned char, 20> parseHandle(const std::string& handle);

  X509* x509() const override { return m_x509.get(); }
  X509* x509_dup() override;
  EVP_PKEY* publicKey() const override;
  unsigned long category() const override { return m_category; }
  std::string handle() const override { return m_handle; }
  void setId(const std::vector<unsigned char>& id) override { m_id = id; }
  // The CKA_ID given or read when the certificate was made; empty: none.
  const std::vector<unsigned char>& id() const { return m_id; }
  std::string text() const override;
  std::string toPem() const override;
  NameEntries subject() const override;
  NameEntries issuer() const override;
  std::string serialNumber(bool hex, const std::string& separator) const override;
  boost::posix_time::ptime validNotBefore() const override;
  boost::posix_time::ptime validNotAfter() const override;
  std::uint32_t keyUsage() const override;
  std::vector<std::string> extKeyUsage() const override;
  std::vector<std::string> policies() const override;
  std::string subjectSignTool() const override;

 private:
  void adopt(X509* x509);

  boost::shared_ptr<X509> m_x509;
  unsigned long m_category;
  std::vector<unsigned char> m_id;
  std::string m_handle;
};
