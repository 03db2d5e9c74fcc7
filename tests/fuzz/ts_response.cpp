// A time-stamp response as a page hands it to verifyTsResponse: the response and the
// request it answers (DER, given in Base64 as a page sends them), then the CA
// certificate and a further certificate (DER or PEM) and a CRL (DER), each part after a
// "\n#part\n" line. The device is one without certificates of its own.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "CryptoPluginCore.h"
#include "Exception.h"
#include "Util.h"
#include "engine_env.h"
#include "shelf_crypto.h"

namespace {

fuzz::ShelfCrypto* gCrypto;
CryptoPluginCore* gCore;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadEngineOrAbort();
  gCrypto = new fuzz::ShelfCrypto;
  gCore = new CryptoPluginCore(gCrypto);
  // With VQ_FUZZ_WRITE_SEEDS=DIR: requests as the plug-in makes them (DER), for an
  // authority to answer when the seed corpus is made.
  if (const char* dir = std::getenv("VQ_FUZZ_WRITE_SEEDS")) {
    const struct {
      const char* name;
      unsigned long hash;
      std::map<std::string, bool> flags;
    } requests[] = {{"sha256-cert", 32, {{"cert", true}}},
                    {"gost256-nonce", 2, {}},
                    {"sha1-bare", 16, {{"nonce", false}}}};
    for (const auto& r : requests) {
      const std::vector<unsigned char> der = Base64::decode(gCore->createTsRequest(
          "stamped", CryptoPluginCore::DATA_FORMAT_PLAIN, r.hash, boost::none, {}, r.flags));
      std::FILE* file = std::fopen((std::string(dir) + "/" + r.name + ".tsq").c_str(), "wb");
      if (!file || std::fwrite(der.data(), 1, der.size(), file) != der.size() || std::fclose(file) != 0)
        std::abort();
    }
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      fuzz::split(std::string(reinterpret_cast<const char*>(data), size), 5);
  try {
    gCore->verifyTsResponse(1, fuzz::base64(parts[0]), fuzz::base64(parts[1]), fuzz::listOf(parts[3], false),
                            fuzz::listOf(parts[2], false), fuzz::listOf(parts[4], true));
  } catch (const Exception&) {
  }
  ERR_clear_error();
  return 0;
}
