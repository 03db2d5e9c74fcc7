// Standalone mode: the PKCS#11 URI reader, the control commands, and keys loaded by URI
// from the software token and SoftHSM2, whose tokens and keys pkcs11-tool makes in child
// processes, so that each engine here is the module's first user in this process.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ui.h>

#include "engine.h"
#include "engine_test.h"
#include "oracle.h"
#include "standalone/standalone.h"
#include "vqengine/vqengine.h"

namespace {

using vqtest::newestError;
using vqtest::QueuedError;
using vqtest::zqeng;

// The same PIN serves the user login in pkcs11-tool, the URI pin-value cases, the PIN file and the
// prompt answers.
constexpr const char* kPin = "12345678";

vqtest::TempDir& dir() {
  // As a function-local static, the temporary directory is created on first use and lasts until
  // the process exits.
  static vqtest::TempDir d;
  return d;
}

// Collects the command name and error output of every failed setup command, so that each test
// skipped for missing tokens shows why.
std::string g_setup_error;

bool run(const std::vector<std::string>& argv) {
  // Extra environment variables for the child process. The map is empty unless the sanitizer
  // runtime is configured.
  std::map<std::string, std::string> env;
#ifdef VQ_ASAN_RUNTIME
  // System programs load the sanitized module only with the ASan runtime preloaded.
  env["LD_PRELOAD"] = VQ_ASAN_RUNTIME;
  // Leak checks are turned off in the children, whose own leaks are not what these tests examine.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  const vqtest::ProcResult r = vqtest::runProcess(argv, {}, env);
  // Each failure adds its line to g_setup_error. The return value lets callers chain steps with &&
  // so that the first failure stops the chain.
  if (!r.ok()) g_setup_error += argv[0] + ": " + r.err + "\n";
  return r.ok();
}

bool keypair(const std::string& module, const std::string& token, const std::string& type,
             const std::string& label, const std::string& id) {
  // The token is selected by label and the keys are made after a login with the shared PIN. This
  // fits SoftHSM2, whose token label is unique.
  return run({"pkcs11-tool", "--module", module, "--token-label", token, "--login", "--pin", kPin,
              "--keypairgen", "--key-type", type, "--label", label, "--id", id});
}

// Software token: tokens "2002" (slot 4) and the initial "0000000001", both labelled
// "Velkor Sigma". On 2002: RSA "signer" (id 01), GOST 2012-256 "g256" (id 02), two EC
// keys both labelled "twin". SoftHSM2: token "hsm token" with RSA "hsm rsa" (id 11).
// Made on first use, once per process: the URI and control cases need none of it.
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

bool makeTokens() {
  const std::string state = dir().file("state");
  // The variable is set in this process and overwrites any earlier value. It points at the
  // directory where the control tool creates the software token's state.
  setenv("VQPKCS11_STATE_DIR", state.c_str(), 1);
  bool ok = run({VQ_SOFT_TOKEN_CTL, "--dir", state, "create", "2002", "--user-pin", kPin, "--so-pin",
                 "87654321", "--slot", "4"});
  // pkcs11-tool picks tokens by label; both tokens share one, so it works on 2002 by slot.
  const auto soft = [&](const std::string& type, const std::string& label, const std::string& id) {
    return run({"pkcs11-tool", "--module", VQ_SOFT_TOKEN_MODULE, "--slot", "4", "--login", "--pin", kPin,
                "--keypairgen", "--key-type", type, "--label", label, "--id", id});
  };
  // The && chain stops at the first failed key generation. The two "twin" keys differ only in
  // their ids, which is what the ambiguity cases rely on.
  ok = ok && soft("rsa:2048", "signer", "01") && soft("GOSTR3410-2012-256:B", "g256", "02") &&
       soft("EC:prime256v1", "twin", "0a") && soft("EC:prime256v1", "twin", "0b");

  const std::string conf = dir().file("softhsm2.conf");
  // The SoftHSM2 configuration keeps its token store in the temporary directory, using the file
  // backend.
  const std::string text = "directories.tokendir = " + dir().file("hsm") + "\nobjectstore.backend = file\n";
  dir().write("softhsm2.conf", vqtest::Bytes(text.begin(), text.end()));
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  // The token directory must exist before softhsm2-util can initialise a token in it.
  ok = ok && run({"mkdir", "-p", dir().file("hsm")}) &&
       run({"softhsm2-util", "--init-token", "--free", "--label", "hsm token", "--pin", kPin, "--so-pin",
            "87654321"}) &&
       keypair(kSoftHsm, "hsm token", "rsa:2048", "hsm rsa", "11");
  // Each engine closes the module it loaded; this reference keeps the software token
  // mapped, since OpenSSL keeps state it made (its library context) until the end.
  if (ok && !dlopen(VQ_SOFT_TOKEN_MODULE, RTLD_NOW)) {
    g_setup_error += dlerror();
    ok = false;
  }
  return ok;
}

bool tokensReady() {
  // The static is initialised once, on the first call. A failed setup is not retried, and every
  // later call returns the same false.
  static const bool ready = makeTokens();
  return ready;
}

// A fresh standalone engine per test: creation, initialisation, and at the end finish
// and destruction, which finalises and closes the module it loaded.
class Standalone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag shows that OpenSSL was initialised without its configuration file. If that failed,
    // every test stops here.
    ASSERT_TRUE(vqtest::kOpensslWithoutConfig);
    ERR_clear_error();
    e = ENGINE_new();
    ASSERT_NE(e, nullptr);
    // A fresh engine with its own module state for each test. Nothing loaded or logged in carries
    // over from one test to the next.
    ASSERT_EQ(engine_create(e, 1), 1);
    ASSERT_EQ(ENGINE_init(e), 1);
  }
  void TearDown() override {
    // Loaded keys are freed before the engine is finished, so the engine's teardown runs after the
    // keys that use it are gone.
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    ENGINE_finish(e);
    // ENGINE_free returns 1 on success, which the tests here expect once the last reference is
    // released.
    EXPECT_EQ(ENGINE_free(e), 1);
  }
  // A fresh engine, as at the start of a test.
  void renew() {
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    // The list is cleared so that TearDown does not free the same keys a second time.
    keys.clear();
    ENGINE_finish(e);
    ASSERT_EQ(ENGINE_free(e), 1);
    e = ENGINE_new();
    ASSERT_EQ(engine_create(e, 1), 1);
    ASSERT_EQ(ENGINE_init(e), 1);
  }
  // The final 0 marks the command as required, so an unknown name fails instead of being skipped.
  int cmd(const char* name, const char* arg) { return ENGINE_ctrl_cmd_string(e, name, arg, 0); }
  bool loadModule(const char* path) { return cmd("pkcs11_path", path) == 1; }
  EVP_PKEY* keep(EVP_PKEY* k) {
    // Only non-null keys are recorded, so the cleanup loops never see a failed load.
    if (k) keys.push_back(k);
    return k;
  }
  EVP_PKEY* priv(const std::string& uri, UI_METHOD* ui = nullptr, void* data = nullptr) {
    return keep(ENGINE_load_private_key(e, uri.c_str(), ui, data));
  }
  EVP_PKEY* pub(const std::string& uri) {
    return keep(ENGINE_load_public_key(e, uri.c_str(), nullptr, nullptr));
  }

  ENGINE* e = nullptr;
  std::vector<EVP_PKEY*> keys;
};

