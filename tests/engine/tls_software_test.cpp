// TLS 1.2 through libssl in a process whose default engine, for every method, is ours,
// with software keys only: a GOST client against `openssl s_server -engine gost`, and an
// RSA server for the Debian `openssl s_client`. libssl fails on any error left queued, so
// the queue must stay empty.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine_test.h"
#include "tls_harness.h"

namespace {

using vqtest::TempDir;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new vqtest::SslEngineEnvironment);

// Peeks at the oldest queued error without removing it, so the caller can report it and later
// checks still see it; the empty string stands for an empty queue, which is what every check here
// expects.
std::string queued() {
  const unsigned long e = ERR_peek_error();
  return e ? vqtest::errorText(e) : "";
}

struct GostCase {
  const char* suite;
  const char* algorithm;  // of the server key
  const char* paramset;
};

// gtest prints a parameter with this in test output and failure messages, so only the cipher suite
// string is shown instead of the struct's raw bytes.
void PrintTo(const GostCase& c, std::ostream* os) {
  *os << c.suite;
}

class GostServerSuite : public ::testing::TestWithParam<GostCase> {};

TEST_P(GostServerSuite, SoftwareClientHandshakesWithAnEmptyErrorQueue) {
  if (!vqtest::GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
  const GostCase& c = GetParam();
  TempDir dir;
  const std::string error = vqtest::makeServerPki(dir, c.algorithm, c.paramset);
  ASSERT_EQ(error, "");
  vqtest::GostServer server(dir, c.suite, {2, false});
  ASSERT_GT(server.port(), 0) << server.output();
  SSL_CTX* ctx = vqtest::clientContext(dir, c.suite, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  // Two rounds on one client context, each with a short line and a 3001-byte message, and the
  // queue is checked after each round, so an error left behind by the first round fails the test
  // before the second one starts.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(vqtest::exchange(ctx, server.port(), {"hello", std::string(3000, 'q') + "!"}), "")
        << server.output();
    EXPECT_EQ(queued(), "");
  }
  SSL_CTX_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Suites, GostServerSuite,
                         ::testing::Values(GostCase{"GOST2001-NULL-GOST94@SECLEVEL=0", "gost2001", "A"},
                                           GostCase{vqtest::kGostSuites[0], "gost2012_256", "TCA"},
                                           GostCase{vqtest::kGostSuites[1], "gost2012_512", "A"},
                                           GostCase{vqtest::kGostSuites[2], "gost2012_256", "TCB"}),
                         [](const ::testing::TestParamInfo<GostCase>& info) {
                           // Cuts the suite string at '@' and turns dashes into underscores,
                           // because gtest names may hold only letters, digits and underscores:
                           // "GOST2001-NULL-GOST94@SECLEVEL=0" becomes "GOST2001_NULL_GOST94".
                           std::string name = info.param.suite;
                           name = name.substr(0, name.find('@'));
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// One connection served on 127.0.0.1: handshake, one line read and sent back reversed.
class LineServer {
 public:
  // Binds to port 0 on loopback, because addr is zeroed, and reads back the port the kernel chose
  // through getsockname. On any failure it returns before m_port is set and before the thread
  // starts, so port() stays 0, which the test asserts against.
  explicit LineServer(SSL_CTX* ctx) : m_ctx(ctx) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_fd, 1) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_port = ntohs(addr.sin_port);
    // The thread starts only after m_port is set and serves a single accepted connection.
    m_thread = std::thread([this] { serve(); });
  }
  // Joins first, so the listening socket is closed only after serve() has finished with it.
  ~LineServer() {
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  int port() const { return m_port; }
  // What went wrong, once the connection is over.
  std::string result() {
    // Joining before the read makes m_result the final value written by serve(); a second call
    // finds the thread already joined and returns the same string.
    if (m_thread.joinable()) m_thread.join();
    return m_result;
  }

 private:
  void serve() {
    const int fd = accept(m_fd, nullptr, nullptr);
    SSL* ssl = fd >= 0 ? SSL_new(m_ctx) : nullptr;
    // The message carries the oldest queued error, which is still queued because queued() only
    // peeks.
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      m_result = "handshake: " + queued();
    } else if (!queued().empty()) {
      m_result = "queued after the handshake: " + queued();
    } else {
      std::string line;
      char ch;
      while (line.size() < 1000 && SSL_read(ssl, &ch, 1) == 1 && ch != '\n') line += ch;
      // Reverses the line and ends it with a newline, so "abc" is sent back as "cba\n"; the
      // client's output is searched for the reversed text.
      const std::string reply = std::string(line.rbegin(), line.rend()) + "\n";
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) != static_cast<int>(reply.size()))
        m_result = "write: " + queued();
      // Sends close_notify. The client runs with -ign_eof, so it keeps reading after its stdin
      // ends and stops once the server closes.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    if (fd >= 0) close(fd);
    // OpenSSL keeps one error queue per thread, so this empties the server thread's queue; the
    // test thread's queue is untouched.
    ERR_clear_error();
  }

  // Not owned: the test frees the context only after the server's scope has ended and its thread
  // has been joined.
  SSL_CTX* m_ctx;
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
  std::string m_result;
};

// RSA key transport decrypts with the TLS padding of OpenSSL's own RSA code.
TEST(RsaServer, ServesTheDebianClient) {
  TempDir dir;
  // Self-signed RSA certificate for localhost. -nodes leaves the key unencrypted, so
  // SSL_CTX_use_PrivateKey_file needs no passphrase callback.
  const vqtest::ProcResult made = vqtest::runProcess(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("srv.key"), "-out",
       dir.file("srv.pem"), "-subj", "/CN=localhost", "-days", "2"});
  ASSERT_TRUE(made.ok()) << made.err;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, dir.file("srv.pem").c_str(), SSL_FILETYPE_PEM), 1) << queued();
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, dir.file("srv.key").c_str(), SSL_FILETYPE_PEM), 1);
  // AES256-SHA uses RSA key transport, so the server's RSA decryption is exercised. The cipher
  // list does not apply to TLS 1.3, so the protocol is capped at 1.2.
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, "AES256-SHA"), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION), 1);
  {
    // The inner scope destroys the server, joining its thread, before the context is freed.
    LineServer server(ctx);
    ASSERT_GT(server.port(), 0);
    const std::string line = "line for the RSA server";
    // The client gets the line on stdin. -verify_return_error makes the handshake fail unless the
    // certificate verifies against srv.pem.
    const vqtest::ProcResult client = vqtest::runProcess(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-tls1_2",
         "-cipher", "AES256-SHA", "-CAfile", dir.file("srv.pem"), "-verify_return_error", "-ign_eof"},
        vqtest::bytes(line + "\n"));
    EXPECT_EQ(server.result(), "");
    const std::string out(client.out.begin(), client.out.end());
    // Finding the reversed line shows the whole round trip went through the server.
    EXPECT_NE(out.find(std::string(line.rbegin(), line.rend())), std::string::npos) << out << client.err;
    EXPECT_NE(out.find("Cipher is AES256-SHA"), std::string::npos) << out;
  }
  SSL_CTX_free(ctx);
}

}  // namespace
