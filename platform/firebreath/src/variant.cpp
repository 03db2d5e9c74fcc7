/*
 * Converts FB::variant values, whose held value m_v is a std::variant with exactly as many
 * alternatives as the name table below. The constructors here turn string lists and maps into
 * shared const VariantList and VariantMap values. Equality needs both sides to hold the same
 * alternative. Each convert_cast specialization tries the held alternatives in a fixed order and
 * throws bad_variant_cast naming the source type from get_type_name. All four integer targets go
 * through integral, which reads strings by stream extraction, truncates doubles after a range
 * check and range-checks integers.
 */
#include "FB/variant.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

namespace FB {

// Each string becomes one variant element. The list is held through a shared pointer to const, so
// copies of this variant share one list.
variant::variant(const std::vector<std::string>& l) {
  VariantList out(l.begin(), l.end());
  m_v = std::make_shared<const VariantList>(std::move(out));
}

variant::variant(const std::map<std::string, std::string>& m) {
  VariantMap out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  m_v = std::make_shared<const VariantMap>(std::move(out));
}

// The table is indexed by m_v.index(), so its order must follow the order of the alternatives. The
// static_assert checks only the count, not the order.
std::string variant::get_type_name() const {
  static const char* const names[] = {"undefined",
                                      "FB::FBNull",
                                      "null",
                                      "bool",
                                      "int",
                                      "long",
                                      "unsigned int",
                                      "unsigned long",
                                      "double",
                                      "std::string",
                                      "FB::VariantList",
                                      "FB::VariantMap",
                                      "FB::JSObjectPtr",
                                      "FB::JSAPIPtr",
                                      "FB::JSAPIWeakPtr"};
  static_assert(sizeof names / sizeof names[0] == std::variant_size_v<decltype(m_v)>);
  return names[m_v.index()];
}

// Different alternatives never compare equal, so variant(1) == variant(1L) is false because int
// and long differ. Lists and maps compare by content, not by pointer.
bool variant::operator==(const variant& o) const {
  if (m_v.index() != o.m_v.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        // std::get cannot throw here, because the indices were checked equal above.
        const A& b = std::get<A>(o.m_v);
        // Weak pointers compare by owner, with owner_before in both directions. Two weak pointers
        // taken from the same object stay equal even after that object is gone.
        if constexpr (std::is_same_v<A, JSAPIWeakPtr>)
          return !a.owner_before(b) && !b.owner_before(a);
        else if constexpr (std::is_same_v<A, std::shared_ptr<const VariantList>> ||
                           std::is_same_v<A, std::shared_ptr<const VariantMap>>)
          return *a == *b;
        else
          return a == b;
      },
      m_v);
}

namespace {

// Stream extraction, as the kit reads numbers out of text: leading white space
// skipped, reading stops at the first character that does not fit.
template <class T>
T extract(const std::string& s, const std::string& from) {
  // Leading white space is skipped and text after the number is ignored, so "12abc" gives 12.
  // "abc", an empty string or a number out of T's range sets failbit and throws.
  std::istringstream in(s);
  T v{};
  in >> v;
  if (in.fail()) throw bad_variant_cast(from, type_name<T>::get());
  return v;
}

// The checks run in order: bool, string, double, then the four integer alternatives. Any other
// alternative throws.
template <class T>
T integral(const variant& v, const std::string& from) {
  using L = std::numeric_limits<T>;
  if (v.is_of_type<bool>()) return v.cast<bool>() ? 1 : 0;
  if (v.is_of_type<std::string>()) return extract<T>(v.cast<std::string>(), from);
  if (v.is_of_type<double>()) {
    // For int the bounds are exactly -2147483649 and 2147483648, so 2147483647.9 passes and
    // truncates to 2147483647, while -2.7 gives -2. NaN always throws.
    double d = v.cast<double>();
    // Range first: casting an out-of-range double is undefined.
    if (std::isnan(d) || d <= static_cast<double>(L::min()) - 1.0 || d >= static_cast<double>(L::max()) + 1.0)
      throw bad_variant_cast(from, type_name<T>::get());
    return static_cast<T>(std::trunc(d));
  }
  auto check = [&](auto i) -> T {
    // Widening first stops signed and unsigned values from mixing in the comparison. For an
    // unsigned int target, int -1 becomes wide -1 < 0 and throws; it is never read as 4294967295.
    const __int128 wide = i;  // holds every value of both types
    if (wide < static_cast<__int128>(L::min()) || wide > static_cast<__int128>(L::max()))
      throw bad_variant_cast(from, type_name<T>::get());
    return static_cast<T>(i);
  };
  if (v.is_of_type<int>()) return check(v.cast<int>());
  if (v.is_of_type<long>()) return check(v.cast<long>());
  if (v.is_of_type<unsigned int>()) return check(v.cast<unsigned int>());
  if (v.is_of_type<unsigned long>()) return check(v.cast<unsigned long>());
  throw bad_variant_cast(from, type_name<T>::get());
}

}  // namespace

