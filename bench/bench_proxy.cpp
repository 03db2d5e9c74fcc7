// vqbridge's local proxy against a direct GOST TLS client. The target is the Python
// HTTP/1.1 server behind GOST TLS 1.2 (Debian GOST engine) with small bodies. Ours:
// vqbridge as a child in a private mount namespace that trusts the test CA, its
// credential registered over native messaging; requests go to it in plain HTTP. The
// reference: this program in --reference mode, in the same kind of namespace, as a
// libssl client with our engine and the same token key, set up by the host's own token
// and TLS context code. Figures: keep-alive requests/s and latency on 1, 10 and 100
// connections; new connections/s, each with a full handshake and token signature;
// vqbridge's RSS growth per idle keep-alive connection (and its fiber stacks' share) and
// its CPU time per request; the stack depth of a handshake with its token signature.
// Rates and latencies are medians of R rounds per side, S/R seconds each, taken in turn.
//
//   vq_bench_proxy [--seconds S] [--rounds R] [--idle N] [--cases 1,10,100,new,idle,stack]

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/context/stack_context.hpp>
#include <boost/context/stack_traits.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>
#include <nlohmann/json.hpp>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

#include "ApiService.h"
#include "CertManager.h"
#include "Log.h"
#include "Run.h"
#include "Server.h"
#include "SslCtxKeeper.h"
#include "TokenManager.h"
#include "pkcs11/Pkcs11.h"

// posix_spawnp passes this at each call, so a child sees whatever setenv has set in this process
// just before it is spawned; setUp and referenceFigures rely on that.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Used four ways: the module's initial user PIN, vqtokenfill's login, the reference's token login
// and the login vqbridge is asked to make.
constexpr const char* kPin = "51930486";
constexpr const char* kSoPin = "30692047";
// Written only into the OpenSSL configuration that the target server is started with.
constexpr const char* kDebianEngine = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so";
// Both sides request this same target, so the two are compared on responses of the same size.
constexpr const char* kPath = "/size/100";
// Used as vqbridge's descriptor limit, through prlimit, and as the cap on this process's own soft
// limit.
constexpr int kDescriptors = 4096;

// Throws; main catches it, in reference mode as well, prints the message and exits with 1.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The directory of the running executable, from which vqtokenfill, vqbridge and the PKCS#11 module
// are found.
std::string selfDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// --- child processes ---

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin, when piped
  int out = -1;  // its stdout, when piped

  // Closes stdin first, so the child gets end of input before SIGTERM, then reaps it. All fields
  // are reset afterwards, so a second call does nothing.
  void stop() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    in = out = -1;
    pid = -1;
  }
};

