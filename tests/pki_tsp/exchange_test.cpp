// The HTTP exchange with a time-stamp authority: the request as the authority receives
// it, directly and through a proxy, each failure of the reply, the time limits, and the
// URL and proxy texts refused before any connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "Network.h"
#include "Tsp.h"
#include "proxy.h"
#include "tsa.h"

namespace {

struct Outcome {
  int code = 0;
  std::string comment;
};

Outcome send(const std::vector<unsigned char>& request, const std::string& url) {
  try {
    sendTsRequestInternal(request, url);
    return {};
  } catch (const Exception& e) {
    const std::string* comment = boost::get_error_info<CommentInfo>(e);
    return {e.errorCode(), comment ? *comment : ""};
  }
}

bool writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// Why this process cannot be given a network and mount namespace of its own in which the
// resolver's configuration names a loopback UDP socket that takes queries and never
// answers; empty once it has been. For a forked child only.
std::string enterSilentResolverNamespace(const std::string& dir) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    // Without privileges, as the root of a user namespace of our own.
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
      return std::string("no namespace: ") + std::strerror(errno);
    if (!writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + gid + " 1"))
      return "no user mapping";
  }
  const std::string conf = dir + "/resolv.conf";
  // One try per query, each waiting as long as the resolver allows.
  if (!(std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"))
    return "cannot write " + conf;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("cannot mount the resolver configuration: ") + std::strerror(errno);
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return "no loopback interface";
  loopback.ifr_flags |= IFF_UP;
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return "cannot bring up the loopback interface";
  // Bound, so that queries queue here instead of being refused; never read nor answered.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::string("cannot bind the silent resolver: ") + std::strerror(errno);
  return "";
}

// The process's peak resident memory since the last reset, in KiB; -1 when unreadable.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool resetPeak() { return writeText("/proc/self/clear_refs", "5"); }

std::string recorded(const std::string& target, const std::string& host, std::size_t length) {
  return R"({"line": "POST )" + target + R"( HTTP/1.1", "headers": [["Host", ")" + host +
         R"("], ["User-Agent", "Boost.Beast/345"], ["Content-Type", "application/timestamp-query"], )"
         R"(["Content-Length", ")" + std::to_string(length) + R"("]]})";
}

class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tsa = new vqtest::TsaServer;
    const vqtest::ProcResult query = vqtest::runProcess(
        {"openssl", "ts", "-query", "-digest", std::string(64, 'a'), "-sha256", "-cert"}, {},
        {{"OPENSSL_CONF", "/dev/null"}});
    ASSERT_TRUE(query.ok()) << query.err;
    request = new std::vector<unsigned char>(query.out.begin(), query.out.end());
  }
  static void TearDownTestSuite() {
    delete request;
    delete tsa;
  }
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
  }
  void TearDown() override { setTsExchangeLimits({}); }

  // `openssl ts -verify` of a reply to `request` against the authority's root `ca`.
  static vqtest::ProcResult verify(const std::vector<unsigned char>& reply, const std::string& ca) {
    vqtest::TempDir dir;
    dir.write("reply.tsr", reply);
    dir.write("query.tsq", *request);
    return tsa->openssl({"ts", "-verify", "-queryfile", dir.file("query.tsq"), "-in", dir.file("reply.tsr"),
                         "-CAfile", tsa->path(ca)});
  }

  static vqtest::TsaServer* tsa;
  static std::vector<unsigned char>* request;
};

vqtest::TsaServer* ExchangeTest::tsa = nullptr;
std::vector<unsigned char>* ExchangeTest::request = nullptr;

TEST_F(ExchangeTest, PostsExactlyTheFourHeaderFieldsAndReturnsTheGrantedReply) {
  const std::vector<unsigned char> body = sendTsRequestInternal(*request, tsa->url("gost"));
  EXPECT_EQ(tsa->requests().back(), recorded("/gost", "127.0.0.1", request->size()));
  const vqtest::ProcResult verified = verify(body, "gost_ca.pem");
  EXPECT_TRUE(verified.ok()) << verified.err;

  // Without scheme and path: plain HTTP to "/".
  sendTsRequestInternal(*request, "127.0.0.1:" + std::to_string(tsa->port()));
  EXPECT_EQ(tsa->requests().back(), recorded("/", "127.0.0.1", request->size()));
}

// However it is sent, a reply's chunk extensions and trailer section of up to 2 KiB each are
// read past.
TEST_F(ExchangeTest, AChunkedReplyWithLongExtensionAndTrailerIsReturnedWhole) {
  const vqtest::ProcResult verified = verify(sendTsRequestInternal(*request, tsa->url("chunked")), "rsa_ca.pem");
  EXPECT_TRUE(verified.ok()) << verified.err;
}