// The first engine reason on the queue: the cause, before what the loader and OpenSSL add.
QueuedError firstEngineError() {
  // ERR_get_error removes each entry, so the loop empties the queue. Only the oldest entry from
  // the engine's library is kept. Entries from other libraries are dropped.
  unsigned long e, first = 0;
  while ((e = ERR_get_error()) != 0)
    if (!first && ERR_GET_LIB(e) == ERR_VQENG_library_code()) first = e;
  // A default QueuedError stands for "no engine error on the queue".
  return first ? zqeng(ERR_GET_REASON(first)) : QueuedError{};
}

// Signs with the private key (on the token) and verifies with the public key.
bool signsAndVerifies(EVP_PKEY* priv, EVP_PKEY* pub) {
  // sizeof msg includes the terminating null byte. Signer and verifier both use the same length,
  // so the data matches.
  const unsigned char msg[] = "standalone";
  // 512 bytes is enough for an RSA signature of up to 4096 bits.
  unsigned char sig[512];
  size_t siglen = sizeof sig;
  EVP_MD_CTX* s = EVP_MD_CTX_new();
  EVP_MD_CTX* v = EVP_MD_CTX_new();
  // The && chain stops at the first failure. Both contexts are freed below whatever the outcome.
  const bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, priv) == 1 &&
                  EVP_DigestSign(s, sig, &siglen, msg, sizeof msg) == 1 &&
                  EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                  EVP_DigestVerify(v, sig, siglen, msg, sizeof msg) == 1;
  EVP_MD_CTX_free(s);
  EVP_MD_CTX_free(v);
  return ok;
}

