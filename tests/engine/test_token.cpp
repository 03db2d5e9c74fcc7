/*
 * Loads a PKCS#11 module with dlopen, initialises it, logs into one of its tokens with kUserPin,
 * and keeps that session for the key helpers. After a successful start, `spy` is a copy of the
 * module's function list with seven entries replaced by the spy_* functions. These forward through
 * g_spied to the real list, bump the process-wide counters and, for C_Digest, apply the
 * process-wide tamper mode. g_spied follows the most recently started or activated token, so calls
 * through any `spy` reach that one token.
 */
#include "test_token.h"

#include <cstring>
#include <vector>

namespace vqtest {

namespace {

// Target of every spy_* forwarder; each dereferences it without a check, so a call through `spy`
// needs a live, started or activated token.
TestToken* g_spied = nullptr;

// The spy forwards to the real module; it counts what does private-key work.
CK_RV spy_sign(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR l) {
  ++TestToken::counts().sign;
  ++TestToken::counts().any;
  return g_spied->f->C_Sign(s, d, n, o, l);
}
// The init calls count only toward `any`; sign and decrypt are counted on each final C_Sign or
// C_Decrypt call, including a length query made with a null output buffer.
CK_RV spy_sign_init(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  ++TestToken::counts().any;
  return g_spied->f->C_SignInit(s, m, k);
}
CK_RV spy_decrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR l) {
  ++TestToken::counts().decrypt;
  ++TestToken::counts().any;
  return g_spied->f->C_Decrypt(s, d, n, o, l);
}
CK_RV spy_decrypt_init(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  ++TestToken::counts().any;
  return g_spied->f->C_DecryptInit(s, m, k);
}
CK_RV spy_derive(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                 CK_OBJECT_HANDLE_PTR out) {
  ++TestToken::counts().derive;
  ++TestToken::counts().any;
  return g_spied->f->C_DeriveKey(s, m, k, t, n, out);
}
CK_RV spy_get_attribute_value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  ++TestToken::counts().any;
  return g_spied->f->C_GetAttributeValue(s, o, t, n);
}
CK_RV spy_digest(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR l) {
  ++TestToken::counts().digest;
  ++TestToken::counts().any;
  const CK_RV rv = g_spied->f->C_Digest(s, d, n, o, l);
  // Tampering is skipped on failure and on a length query with null output, so only a produced
  // digest is altered; the module's status is returned unchanged either way.
  if (rv != CKR_OK || !o) return rv;
  // flip_byte toggles the low bit of the first byte, so 0xAB becomes 0xAA while the length stays
  // right; short_length halves the reported length, so a 32-byte digest is reported as 16 bytes.
  switch (TestToken::digestTamper()) {
    case DigestTamper::flip_byte:
      o[0] ^= 1;
      break;
    case DigestTamper::short_length:
      *l /= 2;
      break;
    case DigestTamper::none:
      break;
  }
  return rv;
}

}  // namespace

void TestToken::activateSpy() { g_spied = this; }

// A function-local static shared by every TestToken and never reset here; tests call reset()
// themselves, and the atomic fields keep increments from several threads from being lost.
CallCounts& TestToken::counts() {
  static CallCounts c;
  return c;
}

// Starts at none and keeps whatever a test sets, across tokens and tests, until a test sets it
// back.
DigestTamper& TestToken::digestTamper() {
  static DigestTamper t = DigestTamper::none;
  return t;
}

bool TestToken::start(const std::string& module_path, std::string& error) {
  // RTLD_NOW resolves all the module's symbols at load, so an unresolved one fails here with
  // dlerror text; RTLD_LOCAL keeps them out of the global namespace.
  m_module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_module) {
    error = dlerror();
    return false;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_module, "C_GetFunctionList"));
  // Any of a missing C_GetFunctionList, a failed list fetch or a failed C_Initialize lands here; f
  // is cleared so the destructor does not call C_Finalize.
  if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
    error = name + ": module initialisation failed";
    f = nullptr;
    return false;
  }
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  // CK_TRUE lists only slots holding a token; count comes back as the number written into the 16
  // entries.
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) {
    error = name + ": no token";
    return false;
  }
  // The token made for this fixture is the one with our PIN; try each present one.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    if (f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) continue;
    const CK_RV rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                                strlen(kUserPin));
    // CKR_USER_ALREADY_LOGGED_IN counts as success because the user login belongs to the whole
    // application, not to the session just opened.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
      session = h;
      break;
    }
    f->C_CloseSession(h);
  }
  if (session == CK_INVALID_HANDLE) {
    error = name + ": login failed";
    return false;
  }
  // Starting from the full real list means every entry not replaced below calls the module
  // directly and is not counted.
  spy = *f;
  spy.C_Sign = spy_sign;
  spy.C_SignInit = spy_sign_init;
  spy.C_Decrypt = spy_decrypt;
  spy.C_DecryptInit = spy_decrypt_init;
  spy.C_DeriveKey = spy_derive;
  spy.C_GetAttributeValue = spy_get_attribute_value;
  spy.C_Digest = spy_digest;
  g_spied = this;
  return true;
}

