/*
 * Starts and stops the host process. `run` answers the informational options itself; otherwise
 * `init` brings up OpenSSL and the engine, and `runServer` builds the components. `runServer`
 * keeps one random proxy token, which the connection handler and the API service share, and it
 * sends token events to the services. The shutdown relies on scope guards, which are destroyed in
 * reverse order of declaration. `teardownEngine` undoes what `init` did, and its guard is declared
 * first, so it runs after every other component is gone.
 */
#include "Run.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ApiHandlerTemplate.h"
#include "ApiServiceTemplate.h"
#include "CertManager.h"
#include "ConnectionHandler.h"
#include "EventServiceTemplate.h"
#include "Log.h"
#include "Options.h"
#include "ScopeGuard.h"
#include "Server.h"
#include "SslCtxKeeper.h"
#include "TokenManager.h"
#include "Version.h"
#include "openssl/Exception.h"
#include "pkcs11/Pkcs11.h"
#include "vqengine/vqengine.h"

// Instantiated once, in ConnectionHandler.cpp.
extern template class ConnectionHandlerTemplate<SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>>>;

using vt::scopeGuard::ScopeExit;
using vt::scopeGuard::ScopeFail;

namespace {

// 32 random bytes in standard Base64: 44 characters.
std::string drawProxyAuthToken() {
  unsigned char random[32] = {};
  if (RAND_bytes(random, sizeof random) != 1) VQ_THROW_OPENSSL();
  // 32 bytes form 11 groups of 3, and each group encodes to 4 characters, giving 44 characters;
  // one more byte holds the terminating NUL that EVP_EncodeBlock writes.
  unsigned char encoded[45] = {};
  const int length = EVP_EncodeBlock(encoded, random, sizeof random);
  // The raw bytes are wiped as soon as they are encoded; only the Base64 string lives on.
  OPENSSL_cleanse(random, sizeof random);
  return std::string(reinterpret_cast<const char*>(encoded), length);
}

// The service's handler runs while the service lives and is skipped once it is gone.
template <class Service>
void connectTracked(TokenManagerTemplate<TokenManagerHelper>& tokenManager, const std::shared_ptr<Service>& service) {
  using Slot = TokenManagerTemplate<TokenManagerHelper>::TokenSignal::slot_type;
  // A raw pointer is captured because capturing the shared_ptr would keep the service alive
  // through the signal; track_foreign makes the signal skip the slot once the service has expired.
  Service* target = service.get();
  tokenManager.connectTokenEvent(
      Slot([target](const auto& token, TokenState state) { target->handleTokenEvent(token, state); })
          .track_foreign(service));
}

// Each proxy connection holds a descriptor, and the usual soft limit of 1024 is soon
// reached by a local user's idle connections; the hard limit is the process's to take.
void raiseDescriptorLimit() {
  rlimit limit{};
  // Nothing is done when the query fails or the soft limit already equals the hard one; for
  // example, a soft limit of 1024 under a hard limit of 524288 is raised to 524288.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    VQ_LOG(warning) << "descriptor limit: " << std::error_code(errno, std::system_category()).message();
}

}  // namespace

void init() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) VQ_THROW_OPENSSL();
  // Each ScopeFail acts only if a later step throws, and they unwind newest first: finish the
  // engine, then unload it, then clean up OpenSSL.
  ScopeFail undoInit([] { OPENSSL_cleanup(); }, reportToLog);

  if (vq_eng_load_engine() != 1) VQ_THROW_OPENSSL();
  ScopeFail undoLoad(
      [] {
        // A throw here is caught by the guard and reported to the log, so the older guards still
        // run.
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

  // On success no guard fires, and the engine stays loaded until teardownEngine.
  if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) VQ_THROW_OPENSSL();
}

