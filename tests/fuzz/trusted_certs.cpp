// A certificate file of the trusted store, PEM or DER, as the host reads it, and the
// checks a local root must pass.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/log/core.hpp>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include "CertManager.h"
#include "openssl/Helpers.h"
#include "vqengine/vqengine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  // GOST signatures of self-signed roots are checked by the engine, as in the host.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 || vq_eng_load_engine() != 1) std::abort();
  ENGINE* e = vq_eng_get0_engine();
  if (ENGINE_init(e) != 1 || ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  FILE* file = ::fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!file) return 0;
  const CertList certificates = readCertificates(file);
  ::fclose(file);
  for (const auto& certificate : certificates) {
    try {
      if (Openssl::isGost(certificate.get())) {
        Openssl::isCA(certificate.get());
        Openssl::isSelfSigned(certificate.get());
      }
    } catch (const std::exception&) {
    }
  }
  ERR_clear_error();
  return 0;
}