// Pipes are made close-on-exec, so only the copies dup2'd onto the child's 0 and 1 survive into
// it. in stays -1 unless pipeIn is set.
Child spawn(const std::vector<std::string>& argv, bool pipeIn, const std::string& errFile) {
  int in[2] = {-1, -1}, out[2];
  if ((pipeIn && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeIn) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Append mode lets several children share one log file without overwriting each other's stderr.
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  // The p variant searches PATH, so bare names such as python3, prlimit and unshare resolve.
  const int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or reads on out would never see end-of-file
  // after the child exits.
  close(out[1]);
  if (pipeIn) close(in[0]);
  if (rc != 0) fail("cannot start " + argv[0]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Reads a byte at a time so nothing past the newline is taken from the pipe. On end-of-file with
// nothing read it returns "", which callers treat as failure.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Drains stdout to end-of-file before waiting, so a child that writes a lot cannot block on a full
// pipe. A nonzero exit or a signal throws with the whole log, which may also hold earlier
// children's output.
void run(const std::vector<std::string>& argv, const std::string& errFile) {
  Child child = spawn(argv, false, errFile);
  char buffer[256];
  while (read(child.out, buffer, sizeof buffer) > 0) {
  }
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(errFile);
    fail(argv[0] + " failed: " + std::string(std::istreambuf_iterator<char>(log), {}));
  }
}

// The command prefix of a private mount namespace whose trusted store holds `caPem`.
std::vector<std::string> namespacePrefix(const std::string& caPem) {
  // Mounts a tmpfs over /var/opt inside the new namespace, so the CA copy is visible only to this
  // child. sh -c takes the argument after the script as $0, so exec "$0" "$@" replaces the shell
  // with whatever the caller appends to this prefix.
  const std::string script =
      "mount -t tmpfs tmpfs /var/opt && mkdir -p /var/opt/osmiraco/certs/root && cp '" + caPem +
      "' /var/opt/osmiraco/certs/root/ && chmod 644 /var/opt/osmiraco/certs/root/* && exec \"$0\" \"$@\"";
  // --map-root-user gives the mapped root that mount needs without real privileges.
  return {"unshare", "--map-root-user", "--mount", "sh", "-c", script};
}

// --- the host's side of native messaging ---

void writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) fail("write");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Returns false on end-of-file or error, letting callers tell that vqbridge has ended.
bool readFully(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A Thrift transport over native-messaging frames: a 4-byte length in host byte order, then JSON.
// Outgoing Thrift text is buffered and sent on flush as the payload of a type-2, channel-0 frame;
// read serves the payloads of such frames back as text.
class NativeChannel : public apache::thrift::transport::TVirtualTransport<NativeChannel> {
 public:
  explicit NativeChannel(Child* host) : m_host(host) {}

  void sendFrame(const Json& message) {
    const std::string body = message.dump();
    const auto size = static_cast<std::uint32_t>(body.size());
    writeAll(m_host->in, &size, sizeof size);
    writeAll(m_host->in, body.data(), body.size());
  }
  Json readFrame() {
    std::uint32_t size = 0;
    // The length is read in host byte order, matching sendFrame.
    if (!readFully(m_host->out, &size, sizeof size)) fail("vqbridge ended");
    std::string body(size, '\0');
    if (!readFully(m_host->out, body.data(), size)) fail("vqbridge ended");
    return Json::parse(body);
  }

  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buffer, uint32_t length) {
    // Frames of any other type or channel are dropped. An accepted payload is serialised back to
    // text for the Thrift JSON reader.
    while (m_position == m_in.size()) {
      const Json message = readFrame();
      if (message.value("type", -1) == 2 && message.value("channel", -1) == 0) {
        m_in = message["payload"].dump();
        m_position = 0;
      }
    }
    // Hands out at most what is left of the current payload; Thrift's readAll keeps calling until
    // it has the bytes it needs.
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(m_in.size() - m_position));
    std::memcpy(buffer, m_in.data() + m_position, n);
    m_position += n;
    return n;
  }
  // Only buffers; nothing reaches vqbridge until flush.
  void write(const uint8_t* buffer, uint32_t length) { m_out.append(reinterpret_cast<const char*>(buffer), length); }
  void flush() override {
    // The buffered text is parsed, so the payload travels as a JSON value rather than a string.
    // m_out must therefore hold one complete JSON message at each flush.
    sendFrame(Json{{"type", 2}, {"channel", 0}, {"payload", Json::parse(m_out)}});
    m_out.clear();
  }

 private:
  // Not owned: the Child must outlive the channel.
  Child* m_host;
  std::string m_in, m_out;
  size_t m_position = 0;
};

// --- HTTP/1.1 clients: plain to the proxy, TLS straight to the target ---

