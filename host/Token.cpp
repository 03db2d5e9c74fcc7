/*
 * Builds the host's view of one token. Construction prepares the slot and opens one read-write
 * session. It then keeps each GOST certificate that occurs once and matches exactly one public key
 * by CKA_ID. keyByCert looks up private keys lazily: it consumes the ID's public-key entry and
 * caches the engine-wrapped key in m_keys. TokenHelper supplies the slot preparation, DER decoding
 * and key wrapping that the template calls.
 */
#include "Token.h"

#include <algorithm>
#include <utility>

#include <boost/functional/hash.hpp>

#include "Log.h"
#include "openssl/Exception.h"
#include "openssl/Helpers.h"
#include "pkcs11/Pkcs11Sigma.h"
#include "vqengine/vqengine.h"

using namespace velkor::pkcs11;
using Openssl::X509Ptr;

// If OpenSSL cannot raise the reference, the constructor throws, so no destructor runs and no
// X509_free balances a reference that was never taken.
Cert::Cert(X509* certificate, std::vector<unsigned char> id)
    : m_certificate(certificate), m_id(std::move(id)) {
  if (X509_up_ref(certificate) != 1) VQ_THROW_OPENSSL();
}

// The source keeps a null certificate, so its destructor's X509_free does nothing;
// std::vector<Cert> relies on this move when it grows.
Cert::Cert(Cert&& other) noexcept : m_certificate(other.m_certificate), m_id(std::move(other.m_id)) {
  other.m_certificate = nullptr;
}

Cert::~Cert() {
  X509_free(m_certificate);
}

size_t ByteRangeHash::operator()(const std::vector<unsigned char>& bytes) const {
  return boost::hash_range(bytes.begin(), bytes.end());
}

// Queries twice: first with no buffer to learn the word count, then into a buffer of that size.
// The filled words go back with the apply call. A count of zero skips the apply.
std::shared_ptr<Token> TokenHelper::prepareToken(Pkcs11* library, std::shared_ptr<Token> token) {
  Pkcs11Sigma sigma(library->library());
  CK_VQ_SLOT_MANAGE_LIST list{nullptr, 0};
  sigma.slotManage(token->slotId(), VQ_SLOT_MANAGE_QUERY, &list);
  if (list.ulCount == 0) return token;
  std::vector<CK_ULONG> words(list.ulCount, 0);
  list.pWords = words.data();
  sigma.slotManage(token->slotId(), VQ_SLOT_MANAGE_QUERY, &list);
  sigma.slotManage(token->slotId(), VQ_SLOT_MANAGE_APPLY, words.data());
  return token;
}

X509* TokenHelper::wrapCert(const Object& certificate) {
  Template value = certificate.getAttributeValue({AttributeType::Value});
  const auto& der = static_cast<Attr<AttributeType::Value>*>(value.attribute(AttributeType::Value))->value();
  // d2i_X509 advances the pointer it is given, so a local copy is passed; malformed DER yields
  // null and throws.
  const unsigned char* in = der.data();
  X509* x509 = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (!x509) VQ_THROW_OPENSSL();
  return x509;
}

EVP_PKEY* TokenHelper::wrapKey(Pkcs11* library, const Session& session, const Object& privateKey,
                               const Object& publicKey) {
  vq_eng_p11_session engineSession =
      vq_eng_p11_session_wrap(library->functionList(), session.handle(), 0, nullptr);
  if (!engineSession) VQ_THROW_OPENSSL();
  // The key holds its own reference on the engine session.
  EVP_PKEY* key = vq_eng_p11_key_pair_wrap(engineSession, privateKey.handle(), publicKey.handle());
  // Released before the key is checked, so the session is freed on both the success and the
  // failure path.
  vq_eng_p11_session_free(engineSession);
  if (!key) VQ_THROW_OPENSSL();
  return key;
}

namespace {

std::vector<unsigned char> idOf(const Object& object) {
  Template id = object.getAttributeValue({AttributeType::Id});
  return static_cast<Attr<AttributeType::Id>*>(id.attribute(AttributeType::Id))->value();
}

Template keySearch(ObjectClass keyClass, const std::vector<unsigned char>& id) {
  Template search;
  // CKA_PRIVATE is true only for private-key searches; public keys are searched as non-private
  // objects.
  search.emplaceAttributes(Attr<AttributeType::Class>(keyClass), Attr<AttributeType::Token>(true),
                           Attr<AttributeType::Private>(keyClass == ObjectClass::PrivateKey),
                           Attr<AttributeType::Id>(id));
  return search;
}

// A certificate stored more than once is dropped whole, not reduced to one copy.
std::vector<std::pair<std::vector<unsigned char>, X509Ptr>> filterUniqueCerts(
    std::vector<std::pair<std::vector<unsigned char>, X509Ptr>> pairs) {
  // Descending X509_cmp order puts equal certificates side by side, and the scan measures each
  // run. For example A, A, B gives runs of 2 and 1, so only B is kept.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return X509_cmp(a.second.get(), b.second.get()) > 0; });
  std::vector<std::pair<std::vector<unsigned char>, X509Ptr>> unique;
  for (size_t begin = 0; begin < pairs.size();) {
    size_t end = begin + 1;
    while (end < pairs.size() && X509_cmp(pairs[begin].second.get(), pairs[end].second.get()) == 0) ++end;
    if (end - begin == 1) unique.push_back(std::move(pairs[begin]));
    begin = end;
  }
  return unique;
}

}  // namespace

