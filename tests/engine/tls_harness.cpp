/*
 * Runs `openssl s_server` as a child process under the GOST oracle's configuration and drives it
 * over loopback from a libssl client in this process. makeServerPki calls the oracle's openssl to
 * make the CA and server files that a GostServer then serves. clientContext builds a TLS 1.2
 * context trusting the same ca.pem, and exchange connects with it, sends lines and checks that
 * each comes back reversed. GostServer learns its port by polling its log file, which also
 * collects the child's stderr for failure messages.
 */
#include "tls_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/err.h>

extern char** environ;

namespace vqtest {

const char* const kGostSuites[3] = {"GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "GOST2012-MAGMA-MAGMAOMAC",
                                    "LEGACY-GOST2012-GOST8912-GOST8912"};

std::string makeServerPki(const TempDir& dir, const std::string& algorithm, const std::string& paramset) {
  // Returns empty on success, else the subcommand name, such as genpkey, followed by the tool's
  // stderr.
  const auto run = [](const std::vector<std::string>& args) {
    const ProcResult r = GostOracle::openssl(args);
    return r.ok() ? std::string() : "openssl " + args[0] + ": " + r.err;
  };
  // The CA key is always gost2012_256 on TCA; each later step runs only while error is still
  // empty, so the first failure is the one returned.
  std::string error =
      run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:TCA", "-out", dir.file("ca.key")});
  if (error.empty())
    error = run({"genpkey", "-algorithm", algorithm, "-pkeyopt", "paramset:" + paramset, "-out",
                 dir.file("srv.key")});
  if (!error.empty()) return error;
  error = run({"req", "-new", "-x509", "-key", dir.file("ca.key"), "-subj", "/CN=Test CA", "-days", "2",
               "-out", dir.file("ca.pem")});
  if (error.empty())
    error = run(
        {"req", "-new", "-key", dir.file("srv.key"), "-subj", "/CN=localhost", "-out", dir.file("srv.csr")});
  if (error.empty())
    error = run({"x509", "-req", "-in", dir.file("srv.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
                 dir.file("ca.key"), "-set_serial", "2", "-days", "2", "-out", dir.file("srv.pem")});
  return error;
}

GostServer::GostServer(const TempDir& dir, const std::string& suite, const ServerOptions& options)
    : m_log(dir.file("s_server-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log")) {
  std::vector<std::string> args = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:0",
                                   "-cert",   dir.file(options.cert),
                                   "-key",    dir.file(options.key),
                                   "-CAfile", dir.file(options.caFile),
                                   "-tls1_2", "-cipher",
                                   suite,     options.www ? "-WWW" : "-rev"};
  if (options.require_client_cert) {
    args.push_back("-Verify");
    args.push_back("1");
  }
  if (options.naccept > 0) {
    args.push_back("-naccept");
    args.push_back(std::to_string(options.naccept));
  }
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  // argv points into args, which has to outlive posix_spawnp.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // The oracle's OPENSSL_CONF goes first and any inherited one is dropped (13 is the length of
  // "OPENSSL_CONF="), so the child sees exactly one.
  std::vector<std::string> env_store = {"OPENSSL_CONF=" + GostOracle::configPath()};
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "OPENSSL_CONF=", 13) != 0) env_store.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin reads /dev/null, stdout goes to the log and stderr is duplicated onto it; the child runs
  // in the directory, which -WWW serves files from.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  const int rc = posix_spawnp(&m_pid, "openssl", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    m_pid = -1;
    return;
  }
  // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = output();
    const size_t at = out.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) {
      m_port = atoi(out.c_str() + at + 17);
      if (m_port > 0) return;
    }
    // A child that exited before listening is reaped here and leaves port 0; after ten seconds
    // without the line the port also stays 0, and the destructor still kills the child.
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

GostServer::~GostServer() {
  // SIGTERM followed by a blocking waitpid reaps the child before its log or directory go away.
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
}

std::string GostServer::output() const {
  std::ifstream in(m_log);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

std::string sslErrors() {
  std::string out;
  // Drains the thread's OpenSSL error queue, one line per entry, leaving it empty.
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += std::string(buf) + "\n";
  }
  return out;
}

int connectSocket(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SSL_CTX* clientContext(const TempDir& dir, const std::string& suite, X509* cert, EVP_PKEY* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Equal min and max versions pin TLS 1.2; the first failing step leaves ok false and skips the
  // rest.
  const bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_cipher_list(ctx, suite.c_str()) == 1 &&
                  SSL_CTX_load_verify_locations(ctx, dir.file("ca.pem").c_str(), nullptr) == 1 &&
                  (!cert || SSL_CTX_use_certificate(ctx, cert) == 1) &&
                  (!key || SSL_CTX_use_PrivateKey(ctx, key) == 1);
  if (!ok) {
    fprintf(stderr, "client context for %s:\n%s", suite.c_str(), sslErrors().c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Every connection a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Without this, a session ticket could let the second connection resume and skip the full
  // handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

SSL* connectTls(SSL_CTX* ctx, int port) {
  const int fd = connectSocket(port);
  if (fd < 0) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  return ssl;
}

void closeTls(SSL* ssl) {
  if (!ssl) return;
  // The descriptor is read before SSL_free; an SSL does not close a descriptor given by
  // SSL_set_fd, so it is closed here.
  const int fd = SSL_get_fd(ssl);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
}

std::string exchange(SSL_CTX* ctx, int port, const std::vector<std::string>& lines) {
  // Cleared first, so the reported errors come from this exchange only.
  ERR_clear_error();
  SSL* ssl = connectTls(ctx, port);
  if (!ssl) return "handshake failed:\n" + sslErrors();
  std::string error;
  for (const std::string& line : lines) {
    const std::string sent = line + "\n";
    if (SSL_write(ssl, sent.data(), static_cast<int>(sent.size())) != static_cast<int>(sent.size())) {
      error = "write failed:\n" + sslErrors();
      break;
    }
    std::string got;
    char c;
    // Reads one byte at a time up to the newline and stops after one byte more than was sent; for
    // "hello\n" that is at most 7 bytes, so an overlong reply still ends the loop.
    while (got.size() <= sent.size() && SSL_read(ssl, &c, 1) == 1) {
      got += c;
      if (c == '\n') break;
    }
    // "hello" expects "olleh\n".
    const std::string want = std::string(line.rbegin(), line.rend()) + "\n";
    if (got != want) {
      error = "wrong reply of " + std::to_string(got.size()) + " bytes to a line of " +
              std::to_string(line.size()) + "\n" + sslErrors();
      break;
    }
  }
  closeTls(ssl);
  return error;
}

}  // namespace vqtest