TEST_F(ExchangeTest, ThroughTheProxyTheTargetIsTheUrlAsGivenAndHostTheAuthority) {
  const std::string proxy = "127.0.0.1:" + std::to_string(tsa->port());
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(variable);
    setenv(variable, ("http://" + proxy + "/").c_str(), 1);
    const std::string url = "http://tsa.example.invalid:8080/rsa";
    EXPECT_EQ(send(*request, url).code, 0);
    EXPECT_EQ(tsa->requests().back(), recorded(url, "tsa.example.invalid", request->size()));
    EXPECT_EQ(send(*request, "tsa.example.invalid/rsa").code, 0);
    EXPECT_EQ(tsa->requests().back(), recorded("tsa.example.invalid/rsa", "tsa.example.invalid", request->size()));
    unsetenv(variable);
  }
  // http_proxy wins over HTTP_PROXY.
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTP_PROXY", "127.0.0.1:1", 1);
  EXPECT_EQ(send(*request, "http://tsa.example.invalid/rsa").code, 0);
}

TEST_F(ExchangeTest, EachFailingReplyHasItsCode) {
  const struct {
    std::string url;
    int code;
    const char* comment;
  } rows[] = {
      {"http://tsa.example.invalid/rsa", HostNotFoundException::kCode, "Can't resolve host http://tsa.example.invalid/rsa"},
      {tsa->url("404"), HttpErrorException::kCode, "Http status code: 404"},
      {tsa->url("ctparam"), HttpErrorException::kCode, "Incorrect content type"},
      {tsa->url("empty"), EmptyResponseBodyException::kCode, ""},
      {tsa->url("garbage"), DeserializeResponseBodyErrorException::kCode, nullptr},
      {tsa->url("reject"), TsTokenMissedException::kCode, ""},
      {tsa->url("big"), ServerReceiveErrorException::kCode, nullptr},
      {tsa->url("close"), ServerReceiveErrorException::kCode, nullptr},
      {"http://127.0.0.1:1/rsa", ServerConnectionErrorException::kCode, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const Outcome outcome = send(*request, row.url);
    EXPECT_EQ(outcome.code, row.code);
    if (row.comment) {
      EXPECT_EQ(outcome.comment, row.comment);
    }
  }
}

TEST_F(ExchangeTest, TimeLimitsEndASilentAuthorityAndAConnectionThatNeverCompletes) {
  setTsExchangeLimits({std::chrono::milliseconds(500), std::chrono::milliseconds(1500)});
  const vqtest::StuckListener stuck;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(*request, "http://127.0.0.1:" + std::to_string(stuck.port()) + "/").code,
            ServerConnectionErrorException::kCode);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(*request, tsa->url("silence")).code, ServerReceiveErrorException::kCode);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An authority that never stops sending: a chunk line or a trailer section that never ends
// overflows the bounded read buffer at once, endless valid chunks end at the time limit. The
// peak may grow by a few MiB (the sanitizers' first allocations); unbounded, it grows by GiBs.
TEST_F(ExchangeTest, AnEndlessReplyEndsAtTheReadBoundOrTheTimeLimit) {
  setTsExchangeLimits({std::chrono::milliseconds(500), std::chrono::milliseconds(2000)});
  const struct {
    const char* mode;
    const char* comment;
  } rows[] = {
      {"endless-line", "buffer overflow"},
      {"endless-trailer", "buffer overflow"},
      {"endless-chunks", "The socket was closed due to a timeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    ASSERT_TRUE(resetPeak());
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = send(*request, tsa->url(row.mode));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    EXPECT_EQ(outcome.code, ServerReceiveErrorException::kCode);
    EXPECT_EQ(outcome.comment, row.comment);
    EXPECT_LT(peakKiB() - before, 8192) << "KiB";
  }
}

// Resolution counts against the connection's limit: a resolver that never answers ends
// there as a connection failure, not after the resolver's own retries.
TEST_F(ExchangeTest, AResolverThatNeverAnswersEndsAtTheConnectionLimit) {
  setTsExchangeLimits({std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)});
  const vqtest::TempDir dir;
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(channel[0]);
    std::string report = enterSilentResolverNamespace(dir.path());
    if (report.empty()) {
      const auto start = std::chrono::steady_clock::now();
      const Outcome outcome = send(*request, "http://tsa.example.test/rsa");
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      report = "ran " + std::to_string(outcome.code) + " " + std::to_string(elapsed.count()) + " " +
               outcome.comment;
    } else {
      report = "skip " + report;
    }
    const bool written =
        ::write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  if (report.rfind("skip ", 0) == 0) GTEST_SKIP() << report.substr(5);
  std::istringstream fields(report);
  std::string word, comment;
  int code = 0;
  long milliseconds = 0;
  fields >> word >> code >> milliseconds;
  std::getline(fields >> std::ws, comment);
  EXPECT_EQ(code, ServerConnectionErrorException::kCode) << comment;
  EXPECT_GE(milliseconds, 900);
  EXPECT_LT(milliseconds, 5000);
}

