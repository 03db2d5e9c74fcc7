/*
 * Tracks present tokens in two maps kept in step: slot to token, and token identity (serial,
 * model, manufacturer) back to slot. The constructor fills them. start runs updateTokenList on an
 * async thread, which waits for slot events until the library is no longer initialised. That
 * thread updates both maps and emits signals under m_mutex, which tokens() also takes for its
 * snapshot.
 */
#include "TokenManager.h"

#include <boost/functional/hash.hpp>

#include "Log.h"

using namespace velkor::pkcs11;

template <class Helper>
size_t TokenManagerTemplate<Helper>::TokenHash::operator()(const TokenPtr& token) const {
  // Combines the same three strings TokenEqual compares, so two objects for one physical token
  // meet in m_tokens.
  size_t seed = 0;
  boost::hash_combine(seed, token->serialNumber());
  boost::hash_combine(seed, token->model());
  boost::hash_combine(seed, token->manufacturerId());
  return seed;
}

template <class Helper>
bool TokenManagerTemplate<Helper>::TokenEqual::operator()(const TokenPtr& a, const TokenPtr& b) const {
  return a->serialNumber() == b->serialNumber() && a->model() == b->model() &&
         a->manufacturerId() == b->manufacturerId();
}

template <class Helper>
TokenManagerTemplate<Helper>::TokenManagerTemplate(Pkcs11* library) : m_library(library), m_tokens(10) {
  for (const auto& slot : m_library->getSlotList(true)) {
    if (TokenPtr token = buildToken(slot->token())) {
      m_slots.emplace(slot, token);
      m_tokens.emplace(token, slot);
    }
  }
}

template <class Helper>
TokenManagerTemplate<Helper>::~TokenManagerTemplate() {
  // m_watch is invalid when start was never called. Otherwise get blocks until the thread ends and
  // rethrows what ended it; the catches keep the destructor from throwing.
  if (!m_watch.valid()) return;
  try {
    m_watch.get();
  } catch (const std::exception& e) {
    VQ_LOG(error) << e.what();
  } catch (...) {
  }
}

template <class Helper>
typename TokenManagerTemplate<Helper>::TokenPtr TokenManagerTemplate<Helper>::buildToken(
    const std::shared_ptr<Token>& token) {
  try {
    auto built = std::make_shared<TokenTemplate<TokenHelper>>(m_library, token);
    logTokenInfo(built->getTokenInfo());
    return built;
  } catch (const Pkcs11Exception& e) {
    VQ_LOG(error) << e.what();
    return nullptr;
  }
}

template <class Helper>
void TokenManagerTemplate<Helper>::start() {
  m_watch = std::async(std::launch::async, [this] { updateTokenList(); });
}

template <class Helper>
std::vector<typename TokenManagerTemplate<Helper>::TokenPtr> TokenManagerTemplate<Helper>::tokens() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<TokenPtr> tokens;
  tokens.reserve(m_slots.size());
  for (const auto& entry : m_slots) tokens.push_back(entry.second);
  return tokens;
}

template <class Helper>
boost::signals2::connection TokenManagerTemplate<Helper>::connectTokenEvent(
    const typename TokenSignal::slot_type& slot) {
  return m_tokenSignal.connect(slot, boost::signals2::at_back);
}

template <class Helper>
void TokenManagerTemplate<Helper>::updateTokenList() {
  for (;;) {
    std::shared_ptr<Slot> slot;
    try {
      slot = m_library->waitForSlotEvent();
    } catch (const CryptokiNotInitializedException&) {
      // The thread's normal exit, once the library is finalised.
      return;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    // Any event on a known slot retires its token first; a token still present is rebuilt below.
    if (auto known = m_slots.find(slot); known != m_slots.end()) {
      TokenPtr old = known->second;
      m_tokens.erase(old);
      m_slots.erase(known);
      m_tokenSignal(old, TokenState::disconnected);
    }
    // An emptied slot yields only the disconnect.
    if (!slot->token()) continue;
    TokenPtr token = buildToken(slot->token());
    if (!token) continue;
    // The same token now seen in another slot.
    if (auto same = m_tokens.find(token); same != m_tokens.end()) {
      TokenPtr older = same->first;
      // m_tokens is erased by iterator because the lookup matched by identity, not by the new
      // pointer.
      m_slots.erase(same->second);
      m_tokens.erase(same);
      m_tokenSignal(older, TokenState::disconnected);
    }
    m_slots.emplace(slot, token);
    m_tokens.emplace(token, slot);
    m_tokenSignal(token, TokenState::connected);
  }
}

template class TokenManagerTemplate<TokenManagerHelper>;
