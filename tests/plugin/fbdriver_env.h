#pragma once
// VelkorPlugin.so through fbdriver, as a browser loads it: a folder of its own with the
// software token's framework, a state directory and the token's call trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "oracle.h"

namespace vqtest {

namespace fs = std::filesystem;

// The plug-in must never see a configuration that loads another engine.
inline const bool kScrubbed = (unsetenv("OPENSSL_CONF"), true);
// A driver that died fails the test's writes instead of killing the test.
inline const bool kNoSigpipe = (signal(SIGPIPE, SIG_IGN), true);

inline std::string line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

inline std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A script array of the values, as a call's arguments.
template <class... T>
std::string args(const T&... values) {
  Json::Value out(Json::arrayValue);
  (out.append(Json::Value(values)), ...);
  return line(out);
}

inline Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::istringstream in(text);
  Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors);
  return v;
}

// A plug-in folder as the browser would load it from.
struct Stand {
  Stand(bool framework = true) {
    fs::create_directories(plug());
    fs::create_symlink(VELKOR_PLUGIN_PATH, module());
    if (framework) addFramework();
    fs::create_directories(dir.file("state"));
  }
  void addFramework() {
    fs::create_directory_symlink(VQPKCS11_FRAMEWORK_DIR, plug() + "/vqpkcs11.framework");
  }
  std::string plug() const { return dir.file("plug"); }
  std::string module() const { return plug() + "/VelkorPlugin.so"; }
  std::string trace() const {
    std::ifstream in(dir.file("trace"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Trace lines that begin with `prefix` ("C_Login" or "C_Login 0x0").
  size_t count(const std::string& prefix) const {
    std::string t = trace();
    std::string key = prefix.find(' ') == std::string::npos ? prefix + " " : prefix + "\n";
    size_t n = 0;
    for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1))
      if (at == 0 || t[at - 1] == '\n') ++n;
    return n;
  }
  TempDir dir;
};

// fbdriver as a child process, fed and read line by line.
class Driver {
 public:
  Driver(const Stand& stand, std::vector<std::string> options = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {FBDRIVER_PATH, stand.module()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env = {"VQPKCS11_STATE_DIR=" + stand.dir.file("state"),
                                    "VQPKCS11_TRACE=" + stand.dir.file("trace"),
                                    "VQPKCS11_INIT_USER_PIN=51930486", "VQPKCS11_INIT_SO_PIN=30692047",
                                    "LSAN_OPTIONS=suppressions=" LSAN_SUPPRESSIONS};
    // Leak stacks through libcrypto, which has no frame pointers, need the slow unwinder.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "fast_unwind_on_malloc=0");
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Driver() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      finish();
    }
  }
  void send(const std::string& text) {
    std::string l = text + "\n";
    ASSERT_EQ(static_cast<ssize_t>(l.size()), write(m_in, l.data(), l.size()));
  }
  // Sends a request and returns the line that answers it.
  Json::Value ask(const std::string& text) {
    Json::Value req = parse(text);
    send(text);
    return waitFor([&](const Json::Value& v) { return v.isMember("id") && v["id"] == req["id"]; });
  }
  // Reads until a line matches; null after 20 s or at the end of the output.
  template <class F>
  Json::Value waitFor(F match) {
    for (size_t i = m_seen;; ++i) {
      while (i >= lines.size())
        if (!readLine()) return Json::Value();
      if (match(lines[i])) {
        m_seen = i + 1;
        return lines[i];
      }
    }
  }
  // Ends the input and returns the exit status once the driver has shut the module down.
  int finish() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
    while (readLine()) {
    }
    int status = 0;
    if (m_pid > 0) waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (m_out >= 0) close(m_out);
    m_out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return m_pid; }
  std::vector<Json::Value> lines;

 private:
  bool readLine() {
    for (;;) {
      auto nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        lines.push_back(parse(m_buffer.substr(0, nl)));
        m_buffer.erase(0, nl + 1);
        return true;
      }
      if (m_out < 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return false;
      m_buffer.append(chunk, n);
    }
  }
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  size_t m_seen = 0;
  std::string m_buffer;
};

// Numbered calls of one page.
struct Page {
  Driver& d;
  int instance = 1;
  static int next() {
    static int id = 1000;
    return ++id;
  }
  Json::Value call(const std::string& method, const std::string& args) {
    Json::Value req;
    req["id"] = next();
    req["call"] = method;
    req["args"] = parse(args);
    req["instance"] = instance;
    return d.ask(line(req));
  }
  Json::Value ok(const std::string& method, const std::string& args) {
    Json::Value out = call(method, args);
    EXPECT_TRUE(out.isMember("resolved")) << method << args << " " << line(out);
    return out["resolved"];
  }
  int code(const std::string& method, const std::string& args) {
    Json::Value out = call(method, args);
    EXPECT_TRUE(out.isMember("rejected")) << method << args << " " << line(out);
    return out["rejected"]["message"].asInt();
  }
};

// One page on a fresh token; the driver must exit cleanly, also under the sanitizers' leak check.
class DriverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(0, d.finish());
    }
  }
  Stand stand;
  Driver d{stand};
  Page p{d};
};

// That page logged in, for the key operations whose results the Debian GOST engine checks.
class LoggedInTest : public DriverTest {
 protected:
  void SetUp() override {
    if (!GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
    p.ok("enumerateDevices", "[]");
    p.ok("login", R"([1,"51930486"])");
  }
};

}  // namespace vqtest