void teardownEngine() {
  ENGINE* engine = vq_eng_get0_engine();
  // The engine's default method registrations are dropped before it is finished; a throwing step
  // leaves the steps after it undone, and the calling guard reports it.
  ENGINE_unregister_pkey_asn1_meths(engine);
  ENGINE_unregister_pkey_meths(engine);
  ENGINE_unregister_digests(engine);
  ENGINE_unregister_ciphers(engine);
  if (ENGINE_finish(engine) != 1) VQ_THROW_OPENSSL();
  if (vq_eng_unload_engine() != 1) VQ_THROW_OPENSSL();
  OPENSSL_cleanup();
}

void runServer(const boost::program_options::variables_map& options) {
  using ApiService = ApiServiceTemplate<ApiServiceHelper>;
  using EventService = EventServiceTemplate<EventServiceHelper>;
  using TokenManager = TokenManagerTemplate<TokenManagerHelper>;
  using CertManager = CertManagerTemplate<CertManagerHelper>;
  using Keeper = SslCtxKeeperTemplate<CertManager>;

  // Locals go in the reverse order of the teardown; the guards are its steps.
  ScopeExit engineTeardown(teardownEngine, reportToLog);

  // The ScopeExit is declared after the string, so the wipe runs before the string is destroyed.
  std::string proxyAuthToken = drawProxyAuthToken();
  ScopeExit discardToken([&proxyAuthToken] { OPENSSL_cleanse(proxyAuthToken.data(), proxyAuthToken.size()); },
                         reportToLog);

  auto eventService = std::make_shared<EventService>();
  // The handler keeps its own copy of the service pointer, so log events reach it until
  // removeLogHandler clears the handler.
  setLogHandler([eventService](LogLevel level, std::int64_t timestamp, std::string_view message) {
    eventService->handleLogEvent(level, timestamp, message);
  });
  ScopeExit removeLogHandler([] { setLogHandler(nullptr); }, reportToLog);

  logAppVersion();
  logSystemInfo();

  CertManager certManager;
  Keeper keeper(&certManager);
  velkor::pkcs11::Pkcs11 pkcs11;
  TokenManager tokenManager(&pkcs11);
  // This runs before tokenManager and pkcs11 are destroyed, once the server has stopped.
  ScopeExit finalize([&pkcs11] { pkcs11.finalize(); }, reportToLog);

  raiseDescriptorLimit();
  ConnectionHandlerTemplate<Keeper> connectionHandler(proxyAuthToken, &keeper);
  Server server([&connectionHandler](boost::asio::ip::tcp::socket socket) { connectionHandler.handle(std::move(socket)); },
                [&connectionHandler] { connectionHandler.shutdownConnections(); });
  // Without the option, the port stays 0 and the system picks one; server.port() reads back the
  // bound port for the API service.
  if (options.count("port")) server.setPort(options["port"].as<std::uint16_t>());
  server.start();
  // Declared only after start succeeds, so a failed start has nothing to stop.
  ScopeExit stopServer([&server] { server.stop(); }, reportToLog);

  auto apiService =
      std::make_shared<ApiService>(&tokenManager, &certManager, &keeper, server.port(), proxyAuthToken);
  connectTracked(tokenManager, apiService);
  connectTracked(tokenManager, eventService);

  ApiHandlerTemplate<ApiHandlerHelper> handler(apiService, eventService);
  connectionHandler.setExtensionPaths(handler.extensionPaths());
  // Blocks while the host runs; when it returns or throws, the guards above unwind in reverse
  // order.
  handler.run();
}

bool run(int argc, const char* const argv[]) {
  // Before the options are parsed, so that an option error is logged to stderr too:
  // the logging library's fallback output is stdout, the native-messaging channel.
  initLog(LogLevel::info);

  // Option errors throw from here, after logging can already report them on stderr.
  const auto options = parseOptions(argc, argv);

  if (options.count("args")) {
    const auto& args = options["args"].as<std::vector<std::string>>();
    // Only a first positional argument of "test" counts.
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

  // The engine comes up only when the host is actually served.
  init();
  runServer(options);
  return false;
}