// m_session opens on m_token, which is declared, and so initialised, before it; prepareToken runs
// before either is used.
template <class Helper>
TokenTemplate<Helper>::TokenTemplate(Pkcs11* library, std::shared_ptr<Token> token)
    : m_library(library),
      m_token(Helper::prepareToken(library, std::move(token))),
      m_session(m_token->openSession(CKF_RW_SESSION)) {
  findCerts();
  m_serialNumber = m_token->serialNumber();
  m_model = m_token->model();
  m_manufacturerId = m_token->manufacturerId();
}

template <class Helper>
TokenTemplate<Helper>::~TokenTemplate() = default;

template <class Helper>
void TokenTemplate<Helper>::findCerts() {
  Template search;
  search.emplaceAttributes(Attr<AttributeType::Class>(ObjectClass::Certificate),
                           Attr<AttributeType::Token>(true),
                           Attr<AttributeType::CertificateType>(CertificateType::X509));
  std::vector<std::pair<Id, X509Ptr>> pairs;
  for (const Object& object : m_session.findObjects(search)) {
    // A failure reading one object's ID or DER is logged and skips only that object.
    try {
      Id id = idOf(object);
      X509Ptr certificate(Helper::wrapCert(object));
      if (Openssl::isGost(certificate.get())) pairs.emplace_back(std::move(id), std::move(certificate));
    } catch (const std::exception& e) {
      VQ_LOG(error) << e.what();
    }
  }
  for (auto& [id, certificate] : filterUniqueCerts(std::move(pairs))) {
    // A certificate whose CKA_ID is already matched reuses that public key without a search.
    if (m_publicKeys.count(id)) {
      m_certs.emplace_back(certificate.get(), id);
      continue;
    }
    Template keys = keySearch(ObjectClass::PublicKey, id);
    std::vector<Object> found = m_session.findObjects(keys);
    // Zero or several matching public keys leave the certificate out.
    if (found.size() != 1) continue;
    m_certs.emplace_back(certificate.get(), id);
    m_publicKeys.emplace(id, found.front());
  }
}

template <class Helper>
TokenInfo TokenTemplate<Helper>::getTokenInfo() const {
  Pkcs11Sigma sigma(m_library->library());
  CK_TOKEN_INFO_EXTENDED extended{};
  extended.ulSize = sizeof extended;
  sigma.getTokenInfoExtended(m_token->slotId(), &extended);
  TokenInfo info;
  info.type = static_cast<std::uint32_t>(extended.ulTokenType);
  info.version = m_token->version();
  info.maxUserRetry = static_cast<std::uint32_t>(extended.ulMaxUserRetry);
  info.userRetryLeft = static_cast<std::uint32_t>(extended.ulUserRetryLeft);
  info.totalMemory = static_cast<std::uint32_t>(extended.ulTotalMemory);
  info.freeMemory = static_cast<std::uint32_t>(extended.ulFreeMemory);
  return info;
}

template <class Helper>
void TokenTemplate<Helper>::login(const std::string& pin) {
  m_session.login(pin, UserType::User);
}

template <class Helper>
EVP_PKEY* TokenTemplate<Helper>::keyByCert(const Cert& certificate) const {
  const Id& id = certificate.id();
  if (auto key = m_keys.find(id); key != m_keys.end()) return key->second.get();
  auto publicKey = m_publicKeys.find(id);
  // No entry means the ID never matched in findCerts, or its private key was already searched.
  if (publicKey == m_publicKeys.end()) return nullptr;
  Template search = keySearch(ObjectClass::PrivateKey, id);
  std::vector<Object> found = m_session.findObjects(search);
  if (found.size() != 1) {
    // Dropping the public key sends later calls for this ID to the null return above.
    m_publicKeys.erase(publicKey);
    return nullptr;
  }
  // If wrapping throws, nothing is cached and the public key stays, so the next call searches
  // again.
  Openssl::PkeyPtr key(Helper::wrapKey(m_library, m_session, found.front(), publicKey->second));
  EVP_PKEY* stored = m_keys.emplace(id, std::move(key)).first->second.get();
  m_publicKeys.erase(publicKey);
  return stored;
}

template class TokenTemplate<TokenHelper>;
