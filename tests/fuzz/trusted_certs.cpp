// A certificate file of the trusted store, PEM or DER, as the host reads it, and the
// checks a local root must pass.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/log/core.hpp>
#include <openssl/err.h>

#include "CertManager.h"
#include "openssl/Helpers.h"
#include "engine_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  // GOST signatures of self-signed roots are checked by the engine, as in the host.
  loadEngineOrAbort();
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