int connectTcp(int port) {
  // Loopback only. TCP_NODELAY keeps Nagle's algorithm from holding back small requests, which
  // would otherwise dominate the latency figures.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    fail("connect");
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Keeps received bytes in m_buffer across exchanges; subclasses only move bytes. The destructor
// closes the socket after any subclass destructor has run, so a TLS close_notify goes out first.
class Connection {
 public:
  virtual ~Connection() { close(m_fd); }

  // One request and its whole response; false when the response did not come.
  bool exchange(const std::string& request) {
    // Accepts only a 200 whose Content-Length lies inside the header. The response ends at header
    // end + 4 + length; for example, "\r\n\r\n" at 116 and Content-Length 100 give 220 bytes. Any
    // bytes beyond that stay for the next exchange.
    if (!send(request.data(), request.size())) return false;
    size_t headerEnd;
    while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    const size_t field = m_buffer.find("Content-Length: ");
    // field > headerEnd rejects a Content-Length text that was found only in the body.
    if (m_buffer.compare(0, 12, "HTTP/1.1 200") != 0 || field == std::string::npos || field > headerEnd)
      return false;
    const size_t total = headerEnd + 4 + std::stoul(m_buffer.substr(field + 16));
    while (m_buffer.size() < total)
      if (!fill()) return false;
    m_buffer.erase(0, total);
    return true;
  }

 protected:
  explicit Connection(int fd) : m_fd(fd) {}
  virtual bool send(const char* data, size_t size) = 0;
  virtual int receive(char* data, int size) = 0;
  int m_fd;

 private:
  // receive returning 0 (peer closed) or a negative value (error) ends the exchange as a failure.
  bool fill() {
    char piece[16384];
    const int n = receive(piece, sizeof piece);
    if (n <= 0) return false;
    m_buffer.append(piece, static_cast<size_t>(n));
    return true;
  }
  std::string m_buffer;
};

class PlainConnection : public Connection {
 public:
  explicit PlainConnection(int port) : Connection(connectTcp(port)) {}

 protected:
  bool send(const char* data, size_t size) override {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A short send counts as failure.
    return ::send(m_fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  int receive(char* data, int size) override { return static_cast<int>(recv(m_fd, data, size, 0)); }
};

class TlsConnection : public Connection {
 public:
  // Blocking TCP connect and full TLS handshake with SNI "localhost". If it fails, the SSL is
  // freed here, and the already-built base still closes the socket as the exception unwinds.
  TlsConnection(SSL_CTX* context, int port) : Connection(connectTcp(port)), m_ssl(SSL_new(context)) {
    SSL_set_tlsext_host_name(m_ssl, "localhost");
    SSL_set_fd(m_ssl, m_fd);
    if (SSL_connect(m_ssl) != 1) {
      SSL_free(m_ssl);
      fail("handshake");
    }
  }
  ~TlsConnection() override {
    // Sends close_notify; the base destructor closes the socket afterwards.
    SSL_shutdown(m_ssl);
    SSL_free(m_ssl);
  }

 protected:
  bool send(const char* data, size_t size) override {
    return SSL_write(m_ssl, data, static_cast<int>(size)) == static_cast<int>(size);
  }
  int receive(char* data, int size) override { return SSL_read(m_ssl, data, size); }

 private:
  SSL* m_ssl;
};

// How a side of the bench reaches the target.
struct Dialer {
  // The measuring functions serve both sides; only how a connection is opened and the request text
  // differ.
  std::function<std::unique_ptr<Connection>()> open;
  std::string request;       // a keep-alive GET
  std::string closeRequest;  // the same with Connection: close
};

// rate in requests/s, p50 and p99 in ms, and requests as the total count, which is used for
// vqbridge's CPU time per request.
struct Figures {
  double rate = 0, p50 = 0, p99 = 0;
  std::size_t requests = 0;
};

// Returns -1 when empty, which line() prints as "-". An even count averages the middle pair:
// 4,1,3,2 sorts to 1,2,3,4, giving (2+3)/2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The caller sorts. The index is floor(p·n), clamped to the last element: 0.99 of 200 samples
// gives index 198, and of 50 samples gives 49.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// Keep-alive GETs on `count` connections, each in a thread of its own, for `seconds`.
Figures keepAlive(const Dialer& dialer, int count, double seconds) {
  // Each connection is opened and warmed with one request before timing, so handshakes stay
  // outside the measured window.
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(dialer.open());
    if (!connections.back()->exchange(dialer.request)) fail("first request failed");
  }
  std::vector<std::vector<double>> latencies(count);
  std::atomic<bool> failed{false};
  // Start 50 ms ahead, so every thread has been created and all begin together.
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(start);
      // Closed loop: each latency runs from the previous completion to this one. The last request
      // may finish after end.
      for (auto now = Clock::now(); now < end;) {
        const bool ok = connections[i]->exchange(dialer.request);
        const auto after = Clock::now();
        if (!ok) {
          // Other threads keep going until end. The flag is checked only after all are joined.
          failed = true;
          return;
        }
        // Each thread writes only its own vector, so no lock is needed.
        latencies[i].push_back(std::chrono::duration<double, std::milli>(after - now).count());
        now = after;
      }
    });
  for (auto& t : threads) t.join();
  if (failed) fail("a keep-alive request failed");
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.requests = all.size();
  // Divided by the nominal duration, not the measured one.
  f.rate = static_cast<double>(all.size()) / seconds;
  f.p50 = percentile(all, 0.5);
  f.p99 = percentile(all, 0.99);
  return f;
}

