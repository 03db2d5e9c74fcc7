/*
 * Builds TLS client contexts from a token key and certificate, and keeps one for each host and
 * port in a map behind a shared mutex. `set` builds the whole context before it takes the
 * exclusive lock, so a failure leaves the earlier entry in place. `get` returns an extra reference
 * taken under the shared lock. Verification chains two callbacks: certVerify adds the manager's CA
 * certificates as untrusted candidates, and `verify` checks the leaf against the SNI name. Each
 * context holds a raw pointer to the CertManager for certVerify.
 */
#include "SslCtxKeeper.h"

#include <arpa/inet.h>


#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <boost/thread/locks.hpp>

#include "openssl/Exception.h"

namespace {

// These identify OpenSSL's key and certificate mismatch error, which set reports as its own
// exception.
constexpr int kSslLib = ERR_LIB_SSL;
constexpr int kKeyMismatchReason = SSL_R_PRIVATE_KEY_MISMATCH;

// OpenSSL's chain verification with the further certificates as extra untrusted
// candidates. The candidates go on a copy of the untrusted stack: the original is the
// session's peer chain, which must not grow.
template <class CertManager>
int certVerify(X509_STORE_CTX* context, void* argument) {
  auto* manager = static_cast<CertManager*>(argument);
  // The snapshot pointer keeps this CA list alive for the whole verification, even if the manager
  // swaps in another.
  const std::shared_ptr<const CertList> extra = manager->m_caCerts.load();
  STACK_OF(X509)* peerChain = X509_STORE_CTX_get0_untrusted(context);
  // The copy holds its own reference to each certificate, so the final pop_free balances it.
  STACK_OF(X509)* candidates = peerChain ? X509_chain_up_ref(peerChain) : sk_X509_new_null();
  if (!candidates) return 0;
  for (const auto& certificate : *extra) {
    if (X509_up_ref(certificate.get()) != 1) {
      sk_X509_pop_free(candidates, X509_free);
      return 0;
    }
    // A failed push drops the reference just taken, which the stack never received.
    if (sk_X509_push(candidates, certificate.get()) <= 0) {
      X509_free(certificate.get());
      sk_X509_pop_free(candidates, X509_free);
      return 0;
    }
  }
  X509_STORE_CTX_set0_untrusted(context, candidates);
  const int result = X509_verify_cert(context);
  // The peer chain is put back before the candidates are freed, so the store context never points
  // at a freed stack.
  X509_STORE_CTX_set0_untrusted(context, peerChain);
  sk_X509_pop_free(candidates, X509_free);
  return result;
}

bool isIpLiteral(const char* name) {
  // The buffer is sized for IPv6 and so also fits an IPv4 address.
  unsigned char address[sizeof(in6_addr)];
  std::string host(name);
  // An IPv6 literal may carry a scope suffix.
  const size_t scope = host.find('%');
  // For example, "fe80::1%eth0" is checked as "fe80::1"; without a '%', find returns npos and the
  // whole name is used.
  if (inet_pton(AF_INET6, host.substr(0, scope).c_str(), address) == 1) return true;
  return inet_pton(AF_INET, name, address) == 1;
}

// The server's own certificate must name the SNI host; issuers keep OpenSSL's verdict.
int verify(int preverifyOk, X509_STORE_CTX* context) {
  if (!preverifyOk) return 0;
  // Only depth 0, the server's own certificate, gets the name check.
  if (X509_STORE_CTX_get_error_depth(context) > 0) return preverifyOk;
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  const int index = SSL_get_ex_data_X509_STORE_CTX_idx();
  if (!certificate || index < 0) return 0;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, index));
  if (!ssl) return 0;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A connection without SNI has no name to match, so the leaf is refused.
  if (!name) return 0;
  // Literal addresses are matched against the certificate's IP entries and names against its DNS
  // names; only an exact verdict of 1 accepts.
  if (isIpLiteral(name)) return X509_check_ip_asc(certificate, name, 0) == 1;
  return X509_check_host(certificate, name, 0, 0, nullptr) == 1;
}

}  // namespace

template <class CertManager>
void SslCtxKeeperTemplate<CertManager>::set(std::string_view host, unsigned short port, EVP_PKEY* key,
                                            X509* certificate) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) VQ_THROW_OPENSSL();
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_cert_verify_callback(ctx, certVerify<CertManager>, m_certManager);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) VQ_THROW_OPENSSL();
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) VQ_THROW_OPENSSL();
  if (SSL_CTX_set_cipher_list(ctx, kClientCipherList) == 0) VQ_THROW_OPENSSL();
  // The context takes its own reference to the manager's trusted store, so both share it.
  SSL_CTX_set1_cert_store(ctx, m_certManager->m_trustedStore.get());
  if (SSL_CTX_use_cert_and_key(ctx, certificate, key, nullptr, 0) != 1) {
    OpensslException error = OpensslException::generate(__FILE__, __LINE__);
    if (error.lib() == kSslLib && error.reason() == kKeyMismatchReason)
      throw KeyCertMismatch(__FILE__, __LINE__);
    throw error;
  }
  for (const auto& further : *m_certManager->m_caCerts.load())
    if (SSL_CTX_add1_chain_cert(ctx, further.get()) == 0) VQ_THROW_OPENSSL();
  constexpr int kChainFlags = SSL_BUILD_CHAIN_FLAG_UNTRUSTED | SSL_BUILD_CHAIN_FLAG_NO_ROOT |
                              SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR;
  // The chain is built from the added certificates, leaving out the root, and chain errors are
  // ignored and cleared rather than failing set.
  if (SSL_CTX_build_cert_chain(ctx, kChainFlags) == 0) VQ_THROW_OPENSSL();

  boost::unique_lock<boost::shared_mutex> lock(m_mutex);
  // Replacing an entry drops only the map's reference; contexts already returned by get keep
  // theirs.
  m_contexts[Target(std::string(host), port)] = std::move(context);
}

template <class CertManager>
void SslCtxKeeperTemplate<CertManager>::remove(std::string_view host, unsigned short port) {
  boost::unique_lock<boost::shared_mutex> lock(m_mutex);
  m_contexts.erase(Target(std::string(host), port));
}

template <class CertManager>
SslCtxPtr SslCtxKeeperTemplate<CertManager>::get(std::string_view host, unsigned short port) {
  boost::shared_lock<boost::shared_mutex> lock(m_mutex);
  const auto found = m_contexts.find(Target(std::string(host), port));
  if (found == m_contexts.end()) return nullptr;
  // The reference is taken under the shared lock, so a concurrent remove cannot free the context
  // between the lookup and the up_ref.
  if (SSL_CTX_up_ref(found->second.get()) != 1) VQ_THROW_OPENSSL();
  return SslCtxPtr(found->second.get());
}

template class SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>>;