// URI reader ---------------------------------------------------------------------------

int record(int attribute, const zq_eng_str_view* value, void* context) {
  // Values are copied with their explicit length, so decoded bytes such as %01 or %ff are kept
  // intact. Returning 1 lets the parse continue.
  auto* out = static_cast<std::vector<std::string>*>(context);
  out->push_back(std::to_string(attribute) + "=" +
                 std::string(reinterpret_cast<const char*>(value->data), value->length));
  return 1;
}

struct UriCase {
  const char* uri;
  int result;
  // Attributes are listed in the order the parser reports them.
  std::vector<std::string> attributes;  // "number=decoded value"
};

// Inherits Standalone only for its per-test setup and teardown.
class UriParse : public Standalone, public ::testing::WithParamInterface<UriCase> {};

TEST_P(UriParse, ReadsAttributesInOrder) {
  const UriCase& c = GetParam();
  std::vector<std::string> got;
  ERR_clear_error();
  // The string view is built straight from the C string each case gives.
  EXPECT_EQ(zq_eng_p11_uri_parse(record, &got, zq_eng_str_view_new_from_cstr(c.uri)), c.result);
  if (c.result == 1) {
    EXPECT_EQ(got, c.attributes);
  } else {
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_WRONG_URI));
  }
}

// The numbers follow the cases: manufacturer 1, serial 2, model 3, token 4, id 5, object 6, type
// 7, pin-value 8 and pin-source 9. So "pkcs11:token=Velkor%20Sigma;id=%01%ff" yields "4=Velkor
// Sigma" and id 5 as the bytes 01 and ff.
INSTANTIATE_TEST_SUITE_P(
    Cases, UriParse,
    ::testing::Values(
        UriCase{"pkcs11:", 1, {}},
        UriCase{"pkcs11:token=Velkor%20Sigma;id=%01%ff", 1, {"4=Velkor Sigma", std::string("5=\x01\xff")}},
        UriCase{"pkcs11:manufacturer=M;serial=S;model=m%3B;object=o?pin-value=1%262&pin-source=file:/p%3fq",
                1,
                {"1=M", "2=S", "3=m;", "6=o", "8=1&2", "9=file:/p?q"}},
        // The type is taken as written, the query value runs to "&" only.
        UriCase{"pkcs11:type=priv%41te?pin-value=a?b;c", 1, {"7=priv%41te", "8=a?b;c"}},
        UriCase{"pkcs11:token=a;", 1, {"4=a"}}, UriCase{"pkcs11:model=?", 1, {"3="}},
        UriCase{"pkcs11:token=", 1, {"4="}},
        UriCase{"pkcs11:token=a?pin-value=1&pin-value=2", 1, {"4=a", "8=1", "8=2"}},
        // Refusals: wrong scheme, unknown names, a name in the other section, bad escapes.
        UriCase{"pkcs:token=a", 0, {}}, UriCase{"PKCS11:token=a", 0, {}}, UriCase{"pkcs11:slot-id=1", 0, {}},
        UriCase{"pkcs11:Token=a", 0, {}}, UriCase{"pkcs11:pin-value=1", 0, {}},
        UriCase{"pkcs11:token=a;pin-value=1", 0, {}}, UriCase{"pkcs11:token=a?token=b", 0, {}},
        UriCase{"pkcs11:token=a;;id=1", 0, {}}, UriCase{"pkcs11:token=ab%4", 0, {}},
        UriCase{"pkcs11:token=%4", 0, {}}, UriCase{"pkcs11:token=%4g1", 0, {}},
        UriCase{"pkcs11:token=%%41", 0, {}}, UriCase{"pkcs11:object=%41%", 0, {}}));