// New connections, one request each, one after another.
double newConnections(const Dialer& dialer, double seconds) {
  // Each iteration opens a connection (a full handshake for TLS) and sends the close request. The
  // temporary is destroyed at the end of the statement, closing the connection before the next one
  // opens. The rate uses the real elapsed time.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::size_t done = 0;
  const auto start = Clock::now();
  while (Clock::now() < end) {
    if (!dialer.open()->exchange(dialer.closeRequest)) fail("a request on a new connection failed");
    ++done;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// target is a path when talking to the target directly, or an absolute URL in proxy form for
// vqbridge. extra must end in CRLF; the final CRLF ends the header.
std::string getRequest(const std::string& target, int port, const std::string& extra) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// --- the reference: the host's token and context code, then plain libssl ---

struct Credential {
  // Declaration order matters: keeper gets certManager's address and tokens gets pkcs11's, so each
  // must be built after the object it points to.
  CertManagerTemplate<CertManagerHelper> certManager;
  SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>> keeper{&certManager};
  velkor::pkcs11::Pkcs11 pkcs11;
  TokenManagerTemplate<TokenManagerHelper> tokens{&pkcs11};
  SslCtxPtr context;

  // Uses the first token and its first certificate, binds its key and certificate to
  // localhost:port in the keeper, then takes the SSL_CTX built for that host and port.
  explicit Credential(int port) {
    const auto all = tokens.tokens();
    if (all.empty()) fail("no token");
    auto& token = *all.front();
    token.login(kPin);
    if (token.enumCerts().empty()) fail("no certificate on the token");
    const auto& cert = token.enumCerts().front();
    keeper.set("localhost", static_cast<unsigned short>(port), token.keyByCert(cert), cert.x509());
    context = keeper.get("localhost", static_cast<unsigned short>(port));
  }
  // Runs in the destructor body, before context, tokens and the other members are destroyed.
  ~Credential() { pkcs11.finalize(); }
};

// A stack painted with a pattern; on release, the depth reached is stored.
class PaintedStack {
 public:
  // A fiber stack allocator. allocate fills the block with the pattern and returns sp at its top,
  // since the stack grows down. deallocate scans up from the lowest address for the first changed
  // byte, so depth = size − untouched; for example, 1 MiB with 1,040,000 untouched bytes gives
  // 8,576.
  PaintedStack(std::size_t size, std::size_t* depth) : m_size(size), m_depth(depth) {}
  boost::context::stack_context allocate() {
    void* base = std::malloc(m_size);
    if (!base) throw std::bad_alloc();
    std::memset(base, kPaint, m_size);
    boost::context::stack_context context;
    context.size = m_size;
    context.sp = static_cast<char*>(base) + m_size;
    return context;
  }
  void deallocate(boost::context::stack_context& context) noexcept {
    auto* base = static_cast<unsigned char*>(context.sp) - context.size;
    std::size_t untouched = 0;
    while (untouched < context.size && base[untouched] == kPaint) ++untouched;
    *m_depth = context.size - untouched;
    std::free(base);
  }

 private:
  static constexpr unsigned char kPaint = 0xA5;
  std::size_t m_size;
  std::size_t* m_depth;
};

// The deepest stack use of a proxy-style handshake (Asio stream, token signature) with
// its completions run on the measured fiber's stack.
std::size_t handshakeStackDepth(SSL_CTX* raw, int port) {
  namespace asio = boost::asio;
  // Runs on a thread of its own so the fiber has that thread's scheduler to itself. Connect,
  // handshake, token signature and io.run all execute on the painted 1 MiB fiber stack. depth is
  // written when the stack is released after the fiber ends, so it is read only after both joins.
  std::size_t depth = 0;
  bool ok = false;
  std::thread thread([&] {
    asio::io_context io;
    boost::fibers::fiber(std::allocator_arg, PaintedStack(1 << 20, &depth), [&] {
      // An asio::ssl::context built from a native handle takes ownership and frees it, so an extra
      // reference keeps the Credential's own reference valid.
      SSL_CTX_up_ref(raw);
      asio::ssl::context context(raw);
      asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
      stream.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
      SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
      stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& code) {
        ok = !code;
      });
      // Returns once the handshake completion has run and no work is left.
      io.run();
    }).join();
  });
  thread.join();
  if (!ok) fail("handshake failed");
  return depth;
}

