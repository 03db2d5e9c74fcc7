#pragma once
// What the host logs about a token it has found, from the maker's extended token
// information.

#include <array>
#include <cstdint>

struct TokenInfo {
  std::uint32_t type = 0;
  // Hardware major, hardware minor, firmware major, firmware minor.
  std::array<std::uint8_t, 4> version{};
  std::uint32_t maxUserRetry = 0;
  std::uint32_t userRetryLeft = 0;
  std::uint32_t totalMemory = 0;
  std::uint32_t freeMemory = 0;
};
