// GOST TLS 1.2 over loopback against the Debian GOST engine's s_server, for the three GOST
// suites: full handshakes per second and bulk MB/s (one 8 MB file per connection). Ours
// is a libssl client with our engine as default; the reference is the Debian engine on
// both sides (`openssl s_time` in a child process). Neither side presents a client
// certificate, so the figures compare the engines and not a token. The server bounds the
// wall-time figures; the `_client_cpu` cases count per second of the client's own user
// time, which the machine's other load does not change.

#if defined(VQ_BENCH_TLS)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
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

// The machine may be shared: each figure is the best of a few short windows.
constexpr int kWindows = 3;

template <class F>
double bestOf(F measure) {
  double best = -1;
  for (int i = 0; i < kWindows; ++i) {
    const double r = measure();
    if (r < 0) return -1;
    if (r > best) best = r;
  }
  return best;
}

const std::string kGet = std::string("GET /") + kBulkFile + " HTTP/1.0\r\n\r\n";

double userSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

// Calls of `body` per second of wall time, or with `cpu` per second of this process's
// user time: the client's own work, whatever else the machine runs.
double perSecond(const std::function<void()>& body, bool cpu) {
  if (!cpu) return vqbench::rate(body);
  body();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  const double user_start = userSeconds();
  size_t calls = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 0.5) {
    body();
    ++calls;
  }
  const double used = userSeconds() - user_start;
  return used > 0 ? static_cast<double>(calls) / used : -1;
}

double oursHandshakes(const char* suite, bool cpu) {
  const vqtest::TempDir* dir = pki();
  if (!dir) return -1;
  EngineScope engine;
  vqtest::ServerOptions options;
  options.require_client_cert = false;
  vqtest::GostServer server(*dir, suite, options);
  SSL_CTX* ctx = engine.ok && server.port() ? vqtest::clientContext(*dir, suite, nullptr, nullptr) : nullptr;
  if (!ctx) return -1;
  int failures = 0;
  const double r = bestOf([&] {
    return perSecond(
        [&] {
          SSL* ssl = vqtest::connectTls(ctx, server.port());
          failures += ssl == nullptr;
          vqtest::closeTls(ssl);
        },
        cpu);
  });
  SSL_CTX_free(ctx);
  return failures ? -1 : r;
}

double oursBulk(const char* suite, bool cpu) {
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
  const double r = bestOf([&] {
    return perSecond(
        [&] {
          SSL* ssl = vqtest::connectTls(ctx, server.port());
          size_t total = 0;
          if (ssl && SSL_write(ssl, kGet.data(), static_cast<int>(kGet.size())) > 0)
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
          short_reads += total < kBulkBytes;
          vqtest::closeTls(ssl);
        },
        cpu);
  });
  SSL_CTX_free(ctx);
  return short_reads ? -1 : r * static_cast<double>(kBulkBytes) / 1e6;
}

// One `openssl s_time` window against the server: connections (and bytes) over its wall
// time, its start-up included, or with `cpu` over the user time it reports.
double referenceWindow(const vqtest::TempDir& dir, int port, const char* suite, bool bulk, bool cpu) {
  std::vector<std::string> args = {"s_time",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-new",
                                   "-time",
                                   "2",
                                   "-cipher",
                                   suite,
                                   "-CAfile",
                                   dir.file("ca.pem")};
  if (bulk) {
    args.push_back("-www");
    args.push_back(std::string("/") + kBulkFile);
  }
  const auto start = std::chrono::steady_clock::now();
  const vqtest::ProcResult r = vqtest::GostOracle::openssl(args);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out(r.out.begin(), r.out.end());
  long connections = 0, real = 0, bytes = 0;
  if (cpu) {
    // "<n> connections in <user>s; <rate> connections/user sec, bytes read <total>"
    const size_t first = out.find(" connections/user sec");
    const size_t begin = first == std::string::npos ? first : out.rfind('\n', first);
    double user = 0, per_user = 0;
    long total = 0;
    if (!r.ok() || first == std::string::npos ||
        std::sscanf(out.c_str() + (begin == std::string::npos ? 0 : begin + 1),
                    "%ld connections in %lfs; %lf connections/user sec, bytes read %ld", &connections, &user,
                    &per_user, &total) != 4 ||
        user <= 0)
      return -1;
    return bulk ? static_cast<double>(total) / user / 1e6 : connections / user;
  }
  const size_t at = out.find(" real seconds, ");
  if (!r.ok() || at == std::string::npos) return -1;
  const size_t line = out.rfind('\n', at);
  if (std::sscanf(out.c_str() + (line == std::string::npos ? 0 : line + 1),
                  "%ld connections in %ld real seconds, %ld bytes read per connection", &connections, &real,
                  &bytes) != 3 ||
      connections <= 0)
    return -1;
  if (!bulk) return connections / seconds;
  return bytes < static_cast<long>(kBulkBytes) ? -1
                                               : connections * static_cast<double>(bytes) / seconds / 1e6;
}

