/*
 * Builds the CMS suite's shared state once per suite. SetUpTestSuite resets the software token,
 * then uses the system openssl, through GostOracle, to make a self-signed test CA and a request
 * template. It then opens Crypto and the core, logs slot 1 in, and fills `keys` with one token key
 * pair per kind from tokenKeyKinds. makeKey generates each pair through the core, has issue sign a
 * certificate for its public key, and imports that certificate back onto the token. makePeer does
 * the same for keys held only by the engine, and TearDownTestSuite frees everything in reverse
 * order.
 */
#include "cms_env.h"

#include <dlfcn.h>

#include <stdexcept>

#include "Pkcs11Device.h"

namespace vqtest {

std::vector<TokenKey> tokenKeyKinds() {
  // The lambda fills one TokenKey; id, handle and pem stay empty until makeKey sets them. The rsa
  // kind's null paramSet becomes boost::none in makeKey.
  const auto kind = [](const char* name, Device::PublicKeyAlgorithm algorithm, const char* paramSet,
                       int size) {
    TokenKey key;
    key.name = name;
    key.algorithm = algorithm;
    key.paramSet = paramSet;
    key.size = size;
    return key;
  };
  return {kind("gost2001", Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512),
          kind("gost256", Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512),
          kind("gost512", Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024),
          kind("rsa", Device::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 2048),
          kind("ec", Device::PUBLIC_KEY_ALGORITHM_ECDSA, "secp256r1", 512)};
}

namespace {

// The v3_ca section marks the root as a CA. issue picks either the sign or the exchange section as
// the extensions of each issued certificate.
const char kCaConfig[] =
    "[req]\ndistinguished_name = dn\n[dn]\n"
    "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = keyCertSign,cRLSign\n"
    "[sign]\nbasicConstraints = CA:false\nkeyUsage = digitalSignature\n"
    "[exchange]\nbasicConstraints = CA:false\nkeyUsage = digitalSignature,keyEncipherment,keyAgreement\n";

}  // namespace

ProcResult CmsSuite::debianRaw(const std::vector<std::string>& args, const Bytes& input) {
  return GostOracle::openssl(args, input);
}

Bytes CmsSuite::debian(const std::vector<std::string>& args, const Bytes& input) {
  const ProcResult r = debianRaw(args, input);
  // A failure is recorded as non-fatal, with the command line and the child's stderr. Whatever
  // stdout held is still returned, so the test goes on and fails on its own checks.
  if (!r.ok()) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    ADD_FAILURE() << line << ": " << r.err;
  }
  return r.out;
}

std::string CmsSuite::text(const std::string& name) {
  return str(work->read(name));
}

void CmsSuite::SetUpTestSuite() {
  CoreSuite::SetUpTestSuite();
  // Resetting first means the token holds only what this suite generates, so object counts and key
  // ids in the tests start from a known state.
  env->tokenctl({"reset"});
  work = new TempDir;
  write("ca.cnf", kCaConfig);
  debian({"req", "-config", path("ca.cnf"), "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-subj", "/CN=CMS Test Root", "-days", "30", "-extensions", "v3_ca", "-keyout",
          path("ca.key"), "-out", path("ca.pem")});
  // Any request serves as the template of issued certificates; their keys are forced.
  debian({"req", "-config", path("ca.cnf"), "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-subj", "/CN=CMS Test Signer", "-keyout", path("template.key"), "-out",
          path("template.csr")});
  // The core and the key generation below need the CA files, so Crypto is built after them.
  crypto = new Crypto(&folder->cache, env->folder());
  core = new CryptoPluginCore(crypto);
  core->enumerateDevices();
  core->login(1, kUserPin);
  // Made after Crypto has loaded the module, because CallTrace looks the trace entries up in the
  // module this process has already loaded.
  trace = std::make_unique<CallTrace>(env->modulePath());
  keys = new std::map<std::string, TokenKey>;
  for (const TokenKey& kind : tokenKeyKinds()) (*keys)[kind.name] = makeKey(kind);
}

void CmsSuite::TearDownTestSuite() {
  // Teardown runs in the reverse order of setup: the core is deleted before the Crypto it was
  // built over.
  trace.reset();
  delete keys;
  delete core;
  delete crypto;
  delete work;
  CoreSuite::TearDownTestSuite();
}

