#pragma once
// GOST TLS 1.2 on loopback: `openssl s_server` of the Debian GOST engine in a child
// process (line-reversing, client certificate required), and a libssl client in this
// process whose GOST algorithms come from the engine set as default before SSL_CTX_new.

#include <sys/types.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "oracle.h"

namespace vqtest {

// The three GOST TLS 1.2 suites of a token client.
extern const char* const kGostSuites[3];

// CA, server key and certificate made by the Debian engine in `dir` (ca.pem, ca.key,
// srv.pem, srv.key), the server key of the `genpkey` algorithm and parameter set given;
// empty on success, else what failed.
std::string makeServerPki(const TempDir& dir, const std::string& algorithm = "gost2012_256",
                          const std::string& paramset = "TCA");

struct ServerOptions {
  int naccept = 0;  // connections to serve; 0: until stopped
  bool require_client_cert = true;
  bool www = false;  // serve the files of the directory (-WWW) instead of reversing lines
  std::string cert = "srv.pem", key = "srv.key", caFile = "ca.pem";  // in the directory
  std::vector<std::string> extraArgs{};                              // appended as given
};

// `openssl s_server -engine gost` on 127.0.0.1 with an ephemeral port, run in `dir`.
class GostServer {
 public:
  GostServer(const TempDir& dir, const std::string& suite, const ServerOptions& options = {});
  ~GostServer();
  GostServer(const GostServer&) = delete;
  GostServer& operator=(const GostServer&) = delete;

  int port() const { return m_port; }  // 0 when the server did not start
  std::string output() const;          // what it printed so far

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_log;
};

// A TLS 1.2 client context offering only `suite`, trusting ca.pem of `dir`, with the
// client certificate and key when given; null after printing OpenSSL's errors.
SSL_CTX* clientContext(const TempDir& dir, const std::string& suite, X509* cert, EVP_PKEY* key);

// One connection: a full handshake, then each line of `lines` sent and its reversal read
// back. Empty on success, else what failed.
std::string exchange(SSL_CTX* ctx, int port, const std::vector<std::string>& lines);

// A connected TLS session for bulk transfers; null on failure.
SSL* connectTls(SSL_CTX* ctx, int port);
void closeTls(SSL* ssl);

}  // namespace vqtest
