// Scriptable objects of the plug-in: the base the browser talks to, the table-driven
// JSAPIAuto, and the bindings that turn a member function into a script method.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FB/JSObject.h"
#include "FB/exceptions.h"
#include "FB/promise.h"
#include "FB/variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
 public:
  virtual ~JSAPI() = default;
  virtual bool get_valid() const { return true; }
  virtual Promise<variant> Invoke(const std::string& name, const VariantList& args) = 0;
  virtual Promise<variant> GetProperty(const std::string& name) = 0;
  virtual void SetProperty(const std::string& name, const variant& value) = 0;
  // One entry per member in registration order (see JSAPIAuto::describeMembers).
  virtual VariantList describeMembers() const = 0;
};

using CallMethodFunctor = std::function<Promise<variant>(const VariantList&)>;
struct PropertyFunctors {
  std::function<Promise<variant>()> get;
  std::function<void(const variant&)> set;
};

class JSAPIAuto : public JSAPI {
 public:
  explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
  const std::string& getDescription() const { return m_description; }

  void registerMethod(const std::string& name, CallMethodFunctor f);
  void registerProperty(const std::string& name, PropertyFunctors p);
  void registerAttribute(const std::string& name, const variant& value, bool readOnly = false);

  Promise<variant> Invoke(const std::string& name, const VariantList& args) override;
  Promise<variant> GetProperty(const std::string& name) override;
  void SetProperty(const std::string& name, const variant& value) override;
  // {"name", "kind": "method"|"property"|"attribute", for attributes "value", "type"
  // (the stored type's name) and "readOnly"}.
  VariantList describeMembers() const override;

 private:
  struct Member {
    enum class Kind { Method, Property, Attribute } kind;
    CallMethodFunctor method;
    PropertyFunctors property;
    variant value;
    bool readOnly = false;
  };
  Member* find(const std::string& name);
  void add(const std::string& name, Member m);

  std::string m_description;
  mutable std::recursive_mutex m_mutex;  // held while a member runs
  std::vector<std::pair<std::string, Member>> m_members;
};

namespace detail::methods {

template <class T>
using Param = std::decay_t<T>;

// Kinds that may be left out in front of later parameters.
template <class T>
constexpr bool omittable = std::is_same_v<T, boost::optional<std::string>> || std::is_same_v<T, variant> ||
                           std::is_same_v<T, boost::optional<variant>>;
// Kinds that may be left out at the end.
template <class T>
constexpr bool omittableLast = std::is_same_v<T, variant> || std::is_same_v<T, boost::optional<variant>>;

// The promise of argument i (1-based) of n for a parameter of type T.
template <class T>
Promise<variant> convertArgumentDfd(const VariantList& args, size_t i, size_t n) {
  if (i == n && args.size() > n)
    throw invalid_arguments("Too many arguments, expected " + std::to_string(n) + ".");
  if (args.size() < i) {
    if ((i < n && omittable<T>) || (i == n && omittableLast<T>)) return Promise<variant>(variant());
    throw invalid_arguments("Error: Argument " + std::to_string(i) + " is not optional.");
  }
  try {
    return convertArgumentSoftDfd<T>(args[i - 1]);
  } catch (const bad_variant_cast& e) {
    throw invalid_arguments("Invalid argument conversion from " + e.from() + " to " + e.to() + " at index " +
                            std::to_string(i));
  }
}

// A resolved argument converted to the parameter type.
template <class T>
T finalValue(const variant& v) {
  if constexpr (std::is_same_v<T, variant>)
    return v;
  else
    return v.convert_cast<T>();
}

template <class T>
Promise<variant> toVariantPromise(const Promise<T>& p) {
  if constexpr (std::is_void_v<T>)
    return p.template then<variant>([]() { return variant(); });
  else
    return p.template then<variant>([](const T& v) { return variant(v); });
}

template <class C, class R, class... A, size_t... I>
R invokeConverted(C* obj, R (C::*member)(A...), const std::vector<variant>& values,
                  std::index_sequence<I...>) {
  return (obj->*member)(finalValue<Param<A>>(values[I])...);
}

template <class C, class R, class... A>
CallMethodFunctor method_wrapper(C* obj, R (C::*member)(A...)) {
  constexpr size_t n = sizeof...(A);
  return [obj, member](const VariantList& args) -> Promise<variant> {
    if constexpr (n == 0) {
      (void)args;
      if constexpr (std::is_void_v<R>) {
        (obj->*member)();
        return Promise<variant>(variant());
      } else {
        return toVariantPromise((obj->*member)());
      }
    } else {
      std::vector<Promise<variant>> promises;
      size_t i = 0;
      (promises.push_back(convertArgumentDfd<Param<A>>(args, ++i, n)), ...);
      // The object may go while conversions are pending: the join holds it weakly.
      std::weak_ptr<JSAPI> weak = obj->shared_from_this();
      return whenAllPromises(promises, [weak, obj, member](std::vector<variant> values) -> Promise<variant> {
        try {
          auto self = weak.lock();
          if (!self) throw script_error("The scriptable object is gone");
          if constexpr (std::is_void_v<R>) {
            invokeConverted(obj, member, values, std::index_sequence_for<A...>{});
            return Promise<variant>(variant());
          } else {
            return toVariantPromise(invokeConverted(obj, member, values, std::index_sequence_for<A...>{}));
          }
        } catch (...) {
          return Promise<variant>::rejected(ep_to_vm(std::current_exception()));
        }
      });
    }
  };
}

}  // namespace detail::methods

template <class C, class R, class... A>
CallMethodFunctor make_method(C* obj, R (C::*member)(A...)) {
  return detail::methods::method_wrapper(obj, member);
}

// A property read through `getter`; writes are accepted and ignored.
template <class C, class R>
PropertyFunctors make_property(C* obj, R (C::*getter)() const) {
  return {[obj, getter]() { return Promise<variant>(variant((obj->*getter)())); }, [](const variant&) {}};
}

}  // namespace FB
