#pragma once
// Random test inputs from the operating system, independent of any OpenSSL or engine
// state the test has set up.

#include <cstddef>

#include "hex.h"

namespace vqtest {

// Throws std::runtime_error when the system source fails.
Bytes randomBytes(size_t n);

}  // namespace vqtest
