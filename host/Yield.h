/*
 * Connects Asio's completion-token protocol to Boost.Fiber. The async_result specializations for
 * Yield send each initiation through YieldResult::initiate. That function creates a fiber promise,
 * hands the operation a YieldHandler that owns the promise and the token's error slot, and then
 * waits on the future. When Asio calls the handler, failInto decides whether the code goes to the
 * slot, becomes an exception in the future, or lets the value through. Only completion signatures
 * with an error_code first and at most one further argument are covered.
 */
#pragma once
// A completion token for Asio operations started on a fiber: the initiating call
// suspends only the calling fiber and returns the operation's result. `yield` throws a
// failure as boost::system::system_error; `yield[ec]` stores it in `ec` instead.

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/fiber/future.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

struct Yield {
  boost::system::error_code* errorCode = nullptr;

  // Returns a new token that points at `code`; the shared constexpr `yield` itself is never
  // changed.
  Yield operator[](boost::system::error_code& code) const { return Yield{&code}; }
};

inline constexpr Yield yield{};

namespace yieldDetail {

template <class Promise>
bool failInto(Promise& promise, boost::system::error_code* slot, const boost::system::error_code& code) {
  if (slot) *slot = code;
  // Returns true only when the promise now holds an exception. With a slot, the code is reported
  // there and the handler still sets a value, so a failing operation under yield[ec] returns
  // whatever value the operation passed alongside the error.
  if (!code || slot) return false;
  promise.set_exception(std::make_exception_ptr(boost::system::system_error(code)));
  return true;
}

}  // namespace yieldDetail

template <class T>
class YieldHandler {
 public:
  YieldHandler(boost::system::error_code* errorCode, boost::fibers::promise<T> promise)
      : m_errorCode(errorCode), m_promise(std::move(promise)) {}

  void operator()(boost::system::error_code code, T value) {
    if (!yieldDetail::failInto(m_promise, m_errorCode, code)) m_promise.set_value(std::move(value));
  }

 private:
  boost::system::error_code* m_errorCode;
  boost::fibers::promise<T> m_promise;
};

template <>
class YieldHandler<void> {
 public:
  YieldHandler(boost::system::error_code* errorCode, boost::fibers::promise<void> promise)
      : m_errorCode(errorCode), m_promise(std::move(promise)) {}

  void operator()(boost::system::error_code code) {
    if (!yieldDetail::failInto(m_promise, m_errorCode, code)) m_promise.set_value();
  }

 private:
  boost::system::error_code* m_errorCode;
  boost::fibers::promise<void> m_promise;
};

namespace yieldDetail {

template <class T>
struct YieldResult {
  using return_type = T;

  template <class Initiation, class... Args>
  static T initiate(Initiation&& initiation, Yield token, Args&&... args) {
    boost::fibers::promise<T> promise;
    auto future = promise.get_future();
    std::forward<Initiation>(initiation)(YieldHandler<T>(token.errorCode, std::move(promise)),
                                         std::forward<Args>(args)...);
    // Suspends only this fiber until the handler fulfils the promise; a stored exception is
    // rethrown here.
    return future.get();
  }
};

}  // namespace yieldDetail

namespace boost {
namespace asio {

template <>
class async_result<Yield, void(boost::system::error_code)> : public ::yieldDetail::YieldResult<void> {};

template <class T>
class async_result<Yield, void(boost::system::error_code, T)> : public ::yieldDetail::YieldResult<T> {};

}  // namespace asio
}  // namespace boost
