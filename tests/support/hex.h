#pragma once
// Hex codecs for tests: lower-case, no separators.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vqtest {

using Bytes = std::vector<uint8_t>;

// Throws std::invalid_argument on odd length or a non-hex digit.
Bytes unhex(std::string_view text);
std::string hex(const uint8_t* data, size_t len);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

Bytes reversed(Bytes b);
Bytes bytes(std::string_view s);

}  // namespace vqtest
