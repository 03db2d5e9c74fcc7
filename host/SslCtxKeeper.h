#pragma once
// TLS 1.2 client contexts with a token credential, one per target host and port, for
// the local proxy; the API service registers and drops the credentials.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>
#include <boost/functional/hash.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>

#include "CertManager.h"

using Openssl::SslCtxPtr;

class CredentialKeeper {
 public:
  virtual ~CredentialKeeper() = default;
  // Builds the target's context; throws KeyCertMismatch or OpensslException and then
  // leaves the earlier context in place. The context takes its own references.
  virtual void set(std::string_view host, unsigned short port, EVP_PKEY* key, X509* certificate) = 0;
  virtual void remove(std::string_view host, unsigned short port) = 0;
};

class SslKeeperInterface {
 public:
  // The target's context with a reference for the caller; empty when none is set.
  virtual SslCtxPtr get(std::string_view host, unsigned short port) = 0;
  virtual ~SslKeeperInterface() = default;
};

inline constexpr const char* kClientCipherList = "LEGACY-GOST2012-GOST8912-GOST8912:GOST2001-GOST89-GOST89";

template <class CertManager>
class SslCtxKeeperTemplate : public CredentialKeeper, public SslKeeperInterface {
 public:
  explicit SslCtxKeeperTemplate(CertManager* certManager) : m_certManager(certManager) {}

  void set(std::string_view host, unsigned short port, EVP_PKEY* key, X509* certificate) override;
  void remove(std::string_view host, unsigned short port) override;
  SslCtxPtr get(std::string_view host, unsigned short port) override;

 private:
  using Target = std::pair<std::string, std::uint16_t>;

  CertManager* m_certManager;
  boost::shared_mutex m_mutex;
  boost::unordered_map<Target, SslCtxPtr, boost::hash<Target>> m_contexts;
};

extern template class SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>>;
