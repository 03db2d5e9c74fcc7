#pragma once
// The tokens present in the PKCS#11 slots, and a watch thread that tells listeners
// when a token comes or goes. Listeners run on the watch thread under the manager's
// mutex: they take their own locks inside it and never call back into the manager.

#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "Token.h"
#include "pkcs11/Pkcs11.h"

enum class TokenState : int { connected = 0, disconnected = 1 };

struct TokenManagerHelper {};

template <class Helper>
class TokenManagerTemplate {
 public:
  using TokenPtr = std::shared_ptr<TokenTemplate<TokenHelper>>;
  using TokenSignal = boost::signals2::signal<void(const TokenPtr&, TokenState)>;

  // Builds a token object for every token present and logs its information; emits
  // nothing. A token that fails with a PKCS#11 error is logged and left out.
  explicit TokenManagerTemplate(velkor::pkcs11::Pkcs11* library);
  TokenManagerTemplate(const TokenManagerTemplate&) = delete;
  TokenManagerTemplate& operator=(const TokenManagerTemplate&) = delete;
  // Waits for the watch thread when started: finalise the library first.
  ~TokenManagerTemplate();

  // Starts the watch thread; once.
  void start();
  std::vector<TokenPtr> tokens() const;
  boost::signals2::connection connectTokenEvent(const typename TokenSignal::slot_type& slot);

 private:
  struct TokenHash {
    size_t operator()(const TokenPtr& token) const;
  };
  struct TokenEqual {
    bool operator()(const TokenPtr& a, const TokenPtr& b) const;
  };

  void updateTokenList();
  // Null after logging a PKCS#11 failure.
  TokenPtr buildToken(const std::shared_ptr<velkor::pkcs11::Token>& token);

  std::future<void> m_watch;
  velkor::pkcs11::Pkcs11* m_library;
  mutable std::mutex m_mutex;
  std::unordered_map<std::shared_ptr<velkor::pkcs11::Slot>, TokenPtr> m_slots;
  std::unordered_map<TokenPtr, std::shared_ptr<velkor::pkcs11::Slot>, TokenHash, TokenEqual> m_tokens;
  TokenSignal m_tokenSignal;
};

extern template class TokenManagerTemplate<TokenManagerHelper>;