std::string CmsSuite::issue(const Bytes& publicKeyPem, const std::string& subject) {
  // serial is incremented before use, so the first certificate is cert101.pem with serial 101, and
  // later files never collide.
  const std::string name = "cert" + std::to_string(++serial);
  work->write(name + ".pub", publicKeyPem);
  // Only the word "exchange" in the subject matters: it chooses the extension section. The
  // certificate's DN always comes from template.csr.
  const bool exchange = subject.find("exchange") != std::string::npos;
  debian({"x509",          "-req",
          "-in",           path("template.csr"),
          "-force_pubkey", path(name + ".pub"),
          "-CA",           path("ca.pem"),
          "-CAkey",        path("ca.key"),
          "-set_serial",   std::to_string(serial),
          "-days",         "30",
          "-extfile",      path("ca.cnf"),
          "-extensions",   exchange ? "exchange" : "sign",
          "-out",          path(name + ".pem")});
  return text(name + ".pem");
}

TokenKey CmsSuite::makeKey(TokenKey kind, bool exchange) {
  std::map<std::string, bool> flags{{"isExchange", exchange}};
  // Exchange keys get isExchange true in the flags map. For example, a gost256 kind with exchange
  // true yields an id, a PEM certificate issued with the exchange extensions, and the handle of
  // that certificate on the token.
  kind.id =
      core->generateKeyPair(1, kind.paramSet ? boost::optional<std::string>(kind.paramSet) : boost::none,
                            "cms", {}, kind.algorithm, kind.size, flags, {}, boost::none);
  Pkcs11DeviceBase* device = crypto->device(1, true);
  kind.pem = issue(publicPem(device->key(kind.id)->getEvpPkey()), exchange ? "exchange" : "sign");
  kind.handle = core->importCertificate(1, kind.pem, 1);
  return kind;
}

void CmsSuite::makePeer(const std::string& name, const std::string& kind) {
  std::vector<std::string> args = {"genpkey"};
  // For example, the kind "gost2012_256:A" gives the algorithm "gost2012_256" and the paramset
  // "A". For "rsa" there is no colon, find returns npos, and substr keeps the whole string.
  const auto colon = kind.find(':');
  const std::string algorithm = kind.substr(0, colon);
  if (algorithm == "ec") {
    args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else if (algorithm == "rsa") {
    args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  } else {
    args.insert(args.end(), {"-algorithm", algorithm, "-pkeyopt", "paramset:" + kind.substr(colon + 1)});
  }
  args.insert(args.end(), {"-out", path(name + ".key")});
  debian(args);
  debian({"pkey", "-in", path(name + ".key"), "-pubout", "-out", path(name + ".pub")});
  const std::string pem = issue(work->read(name + ".pub"), "exchange");
  write(name + ".pem", pem);
}

void CmsSuite::endOperations() {
  auto* device = dynamic_cast<Pkcs11Device*>(crypto->device(1, true));
  CK_FUNCTION_LIST* functions = device->getFlist();
  CK_BYTE input[64] = {};
  CK_BYTE output[1024];
  CK_ULONG length = sizeof output;
  // The output buffer is large enough for each call to complete. C_Digest overwrites length with
  // the digest size, so length is reset before C_Sign. Return values are ignored because only the
  // ending of the operations matters here.
  functions->C_Digest(device->getSession(), input, sizeof input, output, &length);
  length = sizeof output;
  functions->C_Sign(device->getSession(), input, 32, output, &length);
}

void CmsSuite::inject(const std::string& function, unsigned long rv) {
  // RTLD_NOLOAD returns a handle only for a module that is already loaded, so the entry found acts
  // on the same module instance that Crypto uses. dlclose drops just the extra reference, and
  // Crypto keeps the module loaded.
  void* handle = dlopen(env->modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error("the module is not loaded");
  auto entry = reinterpret_cast<void (*)(const char*, unsigned long)>(dlsym(handle, "vqpkcs11_test_inject"));
  dlclose(handle);
  if (!entry) throw std::runtime_error("the module has no injection");
  entry(function.c_str(), rv);
}

}  // namespace vqtest
