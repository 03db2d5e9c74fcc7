#pragma once
// Byte strings as lower-case hexadecimal pairs joined by ":" ("0a:ff").

#include <cstdio>
#include <string>
#include <vector>

#include "Exception.h"

template <class Iterator>
std::string toHex(Iterator first, Iterator last) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (Iterator it = first; it != last; ++it) {
    if (!out.empty()) out += ':';
    const unsigned char byte = static_cast<unsigned char>(*it);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

// Each group goes through sscanf's "%2x", so its rules hold: leading blanks and a sign
// are accepted and the conversion stops at the first character that is no digit.
template <class Container = std::vector<unsigned char>>
Container fromHex(const std::string& text) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Container out;
  if (text.empty()) return out;
  if ((text.size() + 1) % 3 != 0) BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
  const std::size_t count = (text.size() + 1) / 3;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char group[3] = {text[3 * i], text[3 * i + 1], '\0'};
    const int high = digit(group[0]), low = digit(group[1]);
    unsigned int value = 0;
    // Two plain digits, by far the common form, skip sscanf's per-call cost.
    if (high >= 0 && low >= 0)
      value = static_cast<unsigned int>(high << 4 | low);
    else if (std::sscanf(group, "%2x", &value) != 1)
      BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
    if (i + 1 < count && text[3 * i + 2] != ':')
      BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
    out.push_back(static_cast<typename Container::value_type>(value & 0xFF));
  }
  return out;
}