TEST_F(Standalone, UriCallbackResultEndsTheParse) {
  int calls = 0;
  const auto stop = [](int, const zq_eng_str_view*, void* context) {
    // The second call returns -7. The parse must stop there and return that value, so the third
    // attribute, object, is never reported.
    return ++*static_cast<int*>(context) == 2 ? -7 : 1;
  };
  EXPECT_EQ(zq_eng_p11_uri_parse(stop, &calls, zq_eng_str_view_new_from_cstr("pkcs11:token=a;id=b;object=c")),
            -7);
  EXPECT_EQ(calls, 2);
}

// Control commands ---------------------------------------------------------------------

TEST_F(Standalone, ControlCommandsAreListedByName) {
  // Command numbers 200 to 202 are used directly by the refusal and random-token tests below.
  EXPECT_EQ(ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char*>("enable_rand"), nullptr), 200);
  EXPECT_EQ(ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char*>("pkcs11_path"), nullptr), 201);
  EXPECT_EQ(ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char*>("rand_token"), nullptr), 202);
  // The path command is flagged as taking a string argument.
  EXPECT_EQ(ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FLAGS, 201, nullptr, nullptr), ENGINE_CMD_FLAG_STRING);
}

TEST_F(Standalone, ControlRefusals) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  struct Case {
    const char* what;
    int cmd;
    const char* arg;
    QueuedError error;
  };
  // Each command is sent by number with its argument as the pointer. A result of 0 and the listed
  // reason must come back.
  const Case cases[] = {
      {"enable_rand takes yes or no", 200, "on", zqeng(ERR_R_PASSED_INVALID_ARGUMENT)},
      {"unknown command", 203, "x", zqeng(ZQENG_R_WRONG_CTRL)},
      {"null string", 201, nullptr, zqeng(ERR_R_PASSED_INVALID_ARGUMENT)},
      {"missing module", 201, "/nonexistent/libnone.so", zqeng(ZQENG_R_COULD_NOT_LOAD_LIBRARY)},
      {"no C_GetFunctionList", 201, "libz.so.1", zqeng(ZQENG_R_COULD_NOT_FIND_SYMBOL_IN_LIBRARY)},
      {"random token before a module", 202, "pkcs11:", zqeng(ZQENG_R_NO_PKCS11_LIBRARY_LOADED)},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    EXPECT_EQ(ENGINE_ctrl(e, c.cmd, 0, const_cast<char*>(c.arg), nullptr), 0) << c.what;
    EXPECT_EQ(newestError(), c.error) << c.what;
  }
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e, "pkcs11:", nullptr, nullptr), nullptr);
  // Other libraries add their own entries after the engine's error, so the first engine entry is
  // the one compared.
  EXPECT_EQ(firstEngineError(), zqeng(ZQENG_R_NO_PKCS11_LIBRARY_LOADED));
  // The failed paths left nothing loaded: a good one still works once.
  EXPECT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
  EXPECT_FALSE(loadModule(kSoftHsm));
  // A second module path is refused even though it is valid, because one is already set.
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_VALUE_HAS_BEEN_ALREADY_SET));
}

TEST_F(Standalone, RandomTokenUriTakesOnlyTokenAttributes) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  ASSERT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
  // Each URI carries an object attribute, a key type or a query attribute. Only token attributes
  // are accepted for choosing the random token.
  for (const char* uri : {"pkcs11:serial=2002;id=01", "pkcs11:object=x", "pkcs11:type=private",
                          "pkcs11:serial=2002?pin-value=1"}) {
    ERR_clear_error();
    EXPECT_EQ(cmd("rand_token", uri), 0) << uri;
    EXPECT_EQ(newestError(), zqeng(ZQENG_R_UNSUPPORTED_ATTR_TYPE)) << uri;
  }
  ERR_clear_error();
  // A well-formed URI that matches no token fails on the lookup instead of on the attributes.
  EXPECT_EQ(cmd("rand_token", "pkcs11:serial=9999"), 0);
  EXPECT_EQ(newestError(), zqeng(ZQENG_R_COULD_NOT_FIND_TOKEN));
}