// Runs in a child; the parent sets VQ_BENCH_TARGET before spawning it. It prints a single stdout
// line that referenceFigures parses: one number for "stack" and "new", three for a connection
// count.
int reference(const std::string& mode, double seconds) {
  // Records to stderr: stdout carries the figures.
  initLog(LogLevel::info);
  init();
  const int port = std::atoi(std::getenv("VQ_BENCH_TARGET"));
  Credential credential(port);
  if (!credential.context) fail("no context");
  if (mode == "stack") {
    std::printf("%zu\n", handshakeStackDepth(credential.context.get(), port));
    return 0;
  }
  SSL_CTX* context = credential.context.get();
  // Path-form requests, since this side talks to the target directly.
  Dialer dialer{[context, port] { return std::make_unique<TlsConnection>(context, port); },
                getRequest(kPath, port, "User-Agent: VelkorBridge/6.2.4\r\n"),
                getRequest(kPath, port, "User-Agent: VelkorBridge/6.2.4\r\nConnection: close\r\n")};
  if (mode == "new") {
    std::printf("%.6g\n", newConnections(dialer, seconds));
  } else {
    // The mode is a connection count here, such as "10".
    const Figures f = keepAlive(dialer, std::atoi(mode.c_str()), seconds);
    std::printf("%.6g %.6g %.6g\n", f.rate, f.p50, f.p99);
  }
  return 0;
}

// --- ours ---

struct ProcStat {
  double cpuSeconds = 0;
  long rssKiB = 0;
};

// CPU time is utime + stime clock ticks divided by the tick rate; for example, 250 + 50 ticks at
// 100 per second is 3.0 s. rfind finds the last ')', since the command name may itself hold one.
ProcStat procStat(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: utime and stime are 12th and 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoul(field);
    if (i == 13) stime = std::stoul(field);
  }
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  return s;
}

// The resident KiB of the process's fiber stacks: its anonymous mappings of a fiber
// stack's size (the guard page is a mapping of its own).
long stackRssKiB(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long total = 0;
  bool stack = false;
  // In smaps a header line names a mapping, and its "Key:" lines follow it. The flag set by the
  // header decides whether the next Rss line is counted.
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, path;
    if (!(fields >> first)) continue;
    if (first.back() == ':') {
      if (stack && first == "Rss:") {
        long kib = 0;
        fields >> kib;
        total += kib;
      }
      continue;
    }
    fields >> perms >> offset >> device >> inode >> path;
    const std::size_t dash = first.find('-');
    const unsigned long from = std::stoul(first.substr(0, dash), nullptr, 16);
    const unsigned long to = std::stoul(first.substr(dash + 1), nullptr, 16);
    // Any anonymous (no path, inode 0) read-write mapping whose size is exactly fiberStackSize()
    // is counted.
    stack = path.empty() && inode == "0" && perms.compare(0, 2, "rw") == 0 && to - from == fiberStackSize();
  }
  return total;
}

