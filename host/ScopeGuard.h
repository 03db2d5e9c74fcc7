#pragma once
// Scope guards for undo steps and OpenSSL objects. A guard's action never lets an
// exception out of the destructor: the failure is handed to the guard's reporter
// and the rest of the action is abandoned.

#include <exception>
#include <iostream>
#include <type_traits>
#include <utility>

namespace vt {
namespace scopeGuard {

using Reporter = void (*)(const char* text);

inline constexpr const char* kUnknownFailure = "An error occured in scope guard";

// For code below the logger (the PKCS#11 wrapper).
inline void reportToStderr(const char* text) {
  std::cerr << text << '\n';
  std::cerr.flush();
}

namespace detail {

template <class F>
void runReporting(F& action, Reporter report) noexcept {
  try {
    action();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report(kUnknownFailure);
  }
}

}  // namespace detail

// Runs its action when the scope ends, normally or by an exception.
template <class F>
class ScopeExit {
 public:
  ScopeExit(F action, Reporter report) : m_action(std::move(action)), m_report(report) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { detail::runReporting(m_action, m_report); }

 private:
  F m_action;
  Reporter m_report;
};

// Runs its action only when the scope is left by an exception.
template <class F>
class ScopeFail {
 public:
  ScopeFail(F action, Reporter report)
      : m_action(std::move(action)), m_report(report), m_uncaught(std::uncaught_exceptions()) {}
  ScopeFail(const ScopeFail&) = delete;
  ScopeFail& operator=(const ScopeFail&) = delete;
  ~ScopeFail() {
    if (std::uncaught_exceptions() > m_uncaught) detail::runReporting(m_action, m_report);
  }

 private:
  F m_action;
  Reporter m_report;
  int m_uncaught;
};

}  // namespace scopeGuard
}  // namespace vt
