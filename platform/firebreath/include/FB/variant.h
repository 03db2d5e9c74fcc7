// Script values of the kit: one tagged value that carries what crosses between the
// page and the plug-in, with the conversions script arguments go through.
#pragma once

#include <boost/optional.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace FB {

class JSObject;
class JSAPI;
class variant;

using JSObjectPtr = std::shared_ptr<JSObject>;
using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;
using VariantList = std::vector<variant>;
using VariantMap = std::map<std::string, variant>;

// The null of the FireWyrm binding; the NPAPI binding's null is variant_detail::null.
struct FBNull {
  bool operator==(const FBNull&) const { return true; }
};

namespace variant_detail {
struct empty {
  bool operator==(const empty&) const { return true; }
};
struct null {
  bool operator==(const null&) const { return true; }
};
}  // namespace variant_detail

// A value that cannot be converted to the asked type.
class bad_variant_cast : public std::runtime_error {
 public:
  bad_variant_cast(const std::string& from, const std::string& to)
      : std::runtime_error("Invalid conversion from " + from + " to " + to), m_from(from), m_to(to) {}
  const std::string& from() const { return m_from; }
  const std::string& to() const { return m_to; }

 private:
  std::string m_from, m_to;
};

// Names of the types a value can be converted to, as failure texts show them.
template <class T>
struct type_name;
#define FB_TYPE_NAME(T, text)                 \
  template <>                                 \
  struct type_name<T> {                       \
    static const char* get() { return text; } \
  };
FB_TYPE_NAME(bool, "bool")
FB_TYPE_NAME(int, "int")
FB_TYPE_NAME(long, "long")
FB_TYPE_NAME(unsigned int, "unsigned int")
FB_TYPE_NAME(unsigned long, "unsigned long")
FB_TYPE_NAME(double, "double")
FB_TYPE_NAME(std::string, "std::string")
FB_TYPE_NAME(VariantList, "FB::VariantList")
FB_TYPE_NAME(VariantMap, "FB::VariantMap")
FB_TYPE_NAME(JSObjectPtr, "FB::JSObjectPtr")
FB_TYPE_NAME(JSAPIPtr, "FB::JSAPIPtr")
FB_TYPE_NAME(variant, "FB::variant")
FB_TYPE_NAME(boost::optional<std::string>, "boost::optional<std::string>")
FB_TYPE_NAME(boost::optional<variant>, "boost::optional<FB::variant>")
#undef FB_TYPE_NAME

class variant {
 public:
  variant() = default;
  variant(FBNull) : m_v(FBNull{}) {}
  variant(variant_detail::null) : m_v(variant_detail::null{}) {}
  variant(variant_detail::empty) {}
  variant(bool b) : m_v(b) {}
  variant(int i) : m_v(i) {}
  variant(long i) : m_v(i) {}
  variant(unsigned int i) : m_v(i) {}
  variant(unsigned long i) : m_v(i) {}
  variant(double d) : m_v(d) {}
  variant(const char* s) : m_v(std::string(s)) {}
  variant(std::string s) : m_v(std::move(s)) {}
  variant(const VariantList& l) : m_v(std::make_shared<const VariantList>(l)) {}
  variant(const VariantMap& m) : m_v(std::make_shared<const VariantMap>(m)) {}
  variant(const std::vector<std::string>& l);
  variant(const std::map<std::string, std::string>& m);
  variant(JSObjectPtr o) : m_v(std::move(o)) {}
  variant(JSAPIPtr o) : m_v(std::move(o)) {}
  variant(JSAPIWeakPtr o) : m_v(std::move(o)) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<JSObject, T> && !std::is_same_v<T, JSObject>>>
  variant(std::shared_ptr<T> o) : variant(JSObjectPtr(std::move(o))) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<JSAPI, T> && !std::is_same_v<T, JSAPI>>,
            class = void>
  variant(std::shared_ptr<T> o) : variant(JSAPIPtr(std::move(o))) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<JSAPI, T> && !std::is_same_v<T, JSAPI>>>
  variant(std::weak_ptr<T> o) : variant(JSAPIWeakPtr(std::move(o))) {}

  // Undefined: no value at all.
  bool empty() const { return m_v.index() == 0; }
  // Either binding's null.
  bool is_null() const { return is<FBNull>() || is<variant_detail::null>(); }
  bool is_number() const {
    return is<int>() || is<long>() || is<unsigned int>() || is<unsigned long>() || is<double>();
  }

  template <class T>
  bool is_of_type() const {
    if constexpr (std::is_same_v<T, VariantList>)
      return is<std::shared_ptr<const VariantList>>();
    else if constexpr (std::is_same_v<T, VariantMap>)
      return is<std::shared_ptr<const VariantMap>>();
    else
      return is<T>();
  }

  // The kit's name of the kind of value held.
  std::string get_type_name() const;

  // Conversion by the kit's rules; throws bad_variant_cast.
  template <class T>
  T convert_cast() const;

  // The held value of exactly that type; throws bad_variant_cast.
  template <class T>
  const T& cast() const {
    if constexpr (std::is_same_v<T, VariantList>) {
      if (auto p = std::get_if<std::shared_ptr<const VariantList>>(&m_v)) return **p;
    } else if constexpr (std::is_same_v<T, VariantMap>) {
      if (auto p = std::get_if<std::shared_ptr<const VariantMap>>(&m_v)) return **p;
    } else {
      if (auto p = std::get_if<T>(&m_v)) return *p;
    }
    throw bad_variant_cast(get_type_name(), type_name<T>::get());
  }

  bool operator==(const variant& o) const;
  bool operator!=(const variant& o) const { return !(*this == o); }

 private:
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(m_v);
  }
  std::variant<variant_detail::empty, FBNull, variant_detail::null, bool, int, long, unsigned int,
               unsigned long, double, std::string, std::shared_ptr<const VariantList>,
               std::shared_ptr<const VariantMap>, JSObjectPtr, JSAPIPtr, JSAPIWeakPtr>
      m_v;
};

template <>
long double variant::convert_cast<long double>() const;
template <>
bool variant::convert_cast<bool>() const;
template <>
int variant::convert_cast<int>() const;
template <>
long variant::convert_cast<long>() const;
template <>
unsigned int variant::convert_cast<unsigned int>() const;
template <>
unsigned long variant::convert_cast<unsigned long>() const;
template <>
double variant::convert_cast<double>() const;
template <>
std::string variant::convert_cast<std::string>() const;
template <>
VariantList variant::convert_cast<VariantList>() const;
template <>
VariantMap variant::convert_cast<VariantMap>() const;
template <>
JSObjectPtr variant::convert_cast<JSObjectPtr>() const;
template <>
JSAPIPtr variant::convert_cast<JSAPIPtr>() const;
template <>
variant variant::convert_cast<variant>() const;
template <>
boost::optional<std::string> variant::convert_cast<boost::optional<std::string>>() const;
template <>
boost::optional<variant> variant::convert_cast<boost::optional<variant>>() const;

}  // namespace FB
