// GOST TLS 1.2 over loopback against the Debian GOST engine's s_server, for the three GOST
// suites: full handshakes per second and bulk MB/s (one 8 MB file per connection). Ours
// is a libssl client with our engine as default; the reference is the Debian engine on
// both sides (`openssl s_time` in a child process). Neither side presents a client
// certificate, so the figures compare the engines and not a token.

#if defined(VQ_BENCH_TLS)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/ssl.h>

#include "bench.h"
#include "tls_harness.h"
#include "vqengine/vqengine.h"

namespace {

constexpr size_t kBulkBytes = 8u << 20;
constexpr const char* kBulkFile = "bulk.bin";

// The server's PKI and the bulk file, made once per process.
const vqtest::TempDir* pki() {
  static std::unique_ptr<vqtest::TempDir> dir;
  static bool ready = false;
  if (!dir) {
    dir.reset(new vqtest::TempDir);
    const std::string error = vqtest::makeServerPki(*dir);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return nullptr;
    }
    dir->write(kBulkFile, vqtest::Bytes(kBulkBytes, 0x5a));
    ready = true;
  }
  return ready ? dir.get() : nullptr;
}

// Our engine as the default for everything but random numbers while a case runs.
struct EngineScope {
  bool ok = false;
  EngineScope() {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    ok = vq_eng_load_engine() == 1 && ENGINE_init(vq_eng_get0_engine()) == 1 &&
         ENGINE_set_default(vq_eng_get0_engine(), ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) == 1;
  }
  ~EngineScope() {
    ENGINE* e = vq_eng_get0_engine();
    if (!e) return;
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_RSA(e);
    ENGINE_unregister_EC(e);
    ENGINE_finish(e);
    vq_eng_unload_engine();
  }
};

const std::string kGet = std::string("GET /") + kBulkFile + " HTTP/1.0\r\n\r\n";

double oursHandshakes(const char* suite) {
  const vqtest::TempDir* dir = pki();
  if (!dir) return -1;
  EngineScope engine;
  vqtest::ServerOptions options;
  options.require_client_cert = false;
  vqtest::GostServer server(*dir, suite, options);
  SSL_CTX* ctx = engine.ok && server.port() ? vqtest::clientContext(*dir, suite, nullptr, nullptr) : nullptr;
  if (!ctx) return -1;
  int failures = 0;
  const double r = vqbench::rate(
      [&] {
        SSL* ssl = vqtest::connectTls(ctx, server.port());
        failures += ssl == nullptr;
        vqtest::closeTls(ssl);
      },
      1.0);
  SSL_CTX_free(ctx);
  return failures ? -1 : r;
}

double oursBulk(const char* suite) {
  const vqtest::TempDir* dir = pki();
  if (!dir) return -1;
  EngineScope engine;
  vqtest::ServerOptions options;
  options.require_client_cert = false;
  options.www = true;
  vqtest::GostServer server(*dir, suite, options);
  SSL_CTX* ctx = engine.ok && server.port() ? vqtest::clientContext(*dir, suite, nullptr, nullptr) : nullptr;
  if (!ctx) return -1;
  static char buf[1 << 16];
  size_t short_reads = 0;
  const double r = vqbench::rate(
      [&] {
        SSL* ssl = vqtest::connectTls(ctx, server.port());
        size_t total = 0;
        if (ssl && SSL_write(ssl, kGet.data(), static_cast<int>(kGet.size())) > 0)
          for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
        short_reads += total < kBulkBytes;
        vqtest::closeTls(ssl);
      },
      1.0);
  SSL_CTX_free(ctx);
  return short_reads ? -1 : r * static_cast<double>(kBulkBytes) / 1e6;
}

// `openssl s_time` against the same server: connections (and bytes per connection) over
// its wall time, its start-up included.
double referenceRun(const char* suite, bool bulk) {
  const vqtest::TempDir* dir = pki();
  if (!dir) return -1;
  vqtest::ServerOptions options;
  options.require_client_cert = false;
  options.www = bulk;
  vqtest::GostServer server(*dir, suite, options);
  if (!server.port()) return -1;
  std::vector<std::string> args = {"s_time",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(server.port()),
                                   "-new",
                                   "-time",
                                   "2",
                                   "-cipher",
                                   suite,
                                   "-CAfile",
                                   dir->file("ca.pem")};
  if (bulk) {
    args.push_back("-www");
    args.push_back(std::string("/") + kBulkFile);
  }
  const auto start = std::chrono::steady_clock::now();
  const vqtest::ProcResult r = vqtest::GostOracle::openssl(args);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out(r.out.begin(), r.out.end());
  long connections = 0, real = 0, bytes = 0;
  const size_t at = out.find(" real seconds, ");
  if (!r.ok() || at == std::string::npos) return -1;
  const size_t line = out.rfind('\n', at);
  if (std::sscanf(out.c_str() + (line == std::string::npos ? 0 : line + 1),
                  "%ld connections in %ld real seconds, %ld bytes read per connection", &connections, &real,
                  &bytes) != 3 ||
      connections <= 0)
    return -1;
  if (bulk)
    return bytes < static_cast<long>(kBulkBytes) ? -1
                                                 : connections * static_cast<double>(bytes) / seconds / 1e6;
  return connections / seconds;
}

}  // namespace

VQ_BENCH(
    tls_handshake_kuznyechik, "handshakes/s", [] { return oursHandshakes(vqtest::kGostSuites[0]); },
    [] { return referenceRun(vqtest::kGostSuites[0], false); });
VQ_BENCH(
    tls_handshake_magma, "handshakes/s", [] { return oursHandshakes(vqtest::kGostSuites[1]); },
    [] { return referenceRun(vqtest::kGostSuites[1], false); });
VQ_BENCH(
    tls_handshake_legacy_gost89, "handshakes/s", [] { return oursHandshakes(vqtest::kGostSuites[2]); },
    [] { return referenceRun(vqtest::kGostSuites[2], false); });
VQ_BENCH(
    tls_bulk_kuznyechik, "MB/s", [] { return oursBulk(vqtest::kGostSuites[0]); },
    [] { return referenceRun(vqtest::kGostSuites[0], true); });
VQ_BENCH(
    tls_bulk_magma, "MB/s", [] { return oursBulk(vqtest::kGostSuites[1]); },
    [] { return referenceRun(vqtest::kGostSuites[1], true); });
VQ_BENCH(
    tls_bulk_legacy_gost89, "MB/s", [] { return oursBulk(vqtest::kGostSuites[2]); },
    [] { return referenceRun(vqtest::kGostSuites[2], true); });

#endif  // VQ_BENCH_TLS
