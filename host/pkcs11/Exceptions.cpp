#include "Exceptions.h"

#include <array>

#include "Attributes.h"

namespace velkor {
namespace pkcs11 {

namespace {

// Only reachable as Pkcs11Exception: callers have nothing specific to do with it.
class UnknownException : public Pkcs11Exception {
 public:
  const char* what() const noexcept override { return "PKCS11: unknown error"; }
};

using Thrower = void (*)();

template <class E>
[[noreturn]] void throwAs() {
  throw E();
}

constexpr CK_RV kHighestCode = 0x200;

// Dense table over 1..0x200; gaps stay null and fall to UnknownException.
std::array<Thrower, kHighestCode + 1> makeTable() {
  std::array<Thrower, kHighestCode + 1> table{};
#define VQ_PKCS11_TABLE_ENTRY(cls, name, value) \
  static_assert(name == value, #name);          \
  table[value] = &throwAs<cls>;
  VQ_PKCS11_RETURN_CODES(VQ_PKCS11_TABLE_ENTRY)
#undef VQ_PKCS11_TABLE_ENTRY
  return table;
}

}  // namespace

void Pkcs11Exception::emit(CK_RV rv) {
  static const std::array<Thrower, kHighestCode + 1> throwers = makeTable();
  if (rv <= kHighestCode && throwers[rv]) throwers[rv]();
  throw UnknownException();
}

WrongAttributeTypeException::WrongAttributeTypeException(AttributeType type)
    : m_message("Wrong PKCS11 attribute type: " + std::to_string(static_cast<CK_ULONG>(type))) {}

}  // namespace pkcs11
}  // namespace velkor
