#pragma once
// Shared helpers of the engine tests. Every test binary starts OpenSSL without a
// configuration file, as both deliverables do.

#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "vqengine/errors.h"

namespace vqtest {

inline const bool kOpensslWithoutConfig = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

// Library and reason of the newest queued error; {0, 0} when the queue is empty.
struct QueuedError {
  int lib = 0;
  int reason = 0;
  bool operator==(const QueuedError& o) const { return lib == o.lib && reason == o.reason; }
};

inline QueuedError newestError() {
  const unsigned long e = ERR_peek_last_error();
  return {e ? ERR_GET_LIB(e) : 0, e ? ERR_GET_REASON(e) : 0};
}

inline QueuedError zqeng(int reason) { return {ERR_VQENG_library_code(), reason}; }

inline std::string errorText(unsigned long e) {
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace vqtest
