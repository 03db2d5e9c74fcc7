// Script calls (see page_driver.h) to VelkorPlugin.so loaded from a folder of its own
// with the software token, as a browser loads it, so that the operations get past their
// token context to the readers of their options. The token (slot 1) holds a GOST key pair
// with id "0a:0b" and a certificate and is logged in; the page's calls that would change
// logins, PINs or the token's objects for good, and the device monitor, are held back.
// Key-pair generation fails in the token (a real one per input would be far too slow),
// time-stamp exchanges are refused at once, and the token's state is put back after
// every input that changed it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "page_driver.h"
#include "vqpkcs11/softtoken_test.h"

namespace {

namespace fs = std::filesystem;

const char kUserPin[] = "51930486";
const char kKeyId[] = "0a:0b";
constexpr unsigned long kDeviceError = 0x30;  // CKR_DEVICE_ERROR
// Key-pair generations one input may start, each failing in the token.
constexpr int kGenerations = 4;

std::string gDir;
page::Entry gEntry;
decltype(&fbk_shutdown) gShutdown;
decltype(&vqpkcs11_test_inject) gInject;
decltype(&vqpkcs11_test_reset) gResetToken;
int gGenerations;  // of this input

struct State {
  std::string path;
  std::string bytes;  // the file as prepared
  struct stat identity {};
};
State gState;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "plugin_options: %s\n", what.c_str());
  std::abort();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
F symbol(void* handle, const char* name) {
  auto f = reinterpret_cast<F>(dlsym(handle, name));
  if (!f) fail(std::string(name) + " not found");
  return f;
}

bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Puts the prepared state file back when an input changed it; the token re-reads it.
void restoreState() {
  struct stat now {};
  if (::stat(gState.path.c_str(), &now) == 0 && sameIdentity(now, gState.identity)) return;
  const std::string temp = gState.path + ".fuzz";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 ||
      ::write(fd, gState.bytes.data(), gState.bytes.size()) != static_cast<ssize_t>(gState.bytes.size()) ||
      ::close(fd) != 0 || ::rename(temp.c_str(), gState.path.c_str()) != 0 ||
      ::stat(gState.path.c_str(), &gState.identity) != 0)
    fail("cannot restore the token state");
}

// One call of the page during set-up; its answer must be "resolved".
Json::Value call(const std::string& method, const std::string& args) {
  static unsigned id = 0;
  const std::string text =
      "{\"id\": " + std::to_string(++id) + ", \"call\": \"" + method + "\", \"args\": " + args + "}";
  gEntry.message(text.c_str());
  std::lock_guard<std::mutex> lock(page::gMu);
  for (const Json::Value& answer : page::gAnswers)
    if (answer["id"].asUInt() == id) {
      if (!answer.isMember("resolved")) fail(text + " -> " + answer.toStyledString());
      return answer["resolved"];
    }
  fail(text + " was not answered");
}

// Calls that would change what later inputs find: logins and PINs, the token's
// objects, the PIN cache; the monitor would wait for device events for ever.
bool admit(const std::string& line) {
  static const std::set<std::string> kHeld = {
      "tokenMonitor", "login",     "logout",        "changePin",         "unblockUserPin",  "formatToken",
      "savePin",      "removePin", "deleteKeyPair", "deleteCertificate", "deleteBinaryFile"};
  bool ok = false;
  const Json::Value message = page::parse(line, ok);
  if (!ok || !message.isObject() || message.isMember("reply") || message.isMember("identity") ||
      message.isMember("members") || !message.isMember("call") || !message["call"].isString())
    return true;
  std::string method = message["call"].asString();
  method.erase(0, method.rfind('.') + 1);
  if (method == "generateKeyPair") {
    if (gGenerations == kGenerations) return false;
    ++gGenerations;
    gInject("C_GenerateKeyPair", kDeviceError);
  }
  return kHeld.count(method) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The plug-in must never see a configuration that loads another engine.
  ::unsetenv("OPENSSL_CONF");
  char dir[] = "/dev/shm/fuzz_plugin_options.XXXXXX";
  if (!::mkdtemp(dir)) fail("no temporary folder");
  gDir = dir;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(gDir, ignored);
  });
  const std::string plug = gDir + "/plug", state = gDir + "/state";
  std::error_code ec;
  fs::create_directory(plug, ec);
  if (!ec) fs::create_symlink(VELKOR_PLUGIN_PATH, plug + "/VelkorPlugin.so", ec);
  if (!ec) fs::create_directory_symlink(VQPKCS11_FRAMEWORK_DIR, plug + "/vqpkcs11.framework", ec);
  if (ec || ::mkdir(state.c_str(), 0700) != 0) fail("cannot lay out " + gDir);
  ::setenv("XDG_CONFIG_HOME", gDir.c_str(), 1);
  ::setenv("VQPKCS11_STATE_DIR", state.c_str(), 1);
  ::setenv("VQPKCS11_INIT_USER_PIN", kUserPin, 1);
  ::setenv("VQPKCS11_INIT_SO_PIN", "30692047", 1);
  // A time-stamp exchange goes through this proxy: port 1 of this machine, where nothing
  // listens, so that no input contacts a server and the refusal comes at once.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::unsetenv("VQPKCS11_INJECT");
  ::unsetenv("VQPKCS11_TRACE");

  void* plugin = dlopen((plug + "/VelkorPlugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin) fail(dlerror());
  gShutdown = symbol<decltype(gShutdown)>(plugin, "fbk_shutdown");
  gEntry = {symbol<decltype(&fbk_initialize)>(plugin, "fbk_initialize"),
            symbol<decltype(&fbk_instance_new)>(plugin, "fbk_instance_new"),
            symbol<decltype(&fbk_message)>(plugin, "fbk_message")};
  if (!page::start(gEntry)) fail("the module refused to start");
  void* token = dlopen((plug + "/vqpkcs11.framework/vqpkcs11").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!token) fail("the plug-in has not loaded the token");
  gInject = symbol<decltype(gInject)>(token, "vqpkcs11_test_inject");
  gResetToken = symbol<decltype(gResetToken)>(token, "vqpkcs11_test_reset");

  call("enumerateDevices", "[]");
  call("login", std::string("[1, \"") + kUserPin + "\"]");
  call("generateKeyPair",
       std::string("[1, null, \"fuzz\", {\"publicKeyAlgorithm\": 2, \"keySpec\": 1, \"id\": \"") + kKeyId +
           "\"}]");
  std::string certificate = readFile(CERTIFICATE_SEED);  // Base64 text
  certificate.erase(std::remove_if(certificate.begin(), certificate.end(), ::isspace), certificate.end());
  call("importCertificate", "[1, \"" + certificate + "\", 0]");
  {
    std::lock_guard<std::mutex> lock(page::gMu);
    page::gAnswers.clear();
  }
  gState.path = state + "/state";
  gState.bytes = readFile(gState.path);
  if (::stat(gState.path.c_str(), &gState.identity) != 0) fail("no token state");
  // The plug-in shuts down at the end, as a browser unloads it, while the token's module
  // it loaded is still whole (handlers registered later run first).
  std::atexit([] { gShutdown(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gGenerations = 0;
  page::run(gEntry, std::string(reinterpret_cast<const char*>(data), size), admit);
  gResetToken();
  restoreState();
  return 0;
}
