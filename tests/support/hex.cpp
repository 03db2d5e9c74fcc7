/*
 * Converts between byte vectors and lower-case hex text, reverses byte order and copies text into
 * bytes.
 */
#include "hex.h"

#include <algorithm>
#include <stdexcept>

namespace vqtest {

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad hex digit");
}
}  // namespace

// Odd length is rejected before any digit is read; digits of either case are accepted, so "00ff7A"
// gives the bytes 00 ff 7a.
Bytes unhex(std::string_view text) {
  if (text.size() % 2) throw std::invalid_argument("odd hex length");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return out;
}

// Each byte becomes two lower-case digits, high nibble first.
std::string hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vqtest