TEST_F(Standalone, RandomTokenFeedsTheRandomMethod) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  ASSERT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
  // The token must be chosen before random bytes are turned on.
  ASSERT_EQ(cmd("rand_token", "pkcs11:manufacturer=Velkor;serial=2002"), 1);
  ASSERT_EQ(cmd("enable_rand", "yes"), 1);
  const RAND_METHOD* rand = ENGINE_get_RAND(e);
  ASSERT_NE(rand, nullptr);
  unsigned char a[32] = {}, b[32] = {};
  // The bytes come through the engine's RAND method, which is fed by the chosen token. Two 32-byte
  // draws must differ.
  ASSERT_EQ(rand->bytes(a, sizeof a), 1);
  ASSERT_EQ(rand->bytes(b, sizeof b), 1);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  ASSERT_EQ(cmd("enable_rand", "no"), 1);
  // Turning random bytes off removes the RAND method from the engine altogether.
  EXPECT_EQ(ENGINE_get_RAND(e), nullptr);
}

// Key loading --------------------------------------------------------------------------

struct LoadCase {
  const char* uri;
  bool is_private;
  // Any nonzero reason must be the first engine error on the queue when the load fails.
  int reason;  // 0: the key loads
};

// Each row with a fresh engine: a login stays with the module instance.
TEST_F(Standalone, KeyLoadingOnTheSoftwareToken) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  const LoadCase cases[] = {
      {"pkcs11:serial=2002;object=signer?pin-value=12345678", true, 0},
      {"pkcs11:token=Velkor%20Sigma;serial=2002;id=%01?pin-value=12345678", true, 0},
      {"pkcs11:manufacturer=Velkor;model=Velkor%20Sigma;serial=2002;object=signer", false, 0},
      // A public key may be asked for with the private type, not the reverse.
      {"pkcs11:serial=2002;object=signer;type=private", false, 0},
      {"pkcs11:serial=2002;object=signer;type=public?pin-value=12345678", true, ZQENG_R_WRONG_URI},
      {"pkcs11:serial=2002;object=signer;type=cert", false, ZQENG_R_WRONG_URI},
      {"pkcs11:serial=2002;object=signer;type=key", false, ZQENG_R_WRONG_URI},
      // Both tokens carry the label; trailing blanks are not part of it.
      {"pkcs11:token=Velkor%20Sigma;object=signer", false, ZQENG_R_AMBIGUOUS_P11_URI},
      {"pkcs11:token=Velkor%20Sigma%20;object=signer", false, ZQENG_R_COULD_NOT_FIND_TOKEN},
      {"pkcs11:serial=9999;object=signer", false, ZQENG_R_COULD_NOT_FIND_TOKEN},
      {"pkcs11:serial=2002;object=twin?pin-value=12345678", true, ZQENG_R_AMBIGUOUS_P11_URI},
      {"pkcs11:serial=2002;object=twin", false, ZQENG_R_AMBIGUOUS_P11_URI},
      {"pkcs11:serial=2002;object=none?pin-value=12345678", true, ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY},
      {"pkcs11:serial=2002;object=none", false, ZQENG_R_COULD_NOT_FIND_PUBLIC_KEY},
      {"pkcs11:serial=2002;object=signer?pin-value=1234&pin-source=file:/dev/null", true,
       ZQENG_R_AMBIGUOUS_P11_URI},
      {"pkcs11:serial=2002;object=signer?pin-source=/dev/null", true, ZQENG_R_WRONG_URI},
      {"pkcs11:serial=2002;object=signer;pin-value=12345678", true, ZQENG_R_WRONG_URI},
      {"pkcs11:serial=2002;object=signer?pin-value=00000000", true, ZQENG_R_PKCS11_PIN_INCORRECT}};
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.uri);
    // A fresh engine for each row, since a login from an earlier row would otherwise remain with
    // the module instance.
    renew();
    // Each fresh engine has no module set, so the path has to be given again every time.
    ASSERT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
    ERR_clear_error();
    EVP_PKEY* key = c.is_private ? priv(c.uri) : pub(c.uri);
    if (c.reason == 0) {
      ASSERT_NE(key, nullptr) << vqtest::errorText(ERR_peek_last_error());
      // Every successful row loads the RSA "signer" key.
      EXPECT_EQ(EVP_PKEY_id(key), EVP_PKEY_RSA);
    } else {
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(firstEngineError(), zqeng(c.reason));
    }
  }
}

