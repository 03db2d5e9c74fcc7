#pragma once
// Our engine loaded and made default, as the host and the plug-in run it: once, from
// LLVMFuzzerInitialize.

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/engine.h>

#include "vqengine/vqengine.h"

inline void loadEngineOrAbort() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 || vq_eng_load_engine() != 1) std::abort();
  ENGINE* e = vq_eng_get0_engine();
  if (ENGINE_init(e) != 1 || ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) std::abort();
}