// Used as construct, setUp, runAll. The destructor also runs when setUp throws, stopping vqbridge
// before the target and removing the temporary directory once it exists.
class Bench {
 public:
  Bench(double seconds, int rounds, int idle, std::string cases)
      : m_seconds(seconds), m_rounds(rounds), m_idle(idle), m_cases(std::move(cases)) {}
  ~Bench() {
    m_host.stop();
    m_target.stop();
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  // The environment is staged around each spawn. The token variables are set before vqtokenfill
  // and inherited by vqbridge and the reference children. OPENSSL_CONF is set only while the
  // target starts. VQ_BENCH_TARGET is set for the reference children.
  void setUp() {
    char pattern[] = "/tmp/vq-bench-proxy-XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp");
    m_dir = pattern;
    m_log = m_dir + "/log";
    const std::string bin = selfDir();
    const std::string module = bin + "/../lib/libvqpkcs11.so";
    setenv("VQPKCS11_STATE_DIR", (m_dir + "/token").c_str(), 1);
    setenv("VQPKCS11_INIT_USER_PIN", kPin, 1);
    setenv("VQPKCS11_INIT_SO_PIN", kSoPin, 1);
    for (const char* sub : {"/token", "/ca", "/out"}) fs::create_directories(m_dir + sub);
    // Creates the key pair and certificate on the token. The target's certificate, key and CA file
    // are then read from the ca directory.
    run({bin + "/vqtokenfill", "--module", module, "--slot", "1", "--pin", kPin, "--ca", m_dir + "/ca", "--out",
         m_dir + "/out", "pair:0a", "cert:0a:bench"},
        m_log);
    // The reference uses a copy of the token, so that the two never share its files.
    fs::copy(m_dir + "/token", m_dir + "/token-ref", fs::copy_options::recursive);

    const std::string conf = m_dir + "/gost.cnf";
    std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                           "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                           "dynamic_path = "
                        << kDebianEngine << "\ndefault_algorithms = ALL\n";
    setenv("OPENSSL_CONF", conf.c_str(), 1);
    const std::string ca = m_dir + "/ca/";
    m_target = spawn({"python3", VQ_GOST_HTTP_SERVER, ca + "srv.pem", ca + "srv.key", ca + "ca.pem"}, false, m_log);
    // The target announces its port as its first stdout line; an empty or non-numeric line gives
    // 0, which fails.
    m_targetPort = std::atoi(readLine(m_target.out).c_str());
    if (m_targetPort <= 0) fail("the target did not start, see " + m_log);
    // Unset so vqbridge and the reference children do not load this engine configuration.
    unsetenv("OPENSSL_CONF");
    setenv("VQ_BENCH_TARGET", std::to_string(m_targetPort).c_str(), 1);

    // The descriptor limit of vqbridge is raised from outside, as a browser's launcher would.
    std::vector<std::string> argv = {"prlimit", "--nofile=" + std::to_string(kDescriptors)};
    // The resulting command is prlimit, then unshare and sh, and the shell finally execs vqbridge.
    // Its stdin is piped for native messaging.
    const auto prefix = namespacePrefix(ca + "ca.pem");
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(bin + "/vqbridge");
    m_host = spawn(argv, true, m_log);
    registerCredential();
  }

