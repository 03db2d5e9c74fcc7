/*
 * Sets up and drives the test environment for the PKCS#11 module. PluginEnv links the built module
 * into a framework folder and exports the state folder, initial PINs and config folder through the
 * environment. tokenctl and pkcs11Tool run outside programs against that state folder, while
 * CallTrace reads the module's own call trace through two exported functions. TokenTest puts these
 * together for each test: it resets the token, enumerates devices, logs in to slot 1 and opens a
 * trace. The remaining helpers turn keys into PEM or DER bytes, build a function table in which
 * every call but one is unsupported, and start a SoftHSM2 token once per process.
 */
#include "pki_env.h"

#include <dlfcn.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vqtest {

PluginEnv::PluginEnv() {
  // modulePath is a symlink inside the framework folder that points at the built binary, so both
  // names reach the same module.
  std::filesystem::create_directory(folder() + "/vqpkcs11.framework");
  std::filesystem::create_symlink(builtModulePath(), modulePath());
  ::setenv("VQPKCS11_STATE_DIR", stateDir().c_str(), 1);
  ::setenv("VQPKCS11_INIT_USER_PIN", kUserPin.c_str(), 1);
  ::setenv("VQPKCS11_INIT_SO_PIN", kSoPin.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", configDir().c_str(), 1);
}

std::string PluginEnv::tokenctl(const std::vector<std::string>& args) const {
  // The helper always gets --dir with the state folder ahead of the caller's arguments. A failure
  // throws with the helper's standard output and error; otherwise its standard output is returned.
  std::vector<std::string> argv = {VQTOKENCTL_PATH, "--dir", stateDir()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcResult r = runProcess(argv);
  const std::string out(r.out.begin(), r.out.end());
  if (!r.ok()) throw std::runtime_error("vqtokenctl failed: " + out + r.err);
  return out;
}

ProcResult PluginEnv::pkcs11Tool(const std::vector<std::string>& args, const std::string& module) const {
  // An empty module name selects the built module, and only that case gets the sanitizer preload
  // below.
  std::vector<std::string> argv = {"pkcs11-tool", "--module", module.empty() ? builtModulePath() : module};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child's environment gets the state folder, so pkcs11-tool sees the same token as the
  // tests.
  std::map<std::string, std::string> env = {{"VQPKCS11_STATE_DIR", stateDir()}};
#ifdef VQ_ASAN_RUNTIME
  // A sanitized module loads into a system program only with the runtime preloaded.
  if (module.empty()) {
    env["LD_PRELOAD"] = VQ_ASAN_RUNTIME;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
  }
#endif
  return runProcess(argv, {}, env);
}

CallTrace::CallTrace(const std::string& modulePath) {
  // RTLD_NOLOAD fails unless the module is already loaded, hence the error; dlclose only drops the
  // reference added here.
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error("the module is not loaded: " + modulePath);
  m_trace = reinterpret_cast<void (*)(int)>(dlsym(handle, "vqpkcs11_test_trace"));
  m_read = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(handle, "vqpkcs11_test_trace_read"));
  dlclose(handle);
  if (!m_trace || !m_read) throw std::runtime_error("the module has no call trace");
}

void CallTrace::start() {
  m_trace(1);
}

int CallTrace::count(const std::string& function) {
  // Counting stops the trace, so start must be called again before the next count. Reading and
  // matching work as in ObjectTest: the length first, then the text with room for the NUL, then
  // the name counted only at a line start and with a space after it.
  m_trace(0);
  std::string text(m_read(nullptr, 0), '\0');
  m_read(text.data(), text.size() + 1);
  int n = 0;
  for (std::size_t at = text.find(function + " "); at != std::string::npos;
       at = text.find(function + " ", at + 1))
    n += at == 0 || text[at - 1] == '\n';
  return n;
}

void TokenTest::SetUp() {
  env->tokenctl({"reset"});
  crypto = std::make_unique<Crypto>(&cache, env->folder());
  crypto->enumerateDevices();
  // useDevice logs in with the user PIN, so every TokenTest starts logged in to slot 1.
  device = useDevice(1);
  ASSERT_NE(device, nullptr);
  trace = std::make_unique<CallTrace>(env->modulePath());
}

Pkcs11Device* TokenTest::useDevice(unsigned long slot) {
  auto* d = dynamic_cast<Pkcs11Device*>(crypto->device(slot, false));
  // A slot whose device is not a Pkcs11Device returns null, and no login is attempted.
  if (d) d->login(kUserPin);
  return d;
}

ProcResult openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

namespace {

template <class Write>
Bytes written(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  Bytes out;
  // The bytes are returned only if the write call reports 1; a failed allocation or write gives
  // empty bytes. BIO_free accepts null, so the failed-allocation path needs no separate branch.
  if (bio && write(bio) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    out.assign(data, data + length);
  }
  BIO_free(bio);
  return out;
}

}  // namespace

Bytes publicPem(EVP_PKEY* key) {
  return written([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

Bytes publicDer(EVP_PKEY* key) {
  return written([key](BIO* bio) { return i2d_PUBKEY_bio(bio, key); });
}

std::string builtModulePath() {
  return VQPKCS11_MODULE_PATH;
}

std::string softHsmModulePath() {
  // The first readable path of the two wins; an empty string means SoftHSM2 was not found.
  for (const char* path :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (::access(path, R_OK) == 0) return path;
  return "";
}

namespace {

CK_RV standInTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_EXTENDED* info) {
  // The caller must set ulSize to the structure's size; any other value is rejected before the
  // structure is touched.
  if (!info || info->ulSize != sizeof *info) return CKR_ARGUMENTS_BAD;
  *info = {};
  info->ulSize = sizeof *info;
  info->ulTokenType = 1;
  info->ulLevel = 30;
  info->flags = CKF_VQ_ADMIN_CHANGE_USER_PIN | CKF_VQ_USER_CHANGE_USER_PIN;
  info->ulMaxUserRetry = 10;
  info->ulUserRetryLeft = 10;
  info->ulFreeMemory = 1000;
  return CKR_OK;
}

CK_RV unsupported() {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

CK_FUNCTION_LIST_EXTENDED* standInExtensions() {
  static CK_FUNCTION_LIST_EXTENDED list = [] {
    CK_FUNCTION_LIST_EXTENDED l{};
    // The first 8 bytes of the table stay zero, and every pointer-sized slot after them is filled
    // with unsupported, so any entry not set below returns CKR_FUNCTION_NOT_SUPPORTED.
    auto** entries = reinterpret_cast<void (**)()>(reinterpret_cast<char*>(&l) + 8);
    for (std::size_t i = 0; i < (sizeof l - 8) / sizeof(void*); ++i)
      entries[i] = reinterpret_cast<void (*)()>(&unsupported);
    l.C_EX_GetTokenInfoExtended = &standInTokenInfo;
    return l;
  }();
  return &list;
}

SoftHsm* softHsm() {
  // The lambda runs once, and its result is kept for the process, including nullptr on any
  // failure, so a failed setup is not retried.
  static SoftHsm* instance = []() -> SoftHsm* {
    const std::string module = softHsmModulePath();
    if (module.empty()) return nullptr;
    // The static TempDir keeps the token folder and its configuration alive for the rest of the
    // process.
    static TempDir dir;
    const std::string conf = dir.file("softhsm2.conf");
    std::filesystem::create_directory(dir.file("tokens"));
    const std::string text =
        "directories.tokendir = " + dir.file("tokens") + "\nobjectstore.backend = file\n";
    dir.write("softhsm2.conf", vqtest::Bytes(text.begin(), text.end()));
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    if (!runProcess({"softhsm2-util", "--init-token", "--free", "--label", "pki tests", "--pin", kUserPin,
                     "--so-pin", kSoPin})
             .ok())
      return nullptr;
    void* handle = dlopen(module.c_str(), RTLD_NOW);
    if (!handle) return nullptr;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    auto* hsm = new SoftHsm;
    hsm->module = module;
    hsm->conf = conf;
    CK_C_INITIALIZE_ARGS args{};
    // CKF_OS_LOCKING_OK lets the library use the operating system's locking.
    args.flags = CKF_OS_LOCKING_OK;
    if (!getList || getList(&hsm->functions) != CKR_OK || hsm->functions->C_Initialize(&args) != CKR_OK)
      return nullptr;
    // SoftHSM2 also lists a free, uninitialised token.
    CK_SLOT_ID slots[8];
    // At most 8 slots are read, and the first one holding an initialised token is used.
    CK_ULONG count = 8;
    if (hsm->functions->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (hsm->functions->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) {
        hsm->slot = slots[i];
        return hsm;
      }
    }
    return nullptr;
  }();
  return instance;
}

}  // namespace vqtest