TEST_F(Standalone, PrivateKeySignsOnTheToken) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  ASSERT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
  EVP_PKEY* k = priv("pkcs11:serial=2002;object=signer?pin-value=12345678");
  EVP_PKEY* p = pub("pkcs11:serial=2002;id=%01");
  ASSERT_TRUE(k && p);
  // The key found by label and the one found by id must be the same key.
  EXPECT_EQ(EVP_PKEY_eq(k, p), 1);
  EXPECT_TRUE(signsAndVerifies(k, p));
}

TEST_F(Standalone, PinFromFile) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  ASSERT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
  // The file holds exactly the PIN, with no trailing newline.
  dir().write("pin", vqtest::Bytes(kPin, kPin + strlen(kPin)));
  // A missing PIN file makes the load fail. The following load, with the real file, must still
  // succeed.
  EXPECT_EQ(priv("pkcs11:serial=2002;object=signer?pin-source=file:" + dir().file("absent")), nullptr);
  EXPECT_NE(priv("pkcs11:serial=2002;object=signer?pin-source=file:" + dir().file("pin")), nullptr);
}

// A reader that answers the PIN prompt with the PIN its user data names, or fails.
struct Prompt {
  explicit Prompt(const char* p) : pin(p) {}
  const char* pin;
  int calls = 0;
  std::string text;
};

// Answers each prompt with the PIN from its user data, counts the calls and keeps the prompt text.
// A null PIN makes the reader fail.
int prompt_reader(UI* ui, UI_STRING* s) {
  auto* p = static_cast<Prompt*>(UI_get0_user_data(ui));
  ++p->calls;
  p->text = UI_get0_output_string(s);
  if (!p->pin) return 0;
  // UI_set_result returns 0 on success. The reader returns 1 for success and 0 for failure.
  return UI_set_result(ui, s, p->pin) == 0 ? 1 : 0;
}

TEST_F(Standalone, PinFromTheUserInterfaceOnlyWhenNotLoggedIn) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  ASSERT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
  UI_METHOD* ui = UI_create_method("test prompt");
  // UI_method_set_reader returns 0 on success.
  ASSERT_EQ(UI_method_set_reader(ui, prompt_reader), 0);

  Prompt refused(nullptr);
  // A refused prompt makes the load fail after exactly one request.
  EXPECT_EQ(priv("pkcs11:serial=2002;object=signer", ui, &refused), nullptr);
  EXPECT_EQ(refused.calls, 1);

  Prompt answered(kPin);
  EXPECT_NE(priv("pkcs11:serial=2002;object=signer", ui, &answered), nullptr);
  EXPECT_EQ(answered.calls, 1);
  // The exact prompt text the engine shows for the token PIN.
  EXPECT_EQ(answered.text, "Enter PKCS#11 token PIN: ");

  // The login belongs to the module instance: the next load asks for nothing.
  Prompt unused(nullptr);
  EXPECT_NE(priv("pkcs11:serial=2002;object=signer", ui, &unused), nullptr);
  EXPECT_EQ(unused.calls, 0);
  UI_destroy_method(ui);
}

