#include "Run.h"

#include <iostream>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Log.h"
#include "Options.h"
#include "ScopeGuard.h"
#include "Version.h"
#include "openssl/Exception.h"
#include "vqengine/vqengine.h"

using vt::scopeGuard::ScopeExit;
using vt::scopeGuard::ScopeFail;

namespace {

// 32 random bytes in standard Base64: 44 characters.
std::string drawProxyAuthToken() {
  unsigned char random[32] = {};
  if (RAND_bytes(random, sizeof random) != 1) VQ_THROW_OPENSSL();
  unsigned char encoded[45] = {};
  const int length = EVP_EncodeBlock(encoded, random, sizeof random);
  OPENSSL_cleanse(random, sizeof random);
  return std::string(reinterpret_cast<const char*>(encoded), length);
}

}  // namespace

void init() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) VQ_THROW_OPENSSL();
  ScopeFail undoInit([] { OPENSSL_cleanup(); }, reportToLog);

  if (vq_eng_load_engine() != 1) VQ_THROW_OPENSSL();
  ScopeFail undoLoad(
      [] {
        if (vq_eng_unload_engine() != 1) VQ_THROW_OPENSSL();
      },
      reportToLog);

  ENGINE* engine = vq_eng_get0_engine();
  if (ENGINE_init(engine) != 1) VQ_THROW_OPENSSL();
  ScopeFail undoEngineInit(
      [engine] {
        if (ENGINE_finish(engine) != 1) VQ_THROW_OPENSSL();
      },
      reportToLog);

  if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) VQ_THROW_OPENSSL();
}

void teardownEngine() {
  ENGINE* engine = vq_eng_get0_engine();
  ENGINE_unregister_pkey_asn1_meths(engine);
  ENGINE_unregister_pkey_meths(engine);
  ENGINE_unregister_digests(engine);
  ENGINE_unregister_ciphers(engine);
  if (ENGINE_finish(engine) != 1) VQ_THROW_OPENSSL();
  if (vq_eng_unload_engine() != 1) VQ_THROW_OPENSSL();
  OPENSSL_cleanup();
}

void runServer(const boost::program_options::variables_map&) {
  ScopeExit engineTeardown(teardownEngine, reportToLog);

  std::string proxyAuthToken = drawProxyAuthToken();
  ScopeExit discardToken([&proxyAuthToken] { OPENSSL_cleanse(proxyAuthToken.data(), proxyAuthToken.size()); },
                         reportToLog);

  logAppVersion();
  logSystemInfo();
}

bool run(int argc, const char* const argv[]) {
  // Before the options are parsed, so that an option error is logged to stderr too:
  // the logging library's fallback output is stdout, the native-messaging channel.
  initLog(LogLevel::info);

  const auto options = parseOptions(argc, argv);

  if (options.count("args")) {
    const auto& args = options["args"].as<std::vector<std::string>>();
    if (!args.empty() && args.front() == "test") {
      std::cerr << "The program doesn't contain tests." << std::endl;
      return true;
    }
  }
  if (options.count("help")) {
    std::cerr << visibleOptions() << std::endl;
    return true;
  }
  if (options.count("version")) {
    std::cerr << kVersion << std::endl;
    return true;
  }

  init();
  runServer(options);
  return false;
}
