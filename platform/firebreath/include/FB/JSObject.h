// A script object of the page (object, array or function), reached through the browser.
// Every access is asynchronous: the browser answers on its own thread.
#pragma once

#include <string>

#include "FB/promise.h"
#include "FB/variant.h"

namespace FB {

class JSObject {
 public:
  virtual ~JSObject() = default;
  // The object's own properties; nested objects stay references.
  virtual Promise<VariantMap> getObjectValues() = 0;
  // The elements of an array; fails for anything else.
  virtual Promise<VariantList> getArrayValues() = 0;
  virtual Promise<variant> GetPropertyAsync(const std::string& name) = 0;
  // Calls the method `name` (the object itself for an empty name) without waiting.
  virtual void InvokeAsync(const std::string& name, const VariantList& args) = 0;
};

// A value as a member parameter of type T receives it; script objects and arrays are
// read from the browser first (a pending promise), everything else converts at once.
// Throws bad_variant_cast when the value cannot become a T.
template <class T>
Promise<variant> convertArgumentSoftDfd(const variant& v) {
  if constexpr (std::is_same_v<T, VariantMap> || std::is_same_v<T, VariantList>) {
    if (v.is_of_type<T>()) return Promise<variant>(v);
    if (v.is_of_type<JSObjectPtr>()) {
      JSObjectPtr o = v.cast<JSObjectPtr>();
      if (o) {
        if constexpr (std::is_same_v<T, VariantMap>)
          return o->getObjectValues().template then<variant>([](const VariantMap& m) { return variant(m); });
        else
          return o->getArrayValues().template then<variant>([](const VariantList& l) { return variant(l); });
      }
    }
    throw bad_variant_cast(v.get_type_name(), type_name<T>::get());
  } else if constexpr (std::is_same_v<T, boost::optional<std::string>> ||
                       std::is_same_v<T, boost::optional<variant>>) {
    auto o = v.convert_cast<T>();
    return Promise<variant>(o ? variant(*o) : variant());
  } else if constexpr (std::is_same_v<T, JSObjectPtr>) {
    return Promise<variant>(variant(v.convert_cast<JSObjectPtr>()));
  } else {
    return Promise<variant>(variant(v.convert_cast<T>()));
  }
}

}  // namespace FB
