// PKCS#11 URI reader: "pkcs11:" path attributes separated by ";", then after "?" query
// attributes separated by "&". Only the attributes the engine acts on are accepted.
#include <cstring>

#include <openssl/err.h>

#include "standalone/standalone.h"
#include "vqengine/errors.h"

namespace {

enum class Section { path, query };

struct Attribute {
  int number;
  const char* name;
  Section section;
};

// Names include the '=' and are matched as prefixes in table order. Path attributes are accepted
// only before '?', and the pin attributes only after it.
const Attribute k_attributes[] = {
    {ZQ_ENG_URI_MANUFACTURER, "manufacturer=", Section::path},
    {ZQ_ENG_URI_SERIAL, "serial=", Section::path},
    {ZQ_ENG_URI_MODEL, "model=", Section::path},
    {ZQ_ENG_URI_TOKEN, "token=", Section::path},
    {ZQ_ENG_URI_ID, "id=", Section::path},
    {ZQ_ENG_URI_OBJECT, "object=", Section::path},
    {ZQ_ENG_URI_TYPE, "type=", Section::path},
    {ZQ_ENG_URI_PIN_VALUE, "pin-value=", Section::query},
    {ZQ_ENG_URI_PIN_SOURCE, "pin-source=", Section::query},
};

// Value of each hexadecimal digit byte, -1 for every other byte.
struct HexTable {
  signed char value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) value['A' + i] = value['a' + i] = static_cast<signed char>(10 + i);
  }
};
constexpr HexTable g_hex_table;

// Returns null for an unknown name, or for a known name found in the wrong section.
const Attribute* attribute_at(const zq_eng_str_view& rest, Section section) {
  for (const Attribute& a : k_attributes)
    if (a.section == section && rest.vtable->starts_with_cstr(&rest, a.name)) return &a;
  return nullptr;
}

// Length of the value at the front of `rest`.
size_t value_length(const zq_eng_str_view& rest, Section section) {
  size_t end = rest.length;
  // The path stops at ';' or '?', and the query stops only at '&'. For "ab;id=01", the value
  // length is 2.
  const unsigned char stops[2] = {static_cast<unsigned char>(section == Section::path ? ';' : '&'),
                                  static_cast<unsigned char>(section == Section::path ? '?' : '&')};
  for (unsigned char stop : stops) {
    const long at = rest.vtable->find(&rest, stop, 0);
    if (at >= 0 && static_cast<size_t>(at) < end) end = static_cast<size_t>(at);
  }
  return end;
}

// Percent-decodes `value` into a new string; the null handle after raising "wrong_uri".
zq_eng_string percent_decode(const zq_eng_str_view& value) {
  size_t percents = 0;
  for (size_t i = 0; i < value.length; ++i) percents += value.data[i] == '%';
  // Each escape needs three bytes, so a trailing lone "%4" fails here; "x%20y" has one percent and
  // 5 bytes.
  if (value.length < 3 * percents) {
    ZQENGerr(ZQENG_R_WRONG_URI);
    return zq_eng_string_new_null();
  }
  // Each escape shrinks by two bytes, so "x%20y" gives 3 bytes, and the middle byte is 2 << 4 | 0
  // = 32.
  zq_eng_string out = zq_eng_string_new(value.length - 2 * percents);
  if (!out.instance) return out;
  size_t o = 0;
  for (size_t i = 0; i < value.length; ++i, ++o) {
    unsigned char byte = value.data[i];
    if (byte == '%') {
      // An escape without two following bytes counts as a bad digit.
      const int hi = i + 2 < value.length ? g_hex_table.value[value.data[i + 1]] : -1;
      const int lo = i + 2 < value.length ? g_hex_table.value[value.data[i + 2]] : -1;
      if (hi < 0 || lo < 0) {
        ZQENGerr(ZQENG_R_WRONG_URI);
        out.vtable->free(&out);
        return zq_eng_string_new_null();
      }
      byte = static_cast<unsigned char>(hi << 4 | lo);
      i += 2;
    }
    out.vtable->set(&out, o, byte);
  }
  return out;
}

}  // namespace

int zq_eng_p11_uri_parse(zq_eng_p11_uri_callback callback, void* context, zq_eng_str_view uri) {
  // A view without a vtable, or one without the "pkcs11:" scheme, is rejected.
  if (!uri.vtable || !uri.vtable->starts_with_cstr(&uri, "pkcs11:")) {
    ZQENGerr(ZQENG_R_WRONG_URI);
    return 0;
  }
  zq_eng_str_view rest = uri;
  // Drops the seven bytes of "pkcs11:". An empty remainder then returns 1 without any callback.
  rest.vtable->remove_prefix(&rest, 7);
  Section section = Section::path;
  while (!rest.vtable->empty(&rest)) {
    const Attribute* attribute = attribute_at(rest, section);
    if (!attribute) {
      ZQENGerr(ZQENG_R_WRONG_URI);
      return 0;
    }
    rest.vtable->remove_prefix(&rest, strlen(attribute->name));
    const size_t length = value_length(rest, section);
    const zq_eng_str_view raw = rest.vtable->substr(&rest, 0, length);
    rest.vtable->remove_prefix(&rest, length);

    int result;
    // The type value reaches the callback undecoded; every other value is percent-decoded first.
    if (attribute->number == ZQ_ENG_URI_TYPE) {
      result = callback(attribute->number, &raw, context);
    } else {
      zq_eng_string decoded = percent_decode(raw);
      if (!decoded.instance) return 0;
      const zq_eng_str_view value = decoded.vtable->view(&decoded);
      // The decoded string is freed right after the callback returns, so the value is valid only
      // during the call.
      result = callback(attribute->number, &value, context);
      decoded.vtable->free(&decoded);
    }
    // A callback result below 1, including a negative one, is returned unchanged.
    if (result < 1) return result;

    if (rest.vtable->empty(&rest)) break;
    // The front byte is the separator that value_length stopped at; '?' switches to the query
    // section. A trailing separator leaves nothing to parse and ends with 1.
    if (rest.vtable->front(&rest) == '?') section = Section::query;
    rest.vtable->remove_prefix(&rest, 1);
  }
  return 1;
}