// GOST keys need the engine's GOST key methods as the defaults.
TEST_F(Standalone, GostKeyByIdSignsOnTheToken) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  ASSERT_TRUE(loadModule(VQ_SOFT_TOKEN_MODULE));
  // The engine's asn1 and pkey methods become the defaults, so that the GOST key can be built and
  // the contexts below find the engine.
  ASSERT_EQ(ENGINE_set_default_pkey_asn1_meths(e), 1);
  ASSERT_EQ(ENGINE_set_default_pkey_meths(e), 1);
  EVP_PKEY* k = priv("pkcs11:serial=2002;id=%02?pin-value=12345678");
  EVP_PKEY* p = pub("pkcs11:serial=2002;object=g256;type=public");
  bool verified = false;
  if (k && p) {
    // A fixed 32-byte digest suits GOST 2012-256, whose signature takes 64 bytes.
    const std::vector<unsigned char> digest(32, 0x5a);
    std::vector<unsigned char> sig(64);
    size_t siglen = sig.size();
    // No engine is named, so the defaults set above choose the engine's GOST methods.
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(p, nullptr);
    verified = sctx && vctx && EVP_PKEY_sign_init(sctx) == 1 &&
               EVP_PKEY_sign(sctx, sig.data(), &siglen, digest.data(), digest.size()) == 1 &&
               EVP_PKEY_verify_init(vctx) == 1 &&
               EVP_PKEY_verify(vctx, sig.data(), siglen, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_CTX_free(vctx);
  }
  // Whether the keys loaded and whether they verified are reported separately, so a failure shows
  // which stage went wrong.
  EXPECT_TRUE(k && p) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_TRUE(verified) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_EQ(k ? EVP_PKEY_id(k) : 0, NID_id_GostR3410_2012_256);
  // The keys are freed and the defaults unregistered here, so they no longer hold engine
  // references when TearDown finishes and frees it.
  for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  keys.clear();
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
}

// Module ownership on SoftHSM2 --------------------------------------------------------

CK_RV slotListOf(CK_FUNCTION_LIST_PTR f) {
  // Only the slot count is asked for. The return code shows whether the module is initialised at
  // that moment.
  CK_ULONG n = 0;
  return f->C_GetSlotList(CK_FALSE, nullptr, &n);
}

TEST_F(Standalone, SoftHsmKeySignsAndTheEngineFinalisesWhatItInitialised) {
  ASSERT_TRUE(tokensReady()) << g_setup_error;
  // Opening the same library again returns the already loaded instance, so f reaches the same
  // module the engine uses.
  void* mine = dlopen(kSoftHsm, RTLD_NOW);
  ASSERT_NE(mine, nullptr);
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(dlsym(mine, "C_GetFunctionList"))(&f), CKR_OK);

  ASSERT_TRUE(loadModule(kSoftHsm));
  // The engine initialised the module when its path was set.
  EXPECT_EQ(slotListOf(f), CKR_OK);
  EVP_PKEY* k = priv("pkcs11:token=hsm%20token;object=hsm%20rsa?pin-value=12345678");
  EVP_PKEY* p = pub("pkcs11:token=hsm%20token;id=%11");
  ASSERT_TRUE(k && p) << vqtest::errorText(ERR_peek_last_error());
  EXPECT_TRUE(signsAndVerifies(k, p));
  for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  keys.clear();

  ENGINE_finish(e);
  ASSERT_EQ(ENGINE_free(e), 1);
  // Freeing the engine finalised the module it had initialised.
  EXPECT_EQ(slotListOf(f), CKR_CRYPTOKI_NOT_INITIALIZED);

  // Initialised by the application first: used, and left initialised.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  e = ENGINE_new();
  ASSERT_EQ(engine_create(e, 1), 1);
  ASSERT_EQ(ENGINE_init(e), 1);
  ASSERT_TRUE(loadModule(kSoftHsm));
  EXPECT_NE(pub("pkcs11:token=hsm%20token;object=hsm%20rsa"), nullptr);
  for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  keys.clear();
  ENGINE_finish(e);
  ASSERT_EQ(ENGINE_free(e), 1);
  // The engine did not finalise a module it had not initialised itself.
  EXPECT_EQ(slotListOf(f), CKR_OK);
  // The application finalises what it initialised.
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);

  // A new engine is created so that TearDown has one to finish and free.
  e = ENGINE_new();
  ASSERT_EQ(engine_create(e, 1), 1);
  ASSERT_EQ(ENGINE_init(e), 1);
}

}  // namespace
