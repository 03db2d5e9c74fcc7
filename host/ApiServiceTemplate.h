/*
 * Implements the extension's Thrift ApiService over a token manager, a certificate manager and a
 * credential keeper. One mutex guards three maps: tokens by GUID with the GUIDs of their
 * certificates, certificates by GUID with their token's GUID, and for each token the host and port
 * pairs registered through connect. The constructor indexes the tokens already present.
 * handleTokenEvent re-indexes a token on connection and, for any other state, drops its
 * certificates, its keeper credentials and its entry. Failures reach the caller as api error
 * codes, mapped by serving or by login's own catch chain.
 */
#pragma once
// The extension's API: token watch, proxy and host information, tokens and
// certificates by GUID, login, and TLS client credentials for the local proxy.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/x509_vfy.h>

#include "ApiService.h"
#include "CertManager.h"
#include "Guid.h"
#include "Log.h"
#include "SslCtxKeeper.h"
#include "Token.h"
#include "TokenManager.h"
#include "Version.h"
#include "openssl/Exception.h"
#include "openssl/Helpers.h"
#include "pkcs11/Exceptions.h"

struct ApiServiceHelper {};

template <class Helper>
class ApiServiceTemplate : public api::ApiServiceIf {
 public:
  using Token = TokenTemplate<TokenHelper>;
  using TokenManager = TokenManagerTemplate<TokenManagerHelper>;
  using CertManager = CertManagerTemplate<CertManagerHelper>;
  using Json = nlohmann::json;

  // cert is the address of an element reached through the token's enumCerts(); the token's
  // shared_ptr is held in m_tokens, and the two entries are erased together.
  struct CertData {
    const Cert* cert;
    std::string tokenGuid;
  };
  // certGuids lists the keys this token put into m_certs, so its certificates can be erased
  // without scanning that map.
  struct TokenData {
    std::shared_ptr<Token> token;
    std::vector<std::string> certGuids;
  };

  ApiServiceTemplate(TokenManager* tokenManager, CertManager* certManager, CredentialKeeper* keeper,
                     std::uint16_t proxyPort, std::string proxyAuth)
      : m_tokenManager(tokenManager),
        m_certManager(certManager),
        m_keeper(keeper),
        m_proxyPort(proxyPort),
        m_proxyAuth(std::move(proxyAuth)) {
    for (const auto& token : m_tokenManager->tokens()) index(token, api::tokenGuid(*token));
  }

  void startEventLoop() override {
    // A second call throws a general error and leaves the token manager untouched.
    if (m_started) api::throwException(api::ErrorCode::general, "Event loop has been already started");
    m_tokenManager->start();
    m_started = true;
  }

  void proxyInfo(api::ProxyInfo& info) override {
    info.port = m_proxyPort;
    info.auth = m_proxyAuth;
  }

  void nativeInfo(api::NativeInfo& info) override {
    info.platform = "osx-x86_64+arm64";
    info.version = kVersion;
  }

