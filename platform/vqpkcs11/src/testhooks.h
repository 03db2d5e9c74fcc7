// Failure injection and call trace behind the test-only entry points.
#pragma once

#include <string>

#include "vqpkcs11/vendor.h"

namespace vqp11::testhooks {

void inject(const std::string& function, CK_RV rv);
// Takes a pending injection for `function`.
bool take(const char* function, CK_RV& rv);
void record(const char* function, CK_RV rv);

}  // namespace vqp11::testhooks
