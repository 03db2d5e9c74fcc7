// Promises of the kit. A rejection carries an error map. A promise settles once (later
// settlements are ignored); callbacks run outside its lock, at once when it has
// already settled, otherwise on the thread that settles it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "FB/variant.h"

namespace FB {

template <class T>
class Promise;
template <class T>
class Deferred;

namespace detail {

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Runs every callback, then rethrows the first exception one of them raised.
template <class F, class A>
void runAll(std::vector<F>& callbacks, const A& arg) {
  std::exception_ptr first;
  for (auto& cb : callbacks) {
    try {
      cb(arg);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

template <class T>
struct PromiseState {
  using S = Stored<T>;
  std::mutex mu;
  enum class St { Pending, Resolved, Rejected } st = St::Pending;
  std::optional<S> value;
  VariantMap error;
  std::vector<std::function<void(const S&)>> onDone;
  std::vector<std::function<void(const VariantMap&)>> onFail;

  void resolve(S v) {
    std::vector<std::function<void(const S&)>> run;
    {
      std::lock_guard<std::mutex> g(mu);
      if (st != St::Pending) return;
      st = St::Resolved;
      value.emplace(std::move(v));
      run.swap(onDone);
      onFail.clear();
    }
    runAll(run, *value);
  }
  void reject(VariantMap e) {
    std::vector<std::function<void(const VariantMap&)>> run;
    {
      std::lock_guard<std::mutex> g(mu);
      if (st != St::Pending) return;
      st = St::Rejected;
      error = std::move(e);
      run.swap(onFail);
      onDone.clear();
    }
    runAll(run, error);
  }
  void done(std::function<void(const S&)> cb) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (st == St::Pending) {
        onDone.push_back(std::move(cb));
        return;
      }
      if (st == St::Rejected) return;
    }
    cb(*value);  // a settled value never changes: safe outside the lock
  }
  void fail(std::function<void(const VariantMap&)> cb) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (st == St::Pending) {
        onFail.push_back(std::move(cb));
        return;
      }
      if (st == St::Resolved) return;
    }
    cb(error);
  }
};

}  // namespace detail

template <class T>
class Promise {
 public:
  using value_type = T;
  using S = detail::Stored<T>;

  // An empty promise: settles never.
  Promise() : m_state(std::make_shared<detail::PromiseState<T>>()) {}
  // An already resolved promise.
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  Promise(const U& v) : Promise() {
    m_state->resolve(v);
  }
  static Promise resolved() {
    static_assert(std::is_void_v<T>);
    Promise p;
    p.m_state->resolve(detail::Unit{});
    return p;
  }
  static Promise rejected(const VariantMap& error) {
    Promise p;
    p.m_state->reject(error);
    return p;
  }

  template <class F>
  const Promise& done(F&& cb) const {
    if constexpr (std::is_void_v<T>)
      m_state->done([cb = std::forward<F>(cb)](const S&) mutable { cb(); });
    else
      m_state->done(std::forward<F>(cb));
    return *this;
  }
  template <class F>
  const Promise& fail(F&& cb) const {
    m_state->fail(std::forward<F>(cb));
    return *this;
  }
  // Resolution passed through `f` (T -> R); a rejection passes unchanged.
  template <class R, class F>
  Promise<R> then(F&& f) const;

  bool isPending() const { return state() == detail::PromiseState<T>::St::Pending; }
  bool isResolved() const { return state() == detail::PromiseState<T>::St::Resolved; }
  bool isRejected() const { return state() == detail::PromiseState<T>::St::Rejected; }

 private:
  friend class Deferred<T>;
  typename detail::PromiseState<T>::St state() const {
    std::lock_guard<std::mutex> g(m_state->mu);
    return m_state->st;
  }
  std::shared_ptr<detail::PromiseState<T>> m_state;
};

template <class T>
class Deferred {
 public:
  Deferred() = default;
  Promise<T> promise() const { return m_promise; }
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  void resolve(const U& v) const {
    m_promise.m_state->resolve(v);
  }
  template <class U = T, class = std::enable_if_t<std::is_void_v<U>>, class = void>
  void resolve() const {
    m_promise.m_state->resolve(detail::Unit{});
  }
  void reject(const VariantMap& error) const { m_promise.m_state->reject(error); }

 private:
  Promise<T> m_promise;
};

template <class T>
template <class R, class F>
Promise<R> Promise<T>::then(F&& f) const {
  Deferred<R> out;
  if constexpr (std::is_void_v<T>)
    done([out, f]() {
      if constexpr (std::is_void_v<R>) {
        f();
        out.resolve();
      } else {
        out.resolve(f());
      }
    });
  else
    done([out, f](const T& v) {
      if constexpr (std::is_void_v<R>) {
        f(v);
        out.resolve();
      } else {
        out.resolve(f(v));
      }
    });
  fail([out](const VariantMap& e) { out.reject(e); });
  return out.promise();
}

// Joins `list`: when every promise has resolved, `f` gets their values in order and
// its promise becomes the result; the first rejection rejects the result.
template <class F>
auto whenAllPromises(const std::vector<Promise<variant>>& list, F f)
    -> decltype(f(std::declval<std::vector<variant>>())) {
  using P = decltype(f(std::declval<std::vector<variant>>()));
  using R = typename P::value_type;
  Deferred<R> out;
  struct Join {
    std::mutex mu;
    std::vector<std::optional<variant>> values;
    size_t left;
  };
  auto join = std::make_shared<Join>();
  join->values.resize(list.size());
  join->left = list.size();
  auto finish = [out, join, f]() {
    std::vector<variant> values;
    for (auto& v : join->values) values.push_back(std::move(*v));
    P inner = f(std::move(values));
    if constexpr (std::is_void_v<R>)
      inner.done([out]() { out.resolve(); });
    else
      inner.done([out](const R& r) { out.resolve(r); });
    inner.fail([out](const VariantMap& e) { out.reject(e); });
  };
  if (list.empty()) {
    finish();
    return out.promise();
  }
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].done([join, i, finish](const variant& v) {
      bool last;
      {
        std::lock_guard<std::mutex> g(join->mu);
        join->values[i] = v;
        last = --join->left == 0;
      }
      if (last) finish();
    });
    list[i].fail([out](const VariantMap& e) { out.reject(e); });
  }
  return out.promise();
}

}  // namespace FB