  void queryCerts(std::vector<api::Cert>& certs, const std::string& certFilter) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    serving([&] { listCerts(certs, certFilter); });
  }

  void queryTokens(std::vector<api::Token>& tokens) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the GUID of each returned token is filled in.
    for (const auto& entry : m_tokens) {
      api::Token token;
      token.guid = entry.first;
      tokens.push_back(std::move(token));
    }
  }

  void login(const std::string& tokenGuid, const std::string& pin) override {
    // An empty PIN is refused before any lookup and without taking the lock.
    if (pin.empty()) api::throwException(api::ErrorCode::wrongPin);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_tokens.find(tokenGuid);
    if (found == m_tokens.end()) api::throwException(api::ErrorCode::wrongArguments, kAbsent);
    // PKCS#11 PIN errors map to blockedPin and wrongPin, an api::Exception passes through, and
    // anything else becomes a logged general error.
    try {
      found->second.token->login(pin);
    } catch (const velkor::pkcs11::PinLockedException& e) {
      api::throwException(api::ErrorCode::blockedPin, e.what());
    } catch (const velkor::pkcs11::PinIncorrectException& e) {
      api::throwException(api::ErrorCode::wrongPin, e.what());
    } catch (const api::Exception&) {
      throw;
    } catch (const std::exception& e) {
      failGeneral(e);
    }
  }

  void connect(const std::string& host, std::int32_t port, const std::string& certGuid) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    serving([&] { registerCredential(host, port, certGuid); });
  }

  // The token signal's handler; never throws.
  void handleTokenEvent(const std::shared_ptr<Token>& token, TokenState state) {
    try {
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string guid = api::tokenGuid(*token);
      if (state == TokenState::connected) {
        // index never overwrites, so the old entry and its certificates are removed first; a
        // reconnected token is then listed afresh.
        unindex(guid);
        index(token, guid);
        return;
      }
      const auto known = m_tokens.find(guid);
      if (known != m_tokens.end())
        for (const auto& certGuid : known->second.certGuids) m_certs.erase(certGuid);
      const auto targets = m_targets.find(guid);
      if (targets != m_targets.end()) {
        // The registrations are moved out and their map entry erased before the keeper is called,
        // which then removes the credential for each recorded host and port.
        const auto registered = std::move(targets->second);
        m_targets.erase(targets);
        for (const auto& [host, port] : registered) m_keeper->remove(host, port);
      }
      m_tokens.erase(guid);
    } catch (const std::exception& e) {
      VQ_LOG(error) << e.what();
    }
  }

 private:
  // Also reported for an unknown certificate GUID in registerCredential.
  static constexpr const char* kAbsent = "Token with such guid is absent";

  // Not for a token GUID already indexed: insertions never overwrite.
  void index(const std::shared_ptr<Token>& token, const std::string& guid) {
    TokenData data{token, {}};
    for (const Cert& cert : token->enumCerts()) {
      // The certificate GUID is derived from the certificate together with its token's GUID.
      std::string certGuid = api::certGuid(cert.x509(), guid);
      data.certGuids.push_back(certGuid);
      // If two certificates yield the same GUID, emplace keeps the first one, though both keys are
      // listed in certGuids.
      m_certs.emplace(std::move(certGuid), CertData{&cert, guid});
    }
    m_tokens.emplace(guid, std::move(data));
  }

  void unindex(const std::string& guid) {
    const auto known = m_tokens.find(guid);
    if (known == m_tokens.end()) return;
    for (const auto& certGuid : known->second.certGuids) m_certs.erase(certGuid);
    m_tokens.erase(known);
  }

  [[noreturn]] static void failGeneral(const std::exception& e) {
    VQ_LOG(error) << e.what();
    api::throwException(api::ErrorCode::general, e.what());
  }

  // api::Exception passes through; any other standard exception is logged and
  // reported as general.
  template <class F>
  static void serving(F&& body) {
    try {
      body();
    } catch (const api::Exception&) {
      throw;
    } catch (const KeyCertMismatch& e) {
      api::throwException(api::ErrorCode::keyMismatch, e.what());
    } catch (const std::exception& e) {
      failGeneral(e);
    }
  }

  // Each item of a filter member: an array's elements, an object's values, nothing
  // for null, any other value itself.
  template <class F>
  static void forEachItem(const Json& value, F&& f) {
    if (value.is_array() || value.is_object()) {
      for (const auto& item : value) f(item);
    } else if (!value.is_null()) {
      f(value);
    }
  }

  static std::int32_t tagValue(const Json& item) {
    if (item.is_number_float()) {
      const double v = item.get<double>();
      // Cut toward zero; a value beyond 32 bits can't name a tag.
      return v > -2147483649.0 && v < 2147483648.0 ? static_cast<std::int32_t>(v) : -1;
    }
    if (item.is_number()) return static_cast<std::int32_t>(item.get<std::int64_t>());
    return item.get<std::int32_t>();  // true 1, false 0; other types throw
  }

  void listCerts(std::vector<api::Cert>& certs, const std::string& certFilter) {
    Json query;
    // Malformed JSON is reported as wrongArguments, not as a general error.
    try {
      query = Json::parse(certFilter);
    } catch (const Json::parse_error& e) {
      api::throwException(api::ErrorCode::wrongArguments, e.what());
    }
    // A valid document that is not an object or has no tags member yields an empty list, so both
    // the user and the trusted lists must be asked for.
    if (!query.is_object() || !query.contains("tags")) return;
    std::set<std::int32_t> tags;
    // Duplicate tags collapse in the set; an item that is neither a number nor a boolean makes get
    // throw, and serving reports that as general.
    forEachItem(query["tags"], [&](const Json& item) { tags.insert(tagValue(item)); });
    std::set<std::string> tokenGuids;
    // An absent or empty tokenGuids means every token; a non-string item throws as a bad tag does.
    if (query.contains("tokenGuids"))
      forEachItem(query["tokenGuids"], [&](const Json& item) { tokenGuids.insert(item.get<std::string>()); });

    if (tags.count(api::CertTag::user)) {
      for (const auto& [guid, data] : m_certs) {
        if (!tokenGuids.empty() && !tokenGuids.count(data.tokenGuid)) continue;
        api::Cert cert;
        cert.guid = guid;
        cert.body = der(data.cert->x509());
        cert.tags = {api::CertTag::user};
        cert.__set_tokenGuid(data.tokenGuid);
        certs.push_back(std::move(cert));
      }
    }
    if (tags.count(api::CertTag::trusted)) {
      // Trusted certificates come from the certificate manager's store and carry no token GUID.
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(trustedStore());
      if (!objects) VQ_THROW_OPENSSL();
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* x509 = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // Store entries that are not certificates, such as CRLs, give null and are skipped.
        if (!x509) continue;
        api::Cert cert;
        cert.guid = api::certGuid(x509);
        cert.body = der(x509);
        cert.tags = {api::CertTag::trusted};
        certs.push_back(std::move(cert));
      }
    }
  }

  static std::string der(X509* certificate) {
    const auto bytes = Openssl::toDer(certificate);
    return std::string(bytes.begin(), bytes.end());
  }

  X509_STORE* trustedStore() const { return m_certManager->m_trustedStore.get(); }

  void registerCredential(const std::string& host, std::int32_t port, const std::string& certGuid) {
    const auto cert = m_certs.find(certGuid);
    if (cert == m_certs.end()) api::throwException(api::ErrorCode::wrongArguments, kAbsent);
    const std::string tokenGuid = cert->second.tokenGuid;
    // at throws std::out_of_range if the token's entry is gone, and serving reports that as
    // general.
    const std::shared_ptr<Token> token = m_tokens.at(tokenGuid).token;
    const Cert& tokenCert = *cert->second.cert;
    // Null means the token holds no private key matching this certificate.
    EVP_PKEY* key = token->keyByCert(tokenCert);
    if (!key) api::throwException(api::ErrorCode::privateKeyNotFound);
    // The Thrift i32 port is cast to 16 bits: 8443 stays 8443, while 65537 becomes 1.
    const auto narrowed = static_cast<std::uint16_t>(port);
    // Recorded before the credential is built: token removal then also drops what a
    // failing registration leaves.
    m_targets[tokenGuid].emplace(host, narrowed);
    // The certificate manager re-reads its roots and further certificates on each registration; a
    // failed re-read keeps the previous ones.
    m_certManager->updateCerts();
    m_keeper->set(host, narrowed, key, tokenCert.x509());
    logCertInfo(tokenCert.x509());
  }

  TokenManager* m_tokenManager;
  CertManager* m_certManager;
  CredentialKeeper* m_keeper;
  std::uint16_t m_proxyPort;
  std::string m_proxyAuth;
  bool m_started = false;
  // Guards the three maps below; every handler that touches them takes it, and so does
  // handleTokenEvent.
  std::mutex m_mutex;
  std::unordered_map<std::string, CertData> m_certs;
  std::unordered_map<std::string, TokenData> m_tokens;
  // Token GUID to the host and port pairs registered for it, so the token's removal can clear them
  // from the keeper.
  std::unordered_map<std::string, std::set<std::pair<std::string, std::uint16_t>>> m_targets;
};
