// Certificates as a page hands them to parseCertificateFromString, and every reader of the
// certificate model. An input that starts as DER (a SEQUENCE) is given in Base64, the
// way a page sends one; anything else is given as it is, as PEM or Base64 text.
#include <openssl/err.h>

#include <boost/date_time/gregorian/greg_day.hpp>
#include <boost/date_time/gregorian/greg_year.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Certificate.h"
#include "CryptoPluginCore.h"
#include "Exception.h"
#include "Util.h"
#include "engine_env.h"
#include "idle_crypto.h"

namespace {
IdleCrypto* gCrypto;
CryptoPluginCore* gCore;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadEngineOrAbort();
  gCrypto = new IdleCrypto;
  gCore = new CryptoPluginCore(gCrypto);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      size > 0 && data[0] == 0x30 ? Base64::encode(data, size) : std::string(reinterpret_cast<const char*>(data), size);
  try {
    gCore->parseCertificateFromString(text);
  } catch (const Exception&) {
  } catch (const boost::gregorian::bad_day_of_month&) {
    // An impossible calendar date in a validity time: the date library's range error,
    // which the page receives as code 1.
  } catch (const boost::gregorian::bad_year&) {
  }
  try {
    Certificate certificate(text, 1);
    certificate.serialNumber(false, "");
    certificate.publicKey();
    X509_free(certificate.x509_dup());
    // The handle names the certificate: it reads back, and the PEM the model writes is
    // the same certificate.
    Certificate::parseHandle(certificate.handle());
    if (Certificate(certificate.toPem(), 1).handle() != certificate.handle()) std::abort();
  } catch (const Exception&) {
  }
  ERR_clear_error();
  return 0;
}
