#pragma once
// PKCS#10 request builder: a subject, a fixed set of extensions, custom extensions and
// attributes, signed with a token key through the engine and written as PEM.

#include <openssl/x509.h>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PrivateKey.h"
#include "Util.h"

class CryptoBase;

class Pkcs10RequestBase : private boost::noncopyable {
 public:
  enum Encoding { PEM = 0 };
  virtual ~Pkcs10RequestBase() = default;

  // Appends one entry as a relative distinguished name of its own.
  virtual void addSubjectEntry(const std::string& name, const std::string& value) = 0;
  virtual void addKeyUsage(const std::vector<std::string>& usages, bool critical) = 0;
  virtual void addExtKeyUsage(const std::vector<std::string>& usages, bool critical) = 0;
  virtual void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) = 0;
  virtual void addUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period) = 0;
  virtual void setSubjectSignTool(const std::string& tool, bool critical) = 0;
  // `value` is the DER of the extension's value, kept unchanged.
  virtual void addCustomExtension(const std::string& oid, bool critical,
                                  const std::vector<unsigned char>& value) = 0;
  // One attribute holding every DER value; an identifier OpenSSL does not know is
  // registered for the rest of the process.
  virtual void addCustomAttribute(const std::string& oid,
                                  const std::vector<std::vector<unsigned char>>& values) = 0;
  virtual void sign(const boost::shared_ptr<PrivateKey>& key, int digestNid) = 0;
  virtual std::string encode(Encoding encoding) = 0;
};

class Pkcs10Request : public Pkcs10RequestBase {
 public:
  explicit Pkcs10Request(CryptoBase const* crypto);
  ~Pkcs10Request() override;

  void addSubjectEntry(const std::string& name, const std::string& value) override;
  void addKeyUsage(const std::vector<std::string>& usages, bool critical) override;
  void addExtKeyUsage(const std::vector<std::string>& usages, bool critical) override;
  void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) override;
  void addUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period) override;
  void setSubjectSignTool(const std::string& tool, bool critical) override;
  void addCustomExtension(const std::string& oid, bool critical,
                          const std::vector<unsigned char>& value) override;
  void addCustomAttribute(const std::string& oid,
                          const std::vector<std::vector<unsigned char>>& values) override;
  void sign(const boost::shared_ptr<PrivateKey>& key, int digestNid) override;
  std::string encode(Encoding encoding) override;

 private:
  struct AttributeFree {
    void operator()(X509_ATTRIBUTE* attribute) const { X509_ATTRIBUTE_free(attribute); }
  };

  X509_REQ* m_request = nullptr;
  X509_NAME* m_subject = nullptr;
  Openssl::Stack<X509_EXTENSION> m_extensions;
  std::vector<std::unique_ptr<X509_ATTRIBUTE, AttributeFree>> m_attributes;

  // Subject attributes whose length bound is raised above OpenSSL's own.
  static const std::map<int, long> m_specialObjectLengthsMap;
};
