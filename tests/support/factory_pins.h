#pragma once
// The PINs of a fresh software token: the maker's factory PINs, which the settings
// VQPKCS11_INIT_USER_PIN and VQPKCS11_INIT_SO_PIN default to.

namespace vqtest {

inline constexpr char kFactoryUserPin[] = "51930486";
inline constexpr char kFactorySoPin[] = "30692047";

}  // namespace vqtest