  void runAll() {
    std::printf("target: the Python HTTP/1.1 server behind GOST TLS 1.2, GET %s\n", kPath);
    std::printf("%-30s %12s %12s %8s  %s\n", "case", "ours", "reference", "ratio", "unit");
    // Proxy-form requests to vqbridge's local port: an absolute URL, the target's Host, and the
    // auth header from proxyInfo.
    const Dialer ours{[this] { return std::make_unique<PlainConnection>(m_proxyPort); },
                      getRequest(url(), m_targetPort, proxyAuth()),
                      getRequest(url(), m_targetPort, proxyAuth() + "Connection: close\r\n")};
    // Each side in rounds taken in turn, each round on fresh connections: where the
    // scheduler puts client, vqbridge and target moves a one-connection rate by a third,
    // so a figure is the median of its rounds, not one placement's.
    const double slice = m_seconds / m_rounds;
    for (const int count : {1, 10, 100}) {
      if (!wanted(std::to_string(count))) continue;
      std::vector<double> rate[2], p50[2], p99[2];
      double cpuSeconds = 0;
      std::size_t requests = 0;
      for (int round = 0; round < m_rounds; ++round) {
        // vqbridge's CPU time is sampled only around our own run, so that work is divided by our
        // requests; for example, 0.6 s over 20,000 requests is 30 us/req.
        const ProcStat before = procStat(m_host.pid);
        const Figures f = keepAlive(ours, count, slice);
        const ProcStat after = procStat(m_host.pid);
        cpuSeconds += after.cpuSeconds - before.cpuSeconds;
        requests += f.requests;
        rate[0].push_back(f.rate);
        p50[0].push_back(f.p50);
        p99[0].push_back(f.p99);
        const std::vector<double> r = referenceFigures(std::to_string(count), slice);
        // A reference round with the wrong number of figures is dropped, while our figures for
        // that round are kept.
        if (r.size() != 3) continue;
        rate[1].push_back(r[0]);
        p50[1].push_back(r[1]);
        p99[1].push_back(r[2]);
      }
      const std::string name = "keepalive_" + std::to_string(count) + "conn";
      line(name + "_rate", median(rate[0]), median(rate[1]), "req/s");
      line(name + "_p50", median(p50[0]), median(p50[1]), "ms");
      line(name + "_p99", median(p99[0]), median(p99[1]), "ms");
      line(name + "_vqbridge_cpu", cpuSeconds * 1e6 / static_cast<double>(requests), -1, "us/req");
    }
    if (wanted("new")) {
      std::vector<double> fresh[2];
      for (int round = 0; round < m_rounds; ++round) {
        fresh[0].push_back(newConnections(ours, slice));
        const std::vector<double> r = referenceFigures("new", slice);
        if (!r.empty()) fresh[1].push_back(r[0]);
      }
      line("new_connections", median(fresh[0]), median(fresh[1]), "conn/s");
    }
    if (wanted("idle")) idle(ours);
    if (!wanted("stack")) return;
    // The stack mode does not use seconds; it prints one depth.
    const std::vector<double> depth = referenceFigures("stack", m_seconds);
    if (!depth.empty())
      std::printf("handshake stack depth (token signature, Asio completions): %.0f bytes; "
                  "fibers %zu, dispatcher %zu bytes of stack\n",
                  depth[0], fiberStackSize(), boost::context::stack_traits::default_size());
  }

 private:
  // Commas on both sides stop "1" from matching "10" or "100": ",100," does not contain ",10,".
  bool wanted(const std::string& name) const {
    return ("," + m_cases + ",").find("," + name + ",") != std::string::npos;
  }
  std::string url() const { return "http://localhost:" + std::to_string(m_targetPort) + kPath; }
  std::string proxyAuth() const { return "X-Vqbridge-Proxy-Auth: " + m_auth + "\r\n"; }

  // The ratio is printed only when the reference is positive; a missing reference shows "-".
  // Flushing keeps each figure visible even if a later case throws.
  void line(const std::string& name, double ours, double reference, const char* unit) {
    if (reference > 0)
      std::printf("%-30s %12.3f %12.3f %7.2fx  %s\n", name.c_str(), ours, reference, ours / reference, unit);
    else
      std::printf("%-30s %12.3f %12s %8s  %s\n", name.c_str(), ours, "-", "-", unit);
    std::fflush(stdout);
  }

  // vqbridge speaks first with a type-0 frame and gets a type-0 reply with the page paths. Thrift
  // calls then run over channel 0: it logs in to the first token, picks a certificate of that
  // token, connects it to the target, and reads the local proxy port and auth string.
  void registerCredential() {
    auto channel = std::make_shared<NativeChannel>(&m_host);
    if (channel->readFrame().value("type", -1) != 0) fail("no handshake from vqbridge");
    channel->sendFrame(Json{{"type", 0}, {"paths", {{"loginPage", "/l"}, {"errorPage", "/e"}}}});
    api::ApiServiceClient api(std::make_shared<apache::thrift::protocol::TJSONProtocol>(channel));
    std::vector<api::Token> tokens;
    api.queryTokens(tokens);
    if (tokens.empty()) fail("vqbridge sees no token");
    api.login(tokens.front().guid, kPin);
    std::vector<api::Cert> certs;
    api.queryCerts(certs, "{\"tags\":[0]}");
    const auto cert = std::find_if(certs.begin(), certs.end(),
                                   [&](const api::Cert& c) { return c.tokenGuid == tokens.front().guid; });
    if (cert == certs.end()) fail("no token certificate");
    api.connect("localhost", m_targetPort, cert->guid);
    api::ProxyInfo info;
    api.proxyInfo(info);
    m_proxyPort = info.port;
    m_auth = info.auth;
  }