// Only the five numeric alternatives are accepted; bool and string throw. The bool and double
// conversions use this for their numeric branch.
template <>
long double variant::convert_cast<long double>() const {
  if (is<int>()) return std::get<int>(m_v);
  if (is<long>()) return std::get<long>(m_v);
  if (is<unsigned int>()) return std::get<unsigned int>(m_v);
  if (is<unsigned long>()) return std::get<unsigned long>(m_v);
  if (is<double>()) return std::get<double>(m_v);
  throw bad_variant_cast(get_type_name(), "long double");
}

template <>
bool variant::convert_cast<bool>() const {
  if (is<bool>()) return std::get<bool>(m_v);
  // The text is lower-cased and matched against a fixed set, so "TRUE" is true. Anything else,
  // including "no", "" or "2", gives false and never throws.
  if (is<std::string>()) {
    std::string s = std::get<std::string>(m_v);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "y" || s == "1" || s == "yes" || s == "true" || s == "t";
  }
  // Truncation first, so 0.5 and -0.9 give false and 1.2 gives true.
  if (is<double>()) return std::trunc(std::get<double>(m_v)) != 0;
  if (is_number()) return convert_cast<long double>() != 0;
  throw bad_variant_cast(get_type_name(), "bool");
}

// Each integer target delegates to integral, with the held type's name as the source in any error.
template <>
int variant::convert_cast<int>() const {
  return integral<int>(*this, get_type_name());
}
template <>
long variant::convert_cast<long>() const {
  return integral<long>(*this, get_type_name());
}
template <>
unsigned int variant::convert_cast<unsigned int>() const {
  return integral<unsigned int>(*this, get_type_name());
}
template <>
unsigned long variant::convert_cast<unsigned long>() const {
  return integral<unsigned long>(*this, get_type_name());
}

template <>
double variant::convert_cast<double>() const {
  if (is<bool>()) return std::get<bool>(m_v) ? 1 : 0;
  // Stream extraction, so "3.5kg" gives 3.5.
  if (is<std::string>()) return extract<double>(std::get<std::string>(m_v), get_type_name());
  // Integers pass through long double. A large unsigned long is rounded when narrowed to double.
  if (is_number()) return static_cast<double>(convert_cast<long double>());
  throw bad_variant_cast(get_type_name(), "double");
}

template <>
std::string variant::convert_cast<std::string>() const {
  if (is<std::string>()) return std::get<std::string>(m_v);
  // These spellings are ones convert_cast<bool> reads back as true and false.
  if (is<bool>()) return std::get<bool>(m_v) ? "true" : "false";
  std::ostringstream out;
  if (is<int>())
    out << std::get<int>(m_v);
  else if (is<long>())
    out << std::get<long>(m_v);
  else if (is<unsigned int>())
    out << std::get<unsigned int>(m_v);
  else if (is<unsigned long>())
    out << std::get<unsigned long>(m_v);
  else if (is<double>())
    out << std::get<double>(m_v);
  else
    throw bad_variant_cast(get_type_name(), "std::string");
  return out.str();
}

// No conversion is made for lists and maps; cast decides what it accepts.
template <>
VariantList variant::convert_cast<VariantList>() const {
  return cast<VariantList>();
}
template <>
VariantMap variant::convert_cast<VariantMap>() const {
  return cast<VariantMap>();
}

template <>
JSObjectPtr variant::convert_cast<JSObjectPtr>() const {
  // Empty and FBNull values give a null pointer instead of an error. The "null" alternative is not
  // tested here.
  if (empty() || is<FBNull>()) return nullptr;
  return cast<JSObjectPtr>();
}

template <>
JSAPIPtr variant::convert_cast<JSAPIPtr>() const {
  // A weak pointer is locked, so an object that is already gone gives a null JSAPIPtr.
  if (auto w = std::get_if<JSAPIWeakPtr>(&m_v)) return w->lock();
  return cast<JSAPIPtr>();
}

template <>
variant variant::convert_cast<variant>() const {
  return *this;
}

template <>
boost::optional<std::string> variant::convert_cast<boost::optional<std::string>>() const {
  if (empty() || is<FBNull>()) return boost::none;
  // Any other conversion failure is thrown again, with the optional type named as the target.
  try {
    return convert_cast<std::string>();
  } catch (const bad_variant_cast&) {
    throw bad_variant_cast(get_type_name(), type_name<boost::optional<std::string>>::get());
  }
}

template <>
boost::optional<variant> variant::convert_cast<boost::optional<variant>>() const {
  // Any other held value is wrapped whole, without conversion.
  if (empty() || is<FBNull>()) return boost::none;
  return *this;
}

}  // namespace FB