TEST_F(ExchangeTest, AnAuthorityThatStopsReadingEndsTheSendAtTheTimeLimit) {
  setTsExchangeLimits({std::chrono::milliseconds(500), std::chrono::milliseconds(1500)});
  // Far more than the loopback socket buffers hold, so the write blocks.
  const std::vector<unsigned char> large(32 << 20, 0x30);
  const std::size_t before = tsa->requests().size();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(large, tsa->url("deaf")).code, ServerSendErrorException::kCode);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The header reached the authority (a busy one records it late).
  for (int i = 0; i < 100 && tsa->requests().size() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tsa->requests().back(), recorded("/deaf", "127.0.0.1", large.size()));
}

TEST_F(ExchangeTest, RefusedUrlsAndProxiesFailBeforeAnyConnection) {
  const std::size_t before = tsa->requests().size();
  const std::string authority = "127.0.0.1:" + std::to_string(tsa->port());
  const struct {
    std::string url;
    const char* comment;
  } rows[] = {
      {"https://" + authority + "/rsa", "Only http protocol supported"},
      {"HTTP://" + authority + "/rsa", "Only http protocol supported"},
      {"http://" + authority + "/rsa?x=1", "Can't parse URI"},
      {"http://" + authority + "/rsa#x", "Can't parse URI"},
      {"http://" + authority + "/rsa HTTP/1.0\r\nX: y", "Can't parse URI"},
      {"http://" + authority + "/rsa\r\nX-Injected: 1", "Can't parse URI"},
      {"http://" + authority + "/r\tsa", "Can't parse URI"},
      {"http://" + authority + "/rsa\x7f", "Can't parse URI"},
      {"http://" + authority + "/" + std::string(100000, 'a') + "?", "Can't parse URI"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url.substr(0, 80));
    const Outcome outcome = send(*request, row.url);
    EXPECT_EQ(outcome.code, BadParamsException::kCode);
    EXPECT_EQ(outcome.comment, row.comment);
  }
  // The scheme is refused before the proxy text is looked at.
  setenv("http_proxy", "http://bad host:3128", 1);
  EXPECT_EQ(send(*request, "https://" + authority + "/").comment, "Only http protocol supported");
  EXPECT_EQ(send(*request, tsa->url("rsa")).comment, "Can't parse URI");
  EXPECT_EQ(tsa->requests().size(), before);
}

TEST(UriTest, SplitsSchemeHostPortAndPath) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
  } rows[] = {
      {"http://tsa.example:8080/a/b", "http", "tsa.example", "8080", "/a/b"},
      {"tsa.example", "", "tsa.example", "", ""},
      {"tsa.example:/x", "", "tsa.example", "", "/x"},
      {"a,b://h:p0rt", "a,b", "h", "p0rt", ""},
      {"http://[::1]", "http", "[", ":1]", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const Uri uri(row.text);
    EXPECT_EQ(uri.scheme(), row.scheme);
    EXPECT_EQ(uri.host(), row.host);
    EXPECT_EQ(uri.port(), row.port);
    EXPECT_EQ(uri.path(), row.path);
  }
}

TEST(ProxySettingTest, ReadsHostAndPortOfAnHttpProxyText) {
  const struct {
    const char* text;
    const char* host;  // nullptr: no proxy
    unsigned port;
  } rows[] = {
      {"http://proxy.example:3128/", "proxy.example", 3128},
      {"proxy.example:3128", "proxy.example", 3128},
      {"http://user:secret@proxy.example:8080", "proxy.example", 8080},
      {"proxy.example", nullptr, 0},
      {"http://proxy.example/", nullptr, 0},
      {"https://proxy.example:3128", nullptr, 0},
      {"socks5://proxy.example:1080", nullptr, 0},
      {"proxy.example:31x8", nullptr, 0},
      {"proxy.example:0", nullptr, 0},
      {"proxy.example:65536", nullptr, 0},
      {":3128", nullptr, 0},
      {"http://proxy.example:3128/path", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    vqsysinfo::HttpProxySetting setting;
    ASSERT_EQ(vqsysinfo::parseHttpProxy(row.text, setting), row.host != nullptr);
    if (!row.host) continue;
    EXPECT_TRUE(setting.enabled);
    EXPECT_EQ(setting.host, row.host);
    EXPECT_EQ(setting.port, row.port);
  }
  unsetenv("HTTP_PROXY");
  setenv("http_proxy", "http://p.example:81", 1);
  EXPECT_EQ(getSystemProxy(), "p.example:81");
  unsetenv("http_proxy");
  EXPECT_EQ(getSystemProxy(), "");
}

}  // namespace