  // This program in --reference mode in a namespace of its own; its figures.
  std::vector<double> referenceFigures(const std::string& mode, double seconds) {
    std::vector<std::string> argv = namespacePrefix(m_dir + "/ca/ca.pem");
    argv.insert(argv.end(), {fs::read_symlink("/proc/self/exe").string(), "--seconds", std::to_string(seconds),
                             "--reference", mode});
    setenv("VQPKCS11_STATE_DIR", (m_dir + "/token-ref").c_str(), 1);
    const std::string log = m_dir + "/reference.log";
    Child child = spawn(argv, false, log);
    setenv("VQPKCS11_STATE_DIR", (m_dir + "/token").c_str(), 1);
    // Blocks until the child prints its line or exits; stop then reaps it.
    std::istringstream figuresLine(readLine(child.out));
    child.stop();
    std::vector<double> figures;
    for (double v; figuresLine >> v;) figures.push_back(v);
    if (figures.empty()) {
      std::ifstream in(log);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      // Only the last 300 characters of the shared reference log are shown, which hold the latest
      // run.
      std::fprintf(stderr, "reference %s failed: %s\n", mode.c_str(), text.substr(text.size() > 300 ? text.size() - 300 : 0).c_str());
    }
    return figures;
  }

  // Idle keep-alive connections: vqbridge's RSS growth, then one more request on each.
  void idle(const Dialer& ours) {
    const long before = procStat(m_host.pid).rssKiB;
    const long stacksBefore = stackRssKiB(m_host.pid);
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < m_idle; ++i) {
      open.push_back(ours.open());
      if (!open.back()->exchange(ours.request)) fail("idle connection " + std::to_string(i) + " failed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = procStat(m_host.pid).rssKiB;
    const long stacksAfter = stackRssKiB(m_host.pid);
    int answered = 0;
    // A true result adds 1, so this counts the connections that answered.
    for (auto& c : open) answered += c->exchange(ours.request);
    line("idle_" + std::to_string(m_idle) + "_rss_per_conn", static_cast<double>(after - before) / m_idle, -1,
         "KiB");
    line("idle_" + std::to_string(m_idle) + "_stacks_per_conn",
         static_cast<double>(stacksAfter - stacksBefore) / m_idle, -1, "KiB");
    line("idle_" + std::to_string(m_idle) + "_answered", answered, -1, "conn");
  }

  double m_seconds;
  int m_rounds;
  int m_idle;
  std::string m_cases;
  // m_log is one log shared by vqtokenfill, the target and vqbridge. m_auth comes from proxyInfo.
  std::string m_dir, m_log, m_auth;
  Child m_target, m_host;
  int m_targetPort = 0, m_proxyPort = 0;
};

}  // namespace

// An unknown option or one without its value prints usage and returns 2.
int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 3;
  int idle = 1000;
  std::string referenceMode;
  std::string cases = "1,10,100,new,idle,stack";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      // At least 1, since runAll divides seconds by rounds.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle" && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    } else if (arg == "--cases" && i + 1 < argc) {
      cases = argv[++i];
    } else if (arg == "--reference" && i + 1 < argc) {
      referenceMode = argv[++i];
    } else {
      std::fputs("usage: vq_bench_proxy [--seconds S] [--rounds R] [--idle N] [--cases 1,10,100,new,idle,stack]\n",
                 stderr);
      return 2;
    }
  }
  // A write to a closed pipe or socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  try {
    // A reference child does only its one measurement and returns.
    if (!referenceMode.empty()) return reference(referenceMode, seconds);
    // The bench's own sockets: the idle connections and their targets.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised to 4096, or to the hard limit if that is lower.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kDescriptors);
    setrlimit(RLIMIT_NOFILE, &limit);
    // For example, a limit of 4096 caps idle connections at 1984, and a limit of 1024 at 448.
    idle = std::min<int>(idle, static_cast<int>(limit.rlim_cur) / 2 - 64);
    Bench bench(seconds, rounds, idle, cases);
    bench.setUp();
    bench.runAll();
  } catch (const std::exception& e) {
    // Exceptions from fail and from the libraries all end here with exit status 1.
    std::fprintf(stderr, "vq_bench_proxy: %s\n", e.what());
    return 1;
  }
  return 0;
}