double referenceRun(const char* suite, bool bulk, bool cpu) {
  const vqtest::TempDir* dir = pki();
  if (!dir) return -1;
  vqtest::ServerOptions options;
  options.require_client_cert = false;
  options.www = bulk;
  vqtest::GostServer server(*dir, suite, options);
  if (!server.port()) return -1;
  return bestOf([&] { return referenceWindow(*dir, server.port(), suite, bulk, cpu); });
}

}  // namespace

VQ_BENCH(
    tls_handshake_kuznyechik, "handshakes/s", [] { return oursHandshakes(vqtest::kGostSuites[0], false); },
    [] { return referenceRun(vqtest::kGostSuites[0], false, false); });
VQ_BENCH(
    tls_handshake_magma, "handshakes/s", [] { return oursHandshakes(vqtest::kGostSuites[1], false); },
    [] { return referenceRun(vqtest::kGostSuites[1], false, false); });
VQ_BENCH(
    tls_handshake_legacy_gost89, "handshakes/s", [] { return oursHandshakes(vqtest::kGostSuites[2], false); },
    [] { return referenceRun(vqtest::kGostSuites[2], false, false); });
VQ_BENCH(
    tls_handshake_kuznyechik_client_cpu, "handshakes/cpu-s",
    [] { return oursHandshakes(vqtest::kGostSuites[0], true); },
    [] { return referenceRun(vqtest::kGostSuites[0], false, true); });
VQ_BENCH(
    tls_handshake_magma_client_cpu, "handshakes/cpu-s",
    [] { return oursHandshakes(vqtest::kGostSuites[1], true); },
    [] { return referenceRun(vqtest::kGostSuites[1], false, true); });
VQ_BENCH(
    tls_handshake_legacy_gost89_client_cpu, "handshakes/cpu-s",
    [] { return oursHandshakes(vqtest::kGostSuites[2], true); },
    [] { return referenceRun(vqtest::kGostSuites[2], false, true); });
VQ_BENCH(
    tls_bulk_kuznyechik, "MB/s", [] { return oursBulk(vqtest::kGostSuites[0], false); },
    [] { return referenceRun(vqtest::kGostSuites[0], true, false); });
VQ_BENCH(
    tls_bulk_magma, "MB/s", [] { return oursBulk(vqtest::kGostSuites[1], false); },
    [] { return referenceRun(vqtest::kGostSuites[1], true, false); });
VQ_BENCH(
    tls_bulk_legacy_gost89, "MB/s", [] { return oursBulk(vqtest::kGostSuites[2], false); },
    [] { return referenceRun(vqtest::kGostSuites[2], true, false); });
VQ_BENCH(
    tls_bulk_kuznyechik_client_cpu, "MB/cpu-s", [] { return oursBulk(vqtest::kGostSuites[0], true); },
    [] { return referenceRun(vqtest::kGostSuites[0], true, true); });
VQ_BENCH(
    tls_bulk_magma_client_cpu, "MB/cpu-s", [] { return oursBulk(vqtest::kGostSuites[1], true); },
    [] { return referenceRun(vqtest::kGostSuites[1], true, true); });
VQ_BENCH(
    tls_bulk_legacy_gost89_client_cpu, "MB/cpu-s", [] { return oursBulk(vqtest::kGostSuites[2], true); },
    [] { return referenceRun(vqtest::kGostSuites[2], true, true); });

#endif  // VQ_BENCH_TLS