std::unique_ptr<TestToken> TestToken::softHsm(std::string& error) {
  std::unique_ptr<TestToken> t(new TestToken());
  t->name = "SoftHSM2";
  // The configuration puts SoftHSM2's token directory inside this token's private TempDir.
  const std::string conf = t->m_dir.file("softhsm2.conf");
  const std::string text =
      "directories.tokendir = " + t->m_dir.file("tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n";
  t->m_dir.write("softhsm2.conf", Bytes(text.begin(), text.end()));
  runProcess({"mkdir", "-p", t->m_dir.file("tokens")});
  // --free initialises the first free slot; the config reaches the tool through its environment
  // only, and the setenv below gives the same file to the module loaded into this process before
  // start initialises it.
  const ProcResult init = runProcess(
      {"softhsm2-util", "--init-token", "--free", "--label", "engine-keys", "--pin", kUserPin, "--so-pin", "87654321"}, {},
      {{"SOFTHSM2_CONF", conf}});
  if (!init.ok()) {
    error = "softhsm2-util: " + init.err;
    return nullptr;
  }
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  if (!t->start("/usr/lib/softhsm/libsofthsm2.so", error)) return nullptr;
  return t;
}

std::unique_ptr<TestToken> TestToken::softToken(const std::string& module, const std::string& ctl,
                                                std::string& error) {
  std::unique_ptr<TestToken> t(new TestToken());
  t->name = "software token";
  const std::string dir = t->m_dir.file("state");
  // The control tool creates the token state inside the TempDir; VQPKCS11_STATE_DIR then points
  // the module at it before start loads the module.
  const ProcResult made = runProcess({ctl, "--dir", dir, "create", "2002", "--user-pin", kUserPin, "--so-pin",
                                      "87654321", "--slot", "4"});
  if (!made.ok()) {
    error = "vqtokenctl: " + made.err;
    return nullptr;
  }
  setenv("VQPKCS11_STATE_DIR", dir.c_str(), 1);
  if (!t->start(module, error)) return nullptr;
  return t;
}

TestToken::~TestToken() {
  // g_spied is cleared only when it still points here, so destroying a token that is not spied
  // leaves the active spy in place.
  if (g_spied == this) g_spied = nullptr;
  if (f) f->C_Finalize(nullptr);
  // The module stays mapped: OpenSSL keeps state the module made (fetched algorithms,
  // random generators) until the process ends, some of it pointing into the module.
}

CK_SESSION_HANDLE TestToken::openSession() {
  CK_SESSION_INFO info;
  f->C_GetSessionInfo(session, &info);
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  f->C_OpenSession(info.slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
  return h;
}

// Picks the first present token whose slot differs from the logged-in session's; without
// CKF_RW_SESSION that session is read-only, and with a single token none is found.
CK_SESSION_HANDLE TestToken::openSessionOnAnotherToken() {
  CK_SESSION_INFO info;
  f->C_GetSessionInfo(session, &info);
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return CK_INVALID_HANDLE;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    if (slots[i] != info.slotID && f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK)
      return h;
  }
  return CK_INVALID_HANDLE;
}

namespace {

KeyPair generate(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, std::vector<CK_ATTRIBUTE> pub,
                 std::vector<CK_ATTRIBUTE> priv) {
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The appended attributes make both keys session objects, gone when the session closes, and the
  // private key private and sensitive.
  pub.push_back({CKA_TOKEN, &no, 1});
  priv.push_back({CKA_TOKEN, &no, 1});
  priv.push_back({CKA_PRIVATE, &yes, 1});
  priv.push_back({CKA_SENSITIVE, &yes, 1});
  CK_MECHANISM m = {mech, nullptr, 0};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  const CK_RV rv = f->C_GenerateKeyPair(s, &m, pub.data(), pub.size(), priv.data(), priv.size(), &hpub, &hpriv);
  // Failure yields {0, 0}; success yields {private, public}, the reverse of the order
  // C_GenerateKeyPair writes them.
  if (rv != CKR_OK) return {0, 0};
  return {hpriv, hpub};
}

}  // namespace

KeyPair TestToken::rsaPair(CK_ULONG bits) {
  static CK_BBOOL yes = CK_TRUE;
  static CK_BYTE e[] = {1, 0, 1};
  return generate(f, session, CKM_RSA_PKCS_KEY_PAIR_GEN,
                  {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}, {CKA_VERIFY, &yes, 1},
                   {CKA_ENCRYPT, &yes, 1}},
                  {{CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}});
}

KeyPair TestToken::ecPair(const Bytes& curve) {
  static CK_BBOOL yes = CK_TRUE;
  // The const_cast is needed because CK_ATTRIBUTE holds a non-const pointer; the module reads the
  // DER curve parameters from `curve` during the call.
  return generate(f, session, CKM_EC_KEY_PAIR_GEN,
                  {{CKA_EC_PARAMS, const_cast<uint8_t*>(curve.data()), curve.size()}, {CKA_VERIFY, &yes, 1}},
                  {{CKA_SIGN, &yes, 1}, {CKA_DERIVE, &yes, 1}});
}

KeyPair TestToken::gostPair(CK_MECHANISM_TYPE mechanism, const Bytes& paramset, const Bytes& hash) {
  static CK_BBOOL yes = CK_TRUE;
  return generate(f, session, mechanism,
                  {{CKA_GOSTR3410_PARAMS, const_cast<uint8_t*>(paramset.data()), paramset.size()},
                   {CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(hash.data()), hash.size()},
                   {CKA_VERIFY, &yes, 1}},
                  {{CKA_SIGN, &yes, 1}, {CKA_DERIVE, &yes, 1}});
}

CK_OBJECT_HANDLE TestToken::dataObject() {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_BYTE value[] = {1, 2, 3};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE h = 0;
  // Creates a session data object holding three bytes; h stays 0 if the module writes no handle.
  f->C_CreateObject(session, t, 3, &h);
  return h;
}

}  // namespace vqtest
