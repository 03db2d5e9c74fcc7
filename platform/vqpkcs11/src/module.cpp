// Cryptoki entry points of the software token and the maker's extended function list.
//
// Persistent state (slots, tokens, token objects, PIN counters, the journal) lives in
// the shared state directory (store.h); login state, sessions, session objects and
// running operations live in this process. One mutex serialises the module's work in
// a process; only the blocking slot-event wait runs without it.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "crypto.h"
#include "gost.h"
#include "profiles.h"
#include "store.h"
#include "testhooks.h"

#define VQP11_EXPORT extern "C" __attribute__((visibility("default")))

namespace vqp11 {
namespace {

// ---------------------------------------------------------------------------
// Process state

constexpr CK_OBJECT_HANDLE kSessionObjectBase = 0x40000000UL;

struct Operation {
  bool active = false;
  CK_MECHANISM_TYPE mech = 0;
  CK_MECHANISM_TYPE rawMech = 0;  // the mechanism that signs the prepared input
  Object key;                     // copy of the key object taken at init
  PkeyPtr pkey;
  RsaParams rsa;
  const EVP_MD* md = nullptr;  // hash of a hash-and-sign or MD5/SHA digest mechanism
  MdCtxPtr mdctx;
  Bytes buffer;  // input collected by the update calls (or the whole input)
  bool updated = false;

  void reset() {
    // The key copy holds the unsealed private values while the operation runs.
    for (auto& [type, bytes] : key.attrs)
      if (isSecretAttribute(key, type)) wipe(bytes);
    *this = Operation();
  }
};

struct Session {
  CK_SLOT_ID slot = 0;
  uint64_t insertion = 0;
  CK_FLAGS flags = 0;
  bool findActive = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundPos = 0;
  Operation sign, verify, encrypt, decrypt, digest;
};

struct SessionObject {
  uint64_t insertion = 0;
  CK_SESSION_HANDLE owner = 0;
  Object obj;
};

std::mutex g_mu;
std::condition_variable g_cv;
bool g_init = false;
uint64_t g_epoch = 0;
std::unique_ptr<Store> g_store;
std::map<CK_SESSION_HANDLE, Session> g_sessions;
CK_SESSION_HANDLE g_nextSession = 1;
std::map<uint64_t, CK_USER_TYPE> g_login;  // by insertion
std::map<uint64_t, CK_OBJECT_HANDLE> g_bioLogin;  // fingerprint set of a fingerprint login
std::map<CK_OBJECT_HANDLE, SessionObject> g_sessionObjects;
CK_OBJECT_HANDLE g_nextSessionObject = kSessionObjectBase + 1;
std::map<CK_SLOT_ID, uint64_t> g_seen;  // insertion last reported per slot
// Storage key of a logged-in token (by insertion), unwrapped with the login's secret.
std::map<uint64_t, Bytes> g_storageKeys;

void forgetStorageKey(uint64_t insertion) {
  auto it = g_storageKeys.find(insertion);
  if (it == g_storageKeys.end()) return;
  wipe(it->second);
  g_storageKeys.erase(it);
}

void forgetAllStorageKeys() {
  for (auto& [ins, key] : g_storageKeys) wipe(key);
  g_storageKeys.clear();
}

const Bytes* storageKeyOf(uint64_t insertion) {
  auto it = g_storageKeys.find(insertion);
  return it == g_storageKeys.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Small helpers

void padCopy(CK_UTF8CHAR* dst, size_t width, const std::string& s) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, s.data(), std::min(width, s.size()));
}

std::string trimmed(const CK_UTF8CHAR* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

bool isKeyClass(CK_OBJECT_CLASS c) { return c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY; }

bool isGostKeyType(CK_KEY_TYPE t) { return t == CKK_GOSTR3410 || t == CKK_VQ_GOSTR3410_512; }

const Bytes kOid3411_94 = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
const Bytes kOid3411_12_256 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kOid3411_12_512 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// Secret attributes never leave a key whose CKA_SENSITIVE is set or CKA_EXTRACTABLE clear.
bool isSensitive(const Object& o) { return o.flag(CKA_SENSITIVE, false) || !o.flag(CKA_EXTRACTABLE, true); }

using Template = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;

CK_RV parseTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n, Template& out) {
  if (!t && n) return CKR_ARGUMENTS_BAD;
  std::set<CK_ATTRIBUTE_TYPE> seen;
  for (CK_ULONG i = 0; i < n; ++i) {
    if (!t[i].pValue && t[i].ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (t[i].type >= kHiddenAttrBase) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!seen.insert(t[i].type).second) return CKR_TEMPLATE_INCONSISTENT;
    const uint8_t* p = static_cast<const uint8_t*>(t[i].pValue);
    out.emplace_back(t[i].type, Bytes(p, p + t[i].ulValueLen));
  }
  return CKR_OK;
}

bool isBoolAttribute(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_TRUSTED: case CKA_SENSITIVE:
    case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN: case CKA_SIGN_RECOVER:
    case CKA_VERIFY: case CKA_VERIFY_RECOVER: case CKA_DERIVE: case CKA_EXTRACTABLE: case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE: case CKA_VQ_JOURNAL_KEY:
      return true;
    default:
      return false;
  }
}

bool isUlongAttribute(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_CERTIFICATE_CATEGORY:
    case CKA_MODULUS_BITS: case CKA_VALUE_LEN: case CKA_KEY_GEN_MECHANISM: case CKA_HW_FEATURE_TYPE:
    case CKA_VQ_CONVOLUTIONS_ID:
      return true;
    default:
      return false;
  }
}

// Applies a caller's template to an object, checking the width of typed attributes.
CK_RV applyTemplate(Object& o, const Template& t) {
  for (const auto& [type, bytes] : t) {
    if (isBoolAttribute(type) && bytes.size() != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isUlongAttribute(type) && bytes.size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if ((type == CKA_START_DATE || type == CKA_END_DATE) && !bytes.empty() && bytes.size() != 8)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    o.attrs[type] = bytes;
  }
  return CKR_OK;
}

void setDefault(Object& o, CK_ATTRIBUTE_TYPE t, bool v) {
  if (!o.has(t)) o.setFlag(t, v);
}
void setDefaultUlong(Object& o, CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
  if (!o.has(t)) o.setUlong(t, v);
}
void setDefaultBytes(Object& o, CK_ATTRIBUTE_TYPE t) {
  if (!o.has(t)) o.setBytes(t, {});
}

// The defaults of this token for attributes a template leaves out.
void applyDefaults(Object& o, bool generated) {
  CK_OBJECT_CLASS c = o.objectClass();
  CK_KEY_TYPE kt = o.ulong(CKA_KEY_TYPE);
  setDefault(o, CKA_TOKEN, false);
  setDefault(o, CKA_PRIVATE, c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY);
  setDefault(o, CKA_MODIFIABLE, true);
  setDefaultBytes(o, CKA_LABEL);
  switch (c) {
    case CKO_DATA:
      setDefaultBytes(o, CKA_APPLICATION);
      setDefaultBytes(o, CKA_OBJECT_ID);
      setDefaultBytes(o, CKA_VALUE);
      break;
    case CKO_CERTIFICATE:
      setDefault(o, CKA_TRUSTED, false);
      setDefaultUlong(o, CKA_CERTIFICATE_CATEGORY, 0);
      setDefaultBytes(o, CKA_START_DATE);
      setDefaultBytes(o, CKA_END_DATE);
      setDefaultBytes(o, CKA_ID);
      setDefaultBytes(o, CKA_ISSUER);
      setDefaultBytes(o, CKA_SERIAL_NUMBER);
      setDefaultBytes(o, CKA_SUBJECT);
      break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY: {
      bool rsa = kt == CKK_RSA;
      bool agree = kt == CKK_EC || isGostKeyType(kt);
      setDefaultBytes(o, CKA_ID);
      setDefaultBytes(o, CKA_START_DATE);
      setDefaultBytes(o, CKA_END_DATE);
      setDefault(o, CKA_LOCAL, generated);
      if (c != CKO_SECRET_KEY) setDefault(o, CKA_VQ_JOURNAL_KEY, false);
      setDefaultUlong(o, CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
      if (c == CKO_PUBLIC_KEY) {
        setDefaultBytes(o, CKA_SUBJECT);
        setDefault(o, CKA_ENCRYPT, rsa);
        setDefault(o, CKA_VERIFY, true);
        setDefault(o, CKA_VERIFY_RECOVER, false);
        setDefault(o, CKA_WRAP, false);
        setDefault(o, CKA_DERIVE, agree);
        setDefault(o, CKA_TRUSTED, false);
      } else if (c == CKO_PRIVATE_KEY) {
        setDefaultBytes(o, CKA_SUBJECT);
        setDefault(o, CKA_SENSITIVE, true);
        setDefault(o, CKA_EXTRACTABLE, false);
        setDefault(o, CKA_DECRYPT, rsa);
        setDefault(o, CKA_SIGN, true);
        setDefault(o, CKA_SIGN_RECOVER, false);
        setDefault(o, CKA_UNWRAP, false);
        setDefault(o, CKA_DERIVE, agree);
        setDefault(o, CKA_ALWAYS_AUTHENTICATE, false);
        setDefault(o, CKA_ALWAYS_SENSITIVE, generated && o.flag(CKA_SENSITIVE));
        setDefault(o, CKA_NEVER_EXTRACTABLE, generated && !o.flag(CKA_EXTRACTABLE));
      } else {
        setDefault(o, CKA_SENSITIVE, false);
        setDefault(o, CKA_EXTRACTABLE, true);
        setDefault(o, CKA_ENCRYPT, false);
        setDefault(o, CKA_DECRYPT, false);
        setDefault(o, CKA_SIGN, false);
        setDefault(o, CKA_VERIFY, false);
        setDefault(o, CKA_WRAP, false);
        setDefault(o, CKA_UNWRAP, false);
        setDefault(o, CKA_DERIVE, false);
        setDefault(o, CKA_ALWAYS_SENSITIVE, false);
        setDefault(o, CKA_NEVER_EXTRACTABLE, false);
        if (const Bytes* v = o.get(CKA_VALUE)) setDefaultUlong(o, CKA_VALUE_LEN, v->size());
      }
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Session and token context

struct Ctx {
  CK_SESSION_HANDLE handle = 0;
  Session* session = nullptr;
  Slot* slot = nullptr;
  Token* token = nullptr;
};

void dropSession(CK_SESSION_HANDLE h) {
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return;
  uint64_t ins = it->second.insertion;
  for (auto o = g_sessionObjects.begin(); o != g_sessionObjects.end();)
    o = o->second.owner == h ? g_sessionObjects.erase(o) : std::next(o);
  g_sessions.erase(it);
  for (const auto& [sh, s] : g_sessions)
    if (s.insertion == ins) return;
  // Last session of the token in this process: the login ends with it.
  g_login.erase(ins);
  g_bioLogin.erase(ins);
  forgetStorageKey(ins);
  for (auto o = g_sessionObjects.begin(); o != g_sessionObjects.end();)
    o = o->second.insertion == ins ? g_sessionObjects.erase(o) : std::next(o);
}

// Drops every session whose token is no longer the one it was opened on.
void dropStaleSessions(const State& s) {
  std::vector<CK_SESSION_HANDLE> stale;
  for (const auto& [h, sess] : g_sessions) {
    const Slot* slot = s.findSlot(sess.slot);
    if (!slot || slot->insertion != sess.insertion) stale.push_back(h);
  }
  for (CK_SESSION_HANDLE h : stale) dropSession(h);
}

// Resolves a session against the current state; a session whose token was removed is
// closed and reported as CKR_SESSION_HANDLE_INVALID.
CK_RV resolve(State& s, CK_SESSION_HANDLE h, Ctx& ctx) {
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot* slot = s.findSlot(it->second.slot);
  if (!slot || slot->insertion != it->second.insertion) {
    dropStaleSessions(s);
    return CKR_SESSION_HANDLE_INVALID;
  }
  ctx.handle = h;
  ctx.session = &it->second;
  ctx.slot = slot;
  ctx.token = s.tokenIn(slot->id);
  return ctx.token ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_USER_TYPE loginOf(uint64_t insertion) {
  auto it = g_login.find(insertion);
  return it == g_login.end() ? CK_UNAVAILABLE_INFORMATION : it->second;
}

bool userLoggedIn(uint64_t insertion) { return loginOf(insertion) == CKU_USER; }

CK_STATE sessionState(const Session& s) {
  bool rw = s.flags & CKF_RW_SESSION;
  switch (loginOf(s.insertion)) {
    case CKU_USER: return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case CKU_SO: return CKS_RW_SO_FUNCTIONS;
    default: return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  }
}

bool visible(const Object& o, uint64_t insertion) {
  return !o.flag(CKA_PRIVATE, false) || userLoggedIn(insertion);
}

// A visible object of the session's token (token or session object), or null.
Object* findObject(Ctx& ctx, CK_OBJECT_HANDLE h, bool* isTokenObject = nullptr) {
  if (h == 0) return nullptr;
  Object* o = nullptr;
  bool tokenObj = h < kSessionObjectBase;
  if (tokenObj) {
    auto it = ctx.token->objects.find(h);
    if (it != ctx.token->objects.end()) o = &it->second;
  } else {
    auto it = g_sessionObjects.find(h);
    if (it != g_sessionObjects.end() && it->second.insertion == ctx.session->insertion) o = &it->second.obj;
  }
  if (!o || !visible(*o, ctx.session->insertion)) return nullptr;
  if (isTokenObject) *isTokenObject = tokenObj;
  return o;
}

bool hasSecretAttributes(const Object& o) {
  for (const auto& [type, bytes] : o.attrs)
    if (isSecretAttribute(o, type)) return true;
  return false;
}

// A copy of an object whose secret attributes can be used: unsealed with the storage
// key of the session's login.
CK_RV usableCopy(const Ctx& ctx, const Object& o, Object& out) {
  out = o;
  if (!isSealed(out)) return CKR_OK;
  const Bytes* key = storageKeyOf(ctx.session->insertion);
  if (!key) return CKR_USER_NOT_LOGGED_IN;
  return unseal(out, *key) ? CKR_OK : CKR_DEVICE_ERROR;
}

// Stores a new object; token objects go into the token (the caller writes the state),
// their secret attributes sealed under the storage key.
CK_RV storeObject(Ctx& ctx, Object o, CK_OBJECT_HANDLE* out) {
  if (o.flag(CKA_TOKEN)) {
    if (!(ctx.session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (hasSecretAttributes(o)) {
      const Bytes* key = storageKeyOf(ctx.session->insertion);
      if (!key) return CKR_USER_NOT_LOGGED_IN;
      seal(o, *key);
    }
    if (o.footprint() > ctx.token->freeMemory()) return CKR_DEVICE_MEMORY;
    CK_OBJECT_HANDLE h = ctx.token->nextHandle++;
    ctx.token->objects[h] = std::move(o);
    *out = h;
  } else {
    CK_OBJECT_HANDLE h = g_nextSessionObject++;
    g_sessionObjects[h] = SessionObject{ctx.session->insertion, ctx.handle, std::move(o)};
    *out = h;
  }
  return CKR_OK;
}

// Mechanism offered by the token's profile.
bool offers(const Token& t, CK_MECHANISM_TYPE m, CK_FLAGS need = 0) {
  const Profile* p = findProfile(t.profile);
  if (!p) return false;
  for (const auto& spec : profileMechanisms(*p))
    if (spec.type == m) return (spec.flags & need) == need;
  return false;
}

// Runs `fn` under g_mu on an up-to-date state with the session resolved; the state is
// written back when `fn` sets `dirty` and returns CKR_OK.
using SessionFn = std::function<CK_RV(Ctx&, bool& dirty)>;

CK_RV withSession(CK_SESSION_HANDLE h, const SessionFn& fn) {
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  g_store->write([&](State& s) {
    Ctx ctx;
    rv = resolve(s, h, ctx);
    if (rv != CKR_OK) return false;
    bool dirty = false;
    rv = fn(ctx, dirty);
    // `fn` sets `dirty` only for changes that must persist, a failed PIN check included.
    return dirty;
  });
  return rv;
}

// Read-only variant: no exclusive lock, no write.
using ReadFn = std::function<CK_RV(Ctx&)>;
CK_RV readSession(CK_SESSION_HANDLE h, const ReadFn& fn) {
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& cs) {
    State& s = const_cast<State&>(cs);  // resolve() only reads; fn must not change persistent state
    Ctx ctx;
    rv = resolve(s, h, ctx);
    if (rv == CKR_OK) rv = fn(ctx);
  });
  return rv;
}

// Checks a PIN against its credential, keeping the retry counter (the caller writes),
// and hands out the storage key it unwraps.
CK_RV verifyPin(Token& t, bool so, CK_UTF8CHAR_PTR pin, CK_ULONG len, bool& dirty, Bytes* storageKey = nullptr) {
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  Credential& h = so ? t.soPin : t.userPin;
  CK_ULONG& left = so ? t.soRetryLeft : t.userRetryLeft;
  CK_ULONG max = so ? t.maxSoRetry : t.maxUserRetry;
  if (!so && h.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
  if (left == 0) return CKR_PIN_LOCKED;
  if (!openCredential(h, pin, len, storageKey)) {
    --left;
    t.appendJournal(kJournalLoginFailed);
    dirty = true;
    return CKR_PIN_INCORRECT;
  }
  if (left != max) {
    left = max;
    dirty = true;
  }
  return CKR_OK;
}

CK_RV checkPinLength(const Token& t, CK_ULONG len) {
  return len < t.minPinLen || len > t.maxPinLen ? CKR_PIN_LEN_RANGE : CKR_OK;
}

// ---------------------------------------------------------------------------
// Mechanism and key checks shared by the operations

CK_RV copyMechanismParams(CK_MECHANISM_PTR m, RsaParams& p) {
  if (m->mechanism == CKM_RSA_PKCS_PSS) {
    if (!m->pParameter || m->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
    auto* pss = static_cast<CK_RSA_PKCS_PSS_PARAMS*>(m->pParameter);
    p.hashAlg = pss->hashAlg;
    p.mgf = pss->mgf;
    p.saltLen = pss->sLen;
    if (!ossl::mdOf(p.hashAlg) || !ossl::mdOfMgf(p.mgf)) return CKR_MECHANISM_PARAM_INVALID;
  } else if (m->mechanism == CKM_RSA_PKCS_OAEP) {
    if (!m->pParameter || m->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
    auto* oaep = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(m->pParameter);
    p.hashAlg = oaep->hashAlg;
    p.mgf = oaep->mgf;
    if (!ossl::mdOf(p.hashAlg) || !ossl::mdOfMgf(p.mgf)) return CKR_MECHANISM_PARAM_INVALID;
    if (oaep->source == CKZ_DATA_SPECIFIED && oaep->pSourceData && oaep->ulSourceDataLen) {
      const uint8_t* d = static_cast<const uint8_t*>(oaep->pSourceData);
      p.label.assign(d, d + oaep->ulSourceDataLen);
    } else if (oaep->source != 0 && oaep->source != CKZ_DATA_SPECIFIED) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
  } else if (m->ulParameterLen != 0 && m->pParameter) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

enum class Use { Sign, Verify, Encrypt, Decrypt };

// The raw mechanism and hash of a sign/verify mechanism for a key type; false when the
// mechanism does not fit the key.
bool signMechanism(CK_MECHANISM_TYPE m, CK_KEY_TYPE kt, CK_MECHANISM_TYPE& raw, const EVP_MD*& md) {
  md = nullptr;
  raw = m;
  switch (m) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_RSA_PKCS_PSS:
      return kt == CKK_RSA;
    case CKM_SHA1_RSA_PKCS: case CKM_SHA256_RSA_PKCS: case CKM_SHA384_RSA_PKCS: case CKM_SHA512_RSA_PKCS:
      raw = CKM_RSA_PKCS;
      md = ossl::mdOf(m);
      return kt == CKK_RSA;
    case CKM_ECDSA:
      return kt == CKK_EC;
    case CKM_ECDSA_SHA1: case CKM_ECDSA_SHA256: case CKM_ECDSA_SHA384: case CKM_ECDSA_SHA512:
      raw = CKM_ECDSA;
      md = ossl::mdOf(m);
      return kt == CKK_EC;
    case CKM_GOSTR3410: case CKM_VQ_GOSTR3410_256:
      return kt == CKK_GOSTR3410;
    case CKM_VQ_GOSTR3410_512:
      return kt == CKK_VQ_GOSTR3410_512;
    default:
      return false;
  }
}

CK_RV initKeyOperation(Ctx& ctx, Operation& op, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, Use use) {
  if (!m) return CKR_ARGUMENTS_BAD;
  if (op.active) return CKR_OPERATION_ACTIVE;
  static const CK_FLAGS kNeed[] = {CKF_SIGN, CKF_VERIFY, CKF_ENCRYPT, CKF_DECRYPT};
  if (!offers(*ctx.token, m->mechanism, kNeed[static_cast<int>(use)])) return CKR_MECHANISM_INVALID;
  Object* o = findObject(ctx, key);
  if (!o) return CKR_KEY_HANDLE_INVALID;
  CK_OBJECT_CLASS c = o->objectClass();
  CK_KEY_TYPE kt = o->ulong(CKA_KEY_TYPE);
  static const CK_ATTRIBUTE_TYPE kUsage[] = {CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT, CKA_DECRYPT};
  bool wantPrivate = use == Use::Sign || use == Use::Decrypt;
  if (!isKeyClass(c) || (wantPrivate ? c != CKO_PRIVATE_KEY : c != CKO_PUBLIC_KEY)) return CKR_KEY_TYPE_INCONSISTENT;
  if (!o->flag(kUsage[static_cast<int>(use)])) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  Operation fresh;
  fresh.mech = m->mechanism;
  if (use == Use::Sign || use == Use::Verify) {
    if (!signMechanism(m->mechanism, kt, fresh.rawMech, fresh.md)) return CKR_KEY_TYPE_INCONSISTENT;
  } else {
    if (kt != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
    fresh.rawMech = m->mechanism;
  }
  CK_RV rv = copyMechanismParams(m, fresh.rsa);
  if (rv != CKR_OK) return rv;
  if ((rv = usableCopy(ctx, *o, fresh.key)) != CKR_OK) return rv;
  if (!isGostKeyType(kt)) {
    fresh.pkey = ossl::loadKey(fresh.key);
    if (!fresh.pkey) return CKR_KEY_HANDLE_INVALID;
  }
  if (fresh.md) {
    fresh.mdctx.reset(EVP_MD_CTX_new());
    if (!fresh.mdctx || EVP_DigestInit_ex(fresh.mdctx.get(), fresh.md, nullptr) != 1) return CKR_HOST_MEMORY;
  }
  fresh.active = true;
  op = std::move(fresh);
  return CKR_OK;
}

size_t gostSize(const Object& key) {
  const Bytes* p = key.get(CKA_GOSTR3410_PARAMS);
  return p ? gost::curveSize(*p) : 0;
}

size_t outputLength(const Operation& op) {
  if (isGostKeyType(op.key.ulong(CKA_KEY_TYPE))) return 2 * gostSize(op.key);
  return ossl::signatureLength(op.pkey.get(), op.rawMech);
}

// The prepared input of a sign or verify operation: the hash for hash-and-sign
// mechanisms, otherwise the collected data.
CK_RV preparedInput(Operation& op, Bytes& in) {
  if (!op.mdctx) {
    in = op.buffer;
    return CKR_OK;
  }
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(op.mdctx.get(), h, &n) != 1) return CKR_FUNCTION_FAILED;
  in.assign(h, h + n);
  return CKR_OK;
}

CK_RV computeSignature(Operation& op, Bytes& sig) {
  Bytes in;
  CK_RV rv = preparedInput(op, in);
  if (rv != CKR_OK) return rv;
  if (isGostKeyType(op.key.ulong(CKA_KEY_TYPE))) {
    const Bytes* params = op.key.get(CKA_GOSTR3410_PARAMS);
    const Bytes* d = op.key.get(CKA_VALUE);
    if (!params || !d) return CKR_KEY_HANDLE_INVALID;
    if (in.size() != gostSize(op.key)) return CKR_DATA_LEN_RANGE;
    return gost::sign(*params, *d, in, sig);
  }
  return ossl::sign(op.pkey.get(), op.rawMech, op.rsa, op.md, in, sig);
}

CK_RV checkSignature(Operation& op, const Bytes& sig) {
  Bytes in;
  CK_RV rv = preparedInput(op, in);
  if (rv != CKR_OK) return rv;
  if (isGostKeyType(op.key.ulong(CKA_KEY_TYPE))) {
    const Bytes* params = op.key.get(CKA_GOSTR3410_PARAMS);
    const Bytes* q = op.key.get(CKA_VALUE);
    if (!params || !q) return CKR_KEY_HANDLE_INVALID;
    if (in.size() != gostSize(op.key)) return CKR_DATA_LEN_RANGE;
    if (sig.size() != 2 * gostSize(op.key)) return CKR_SIGNATURE_LEN_RANGE;
    return gost::verify(*params, *q, in, sig);
  }
  return ossl::verify(op.pkey.get(), op.rawMech, op.rsa, op.md, in, sig);
}

CK_RV feed(Operation& op, CK_BYTE_PTR data, CK_ULONG len) {
  if (!data && len) return CKR_ARGUMENTS_BAD;
  if (op.mdctx) {
    if (len && EVP_DigestUpdate(op.mdctx.get(), data, len) != 1) return CKR_FUNCTION_FAILED;
  } else {
    op.buffer.insert(op.buffer.end(), data, data + len);
  }
  return CKR_OK;
}

// Output step with the standard size-query rules: a null buffer or a short one keeps
// the operation; a null length pointer or any other end finishes it.
template <class Compute>
CK_RV deliver(Operation& op, size_t expected, CK_BYTE_PTR out, CK_ULONG_PTR outLen, Compute compute) {
  if (!outLen) {
    op.reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (!out) {
    *outLen = expected;
    return CKR_OK;
  }
  if (*outLen < expected) {
    *outLen = expected;
    return CKR_BUFFER_TOO_SMALL;
  }
  Bytes result;
  CK_RV rv = compute(result);
  if (rv == CKR_OK) {
    std::memcpy(out, result.data(), result.size());
    *outLen = result.size();
  }
  op.reset();
  return rv;
}

// The compute step of a call that can only be a size query or an argument error.
const auto kNoCompute = [](Bytes&) -> CK_RV { return CKR_GENERAL_ERROR; };

// ---------------------------------------------------------------------------
// Slot events

// Compares the slots with what this process last reported; the first difference is
// reported and remembered.
bool pollSlotEvent(CK_SLOT_ID& slotOut) {
  bool found = false;
  g_store->read([&](const State& s) {
    for (const auto& slot : s.slots) {
      auto it = g_seen.find(slot.id);
      uint64_t prev = it == g_seen.end() ? 0 : it->second;
      if (slot.insertion != prev) {
        g_seen[slot.id] = slot.insertion;
        slotOut = slot.id;
        found = true;
        return;
      }
    }
  });
  return found;
}

void parseInjections() {
  const char* spec = std::getenv("VQPKCS11_INJECT");
  if (!spec) return;
  std::string s(spec);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos)
      testhooks::inject(item.substr(0, eq), std::strtoul(item.c_str() + eq + 1, nullptr, 0));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry point implementations

namespace impl {

CK_RV Initialize(CK_VOID_PTR pInitArgs) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_init) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (pInitArgs) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // Callbacks without CKF_OS_LOCKING_OK would have to be used for all locking.
    if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  // Each initialisation looks at the directory afresh (setting, ownership, content).
  g_store.reset();
  g_store = std::make_unique<Store>(Store::defaultDir());
  g_seen.clear();
  g_store->read([](const State& s) {
    for (const auto& slot : s.slots) g_seen[slot.id] = slot.insertion;
  });
  parseInjections();
  g_init = true;
  return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR pReserved) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pReserved) return CKR_ARGUMENTS_BAD;
  g_sessions.clear();
  g_login.clear();
  g_bioLogin.clear();
  g_sessionObjects.clear();
  forgetAllStorageKeys();
  g_init = false;
  ++g_epoch;
  g_cv.notify_all();
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR pInfo) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion = {2, 40};
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Velkor");
  padCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Velkor software token");
  pInfo->libraryVersion = {1, 0};
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> ids;
  g_store->read([&](const State& s) {
    for (const auto& slot : s.slots)
      if (!tokenPresent || !slot.tokenSerial.empty()) ids.push_back(slot.id);
  });
  if (!pSlotList) {
    *pulCount = ids.size();
    return CKR_OK;
  }
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), pSlotList);
  *pulCount = ids.size();
  return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    const Slot* slot = s.findSlot(slotID);
    if (!slot) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    std::memset(pInfo, 0, sizeof *pInfo);
    padCopy(pInfo->slotDescription, sizeof pInfo->slotDescription, slot->description);
    padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Velkor");
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->tokenSerial.empty() ? 0 : CKF_TOKEN_PRESENT);
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
  });
  return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    const Slot* slot = s.findSlot(slotID);
    if (!slot) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    const Token* t = s.tokenIn(slotID);
    if (!t) {
      rv = CKR_TOKEN_NOT_PRESENT;
      return;
    }
    std::memset(pInfo, 0, sizeof *pInfo);
    padCopy(pInfo->label, sizeof pInfo->label, t->label);
    padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, t->manufacturer);
    padCopy(pInfo->model, sizeof pInfo->model, t->model);
    padCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, t->serial);
    CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
    if (!t->userPin.empty()) f |= CKF_USER_PIN_INITIALIZED;
    if (t->userRetryLeft == 0) f |= CKF_USER_PIN_LOCKED;
    else if (t->userRetryLeft == 1) f |= CKF_USER_PIN_FINAL_TRY;
    else if (t->userRetryLeft < t->maxUserRetry) f |= CKF_USER_PIN_COUNT_LOW;
    if (t->soRetryLeft == 0) f |= CKF_SO_PIN_LOCKED;
    else if (t->soRetryLeft == 1) f |= CKF_SO_PIN_FINAL_TRY;
    else if (t->soRetryLeft < t->maxSoRetry) f |= CKF_SO_PIN_COUNT_LOW;
    pInfo->flags = f;
    CK_ULONG sessions = 0, rw = 0;
    for (const auto& [h, sess] : g_sessions)
      if (sess.insertion == slot->insertion) {
        ++sessions;
        if (sess.flags & CKF_RW_SESSION) ++rw;
      }
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = sessions;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = rw;
    pInfo->ulMaxPinLen = t->maxPinLen;
    pInfo->ulMinPinLen = t->minPinLen;
    pInfo->ulTotalPublicMemory = t->totalMemory;
    pInfo->ulFreePublicMemory = t->freeMemory();
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {t->hwMajor, t->hwMinor};
    pInfo->firmwareVersion = {t->fwMajor, t->fwMinor};
    std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
  });
  return rv;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  std::unique_lock<std::mutex> lk(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pSlot || pReserved) return CKR_ARGUMENTS_BAD;
  uint64_t epoch = g_epoch;
  for (;;) {
    if (!g_init || g_epoch != epoch) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pollSlotEvent(*pSlot)) return CKR_OK;
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    // Another process changes the slots by rewriting the state file; C_Finalize
    // wakes the wait through the condition variable.
    g_cv.wait_for(lk, std::chrono::milliseconds(20));
  }
}

CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  std::vector<CK_MECHANISM_TYPE> mechs;
  g_store->read([&](const State& s) {
    if (!s.findSlot(slotID)) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    const Token* t = s.tokenIn(slotID);
    if (!t) {
      rv = CKR_TOKEN_NOT_PRESENT;
      return;
    }
    if (const Profile* p = findProfile(t->profile))
      for (const auto& m : profileMechanisms(*p)) mechs.push_back(m.type);
  });
  if (rv != CKR_OK) return rv;
  if (!pList) {
    *pulCount = mechs.size();
    return CKR_OK;
  }
  if (*pulCount < mechs.size()) {
    *pulCount = mechs.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(mechs.begin(), mechs.end(), pList);
  *pulCount = mechs.size();
  return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_MECHANISM_INVALID;
  g_store->read([&](const State& s) {
    if (!s.findSlot(slotID)) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    const Token* t = s.tokenIn(slotID);
    if (!t) {
      rv = CKR_TOKEN_NOT_PRESENT;
      return;
    }
    const Profile* p = findProfile(t->profile);
    if (!p) return;
    for (const auto& m : profileMechanisms(*p))
      if (m.type == type) {
        pInfo->ulMinKeySize = m.minKey;
        pInfo->ulMaxKeySize = m.maxKey;
        pInfo->flags = m.flags;
        rv = CKR_OK;
      }
  });
  return rv;
}

// Removes the objects a re-initialisation wipes: everything but the hardware features.
// Fingerprint sets go too: they wrap the storage key that the re-initialisation
// replaces.
void wipeObjects(Token& t) {
  for (auto it = t.objects.begin(); it != t.objects.end();)
    it = it->second.objectClass() == CKO_HW_FEATURE ? std::next(it) : t.objects.erase(it);
}

bool sessionsOn(CK_SLOT_ID slot) {
  for (const auto& [h, s] : g_sessions)
    if (s.slot == slot) return true;
  return false;
}

CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pLabel) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  g_store->write([&](State& s) {
    dropStaleSessions(s);
    if (!s.findSlot(slotID)) return (rv = CKR_SLOT_ID_INVALID, false);
    Token* t = s.tokenIn(slotID);
    if (!t) return (rv = CKR_TOKEN_NOT_PRESENT, false);
    if (sessionsOn(slotID)) return (rv = CKR_SESSION_EXISTS, false);
    bool dirty = false;
    rv = verifyPin(*t, true, pPin, ulPinLen, dirty);
    if (rv != CKR_OK) return dirty;
    wipeObjects(*t);
    t->label = trimmed(pLabel, 32);
    // Nothing sealed is left: a new storage key under the same SO PIN.
    Bytes key = newStorageKey();
    t->soPin = makeCredential(pPin, ulPinLen, key);
    wipe(key);
    t->userPin = Credential();
    t->userRetryLeft = t->maxUserRetry;
    t->appendJournal(kJournalFormatted);
    return true;
  });
  return rv;
}

CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (loginOf(ctx.session->insertion) != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = checkPinLength(*ctx.token, ulPinLen); rv != CKR_OK) return rv;
    const Bytes* key = storageKeyOf(ctx.session->insertion);
    ctx.token->userPin = makeCredential(pPin, ulPinLen, key ? *key : Bytes());
    ctx.token->userRetryLeft = ctx.token->maxUserRetry;
    ctx.token->extFlags |= CKF_VQ_USER_PIN_NOT_DEFAULT;
    ctx.token->appendJournal(kJournalPinChanged);
    dirty = true;
    return CKR_OK;
  });
}

CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pOld, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNew, CK_ULONG ulNewLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (!(ctx.session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if ((!pOld && ulOldLen) || (!pNew && ulNewLen)) return CKR_ARGUMENTS_BAD;
    bool so = loginOf(ctx.session->insertion) == CKU_SO;
    Bytes key;
    CK_RV rv = verifyPin(*ctx.token, so, pOld, ulOldLen, dirty, &key);
    if (rv != CKR_OK) return rv;
    if ((rv = checkPinLength(*ctx.token, ulNewLen)) != CKR_OK) {
      wipe(key);
      return rv;
    }
    (so ? ctx.token->soPin : ctx.token->userPin) = makeCredential(pNew, ulNewLen, key);
    wipe(key);
    ctx.token->extFlags |= so ? CKF_VQ_ADMIN_PIN_NOT_DEFAULT : CKF_VQ_USER_PIN_NOT_DEFAULT;
    ctx.token->appendJournal(kJournalPinChanged);
    dirty = true;
    return CKR_OK;
  });
}

CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!phSession) return CKR_ARGUMENTS_BAD;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    dropStaleSessions(s);
    const Slot* slot = s.findSlot(slotID);
    if (!slot) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    if (slot->tokenSerial.empty()) {
      rv = CKR_TOKEN_NOT_PRESENT;
      return;
    }
    if (!(flags & CKF_RW_SESSION) && loginOf(slot->insertion) == CKU_SO) {
      rv = CKR_SESSION_READ_WRITE_SO_EXISTS;
      return;
    }
    Session sess;
    sess.slot = slotID;
    sess.insertion = slot->insertion;
    sess.flags = flags & (CKF_RW_SESSION | CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE handle = g_nextSession++;
    g_sessions.emplace(handle, std::move(sess));
    *phSession = handle;
  });
  return rv;
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) {
    dropSession(ctx.handle);
    return CKR_OK;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slotID) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    if (!s.findSlot(slotID)) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    std::vector<CK_SESSION_HANDLE> victims;
    for (const auto& [h, sess] : g_sessions)
      if (sess.slot == slotID) victims.push_back(h);
    for (CK_SESSION_HANDLE h : victims) dropSession(h);
  });
  return rv;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR pInfo) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!pInfo && g_init) return CKR_ARGUMENTS_BAD;
  return readSession(h, [&](Ctx& ctx) {
    pInfo->slotID = ctx.session->slot;
    pInfo->state = sessionState(*ctx.session);
    pInfo->flags = ctx.session->flags;
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    uint64_t ins = ctx.session->insertion;
    CK_USER_TYPE current = loginOf(ins);
    if (userType == CKU_CONTEXT_SPECIFIC) {
      if (current == CK_UNAVAILABLE_INFORMATION) return CKR_USER_NOT_LOGGED_IN;
      return verifyPin(*ctx.token, current == CKU_SO, pPin, ulPinLen, dirty);
    }
    if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (current == userType) return CKR_USER_ALREADY_LOGGED_IN;
    if (current != CK_UNAVAILABLE_INFORMATION) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (userType == CKU_SO)
      for (const auto& [sh, s] : g_sessions)
        if (s.insertion == ins && !(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY_EXISTS;
    Bytes key;
    CK_RV rv = verifyPin(*ctx.token, userType == CKU_SO, pPin, ulPinLen, dirty, &key);
    if (rv != CKR_OK) return rv;
    g_login[ins] = userType;
    if (!key.empty()) g_storageKeys[ins] = std::move(key);
    if (ctx.token->extFlags & CKF_VQ_JOURNAL) {
      ctx.token->appendJournal(kJournalLogin);
      dirty = true;
    }
    return CKR_OK;
  });
}

CK_RV Logout(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    uint64_t ins = ctx.session->insertion;
    if (loginOf(ins) == CK_UNAVAILABLE_INFORMATION) return CKR_USER_NOT_LOGGED_IN;
    g_login.erase(ins);
    g_bioLogin.erase(ins);
    forgetStorageKey(ins);
    return CKR_OK;
  });
}

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (!phObject) return CKR_ARGUMENTS_BAD;
    Template t;
    CK_RV rv = parseTemplate(pTemplate, ulCount, t);
    if (rv != CKR_OK) return rv;
    Object o;
    if ((rv = applyTemplate(o, t)) != CKR_OK) return rv;
    if (!o.has(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
    CK_OBJECT_CLASS c = o.objectClass();
    if (c != CKO_DATA && c != CKO_CERTIFICATE && !isKeyClass(c)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isKeyClass(c) && !o.has(CKA_KEY_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
    if (c == CKO_CERTIFICATE && (!o.has(CKA_CERTIFICATE_TYPE) || !o.has(CKA_VALUE))) return CKR_TEMPLATE_INCOMPLETE;
    if (o.flag(CKA_VQ_JOURNAL_KEY) && !isKeyClass(c)) return CKR_ATTRIBUTE_TYPE_INVALID;
    applyDefaults(o, false);
    if (o.flag(CKA_PRIVATE) && !userLoggedIn(ctx.session->insertion)) return CKR_USER_NOT_LOGGED_IN;
    bool token = o.flag(CKA_TOKEN);
    if ((rv = storeObject(ctx, std::move(o), phObject)) != CKR_OK) return rv;
    dirty = token;
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    bool tokenObj = false;
    Object* o = findObject(ctx, hObject, &tokenObj);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    CK_OBJECT_CLASS c = o->objectClass();
    if (c == CKO_HW_FEATURE || c == CKO_VQ_FINGERPRINT_SET) return CKR_ACTION_PROHIBITED;
    if (tokenObj) {
      if (!(ctx.session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
      ctx.token->objects.erase(hObject);
      dirty = true;
    } else {
      g_sessionObjects.erase(hObject);
    }
    return CKR_OK;
  });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    if (!pulSize) return CKR_ARGUMENTS_BAD;
    Object* o = findObject(ctx, hObject);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    *pulSize = o->footprint();
    return CKR_OK;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    Object* o = findObject(ctx, hObject);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    Object plain;
    if (isSealed(*o) && !isSensitive(*o)) {
      if (CK_RV urv = usableCopy(ctx, *o, plain); urv != CKR_OK) return urv;
      o = &plain;
    }
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      const Bytes* v = a.type >= kHiddenAttrBase ? nullptr : o->get(a.type);
      if (!v) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (isSecretAttribute(*o, a.type) && isSensitive(*o)) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
      } else if (!a.pValue) {
        a.ulValueLen = v->size();
      } else if (a.ulValueLen < v->size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
        a.ulValueLen = v->size();
      }
    }
    return rv;
  });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    bool tokenObj = false;
    Object* o = findObject(ctx, hObject, &tokenObj);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    if (tokenObj && !(ctx.session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    Template t;
    CK_RV rv = parseTemplate(pTemplate, ulCount, t);
    if (rv != CKR_OK) return rv;
    if (!o->flag(CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
    for (const auto& [type, bytes] : t) {
      switch (type) {
        case CKA_LABEL: case CKA_ID: case CKA_SUBJECT: case CKA_START_DATE: case CKA_END_DATE:
        case CKA_APPLICATION: case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_SIGN: case CKA_VERIFY:
        case CKA_DERIVE: case CKA_WRAP: case CKA_UNWRAP: case CKA_TRUSTED: case CKA_CERTIFICATE_CATEGORY:
          break;
        case CKA_VALUE:
          if (o->objectClass() != CKO_DATA) return CKR_ATTRIBUTE_READ_ONLY;
          break;
        case CKA_SENSITIVE:  // may only be switched on
          if (bytes.size() != 1 || !bytes[0]) return CKR_ATTRIBUTE_READ_ONLY;
          break;
        case CKA_EXTRACTABLE:  // may only be switched off
          if (bytes.size() != 1 || bytes[0]) return CKR_ATTRIBUTE_READ_ONLY;
          break;
        default:
          return o->has(type) ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
      }
    }
    Object updated = *o;
    if ((rv = applyTemplate(updated, t)) != CKR_OK) return rv;
    if (tokenObj && updated.footprint() > o->footprint() &&
        updated.footprint() - o->footprint() > ctx.token->freeMemory())
      return CKR_DEVICE_MEMORY;
    *o = std::move(updated);
    dirty = tokenObj;
    return CKR_OK;
  });
}

bool matches(const Object& o, const Template& t) {
  for (const auto& [type, bytes] : t) {
    const Bytes* v = o.get(type);
    if (!v || *v != bytes) return false;
  }
  return true;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    if (ctx.session->findActive) return CKR_OPERATION_ACTIVE;
    Template t;
    CK_RV rv = parseTemplate(pTemplate, ulCount, t);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) t.emplace_back(kHiddenAttrBase, Bytes());  // matches nothing
    else if (rv != CKR_OK) return rv;
    std::vector<CK_OBJECT_HANDLE> found;
    uint64_t ins = ctx.session->insertion;
    for (const auto& [handle, o] : ctx.token->objects)
      if (visible(o, ins) && matches(o, t)) found.push_back(handle);
    for (const auto& [handle, so] : g_sessionObjects)
      if (so.insertion == ins && visible(so.obj, ins) && matches(so.obj, t)) found.push_back(handle);
    ctx.session->found = std::move(found);
    ctx.session->foundPos = 0;
    ctx.session->findActive = true;
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxCount, CK_ULONG_PTR pulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Session& s = *ctx.session;
    if (!s.findActive) return CKR_OPERATION_NOT_INITIALIZED;
    if ((!phObject && ulMaxCount) || !pulCount) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    while (n < ulMaxCount && s.foundPos < s.found.size()) phObject[n++] = s.found[s.foundPos++];
    *pulCount = n;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    if (!ctx.session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    ctx.session->findActive = false;
    ctx.session->found.clear();
    return CKR_OK;
  });
}

// --- Encryption and decryption (RSA) ---

CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->encrypt, m, key, Use::Encrypt); });
}

CK_RV cryptFinish(Operation& op, bool enc, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  size_t expected = ossl::signatureLength(op.pkey.get(), op.rawMech);
  return deliver(op, expected, out, outLen, [&](Bytes& r) {
    return enc ? ossl::encrypt(op.pkey.get(), op.rawMech, op.rsa, op.buffer, r)
               : ossl::decrypt(op.pkey.get(), op.rawMech, op.rsa, op.buffer, r);
  });
}

CK_RV cryptOnce(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = enc ? ctx.session->encrypt : ctx.session->decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!in && inLen) {
      op.reset();
      return CKR_ARGUMENTS_BAD;
    }
    Bytes saved = op.buffer;
    op.buffer.insert(op.buffer.end(), in, in + inLen);
    CK_RV rv = cryptFinish(op, enc, out, outLen);
    if (op.active) op.buffer = std::move(saved);  // size query: the input comes again
    return rv;
  });
}

CK_RV cryptUpdate(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_ULONG_PTR outLen) {
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = enc ? ctx.session->encrypt : ctx.session->decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!outLen) {
      op.reset();
      return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = feed(op, in, inLen);
    if (rv != CKR_OK) op.reset();
    *outLen = 0;  // RSA produces output only at the end
    return rv;
  });
}

CK_RV cryptFinal(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = enc ? ctx.session->encrypt : ctx.session->decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return cryptFinish(op, enc, out, outLen);
  });
}

CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->decrypt, m, key, Use::Decrypt); });
}

// --- Digests ---

bool isGostDigest(CK_MECHANISM_TYPE m) {
  return m == CKM_GOSTR3411 || m == CKM_VQ_GOSTR3411_12_256 || m == CKM_VQ_GOSTR3411_12_512;
}

CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    if (!m) return CKR_ARGUMENTS_BAD;
    Operation& op = ctx.session->digest;
    if (op.active) return CKR_OPERATION_ACTIVE;
    if (!offers(*ctx.token, m->mechanism, CKF_DIGEST)) return CKR_MECHANISM_INVALID;
    Operation fresh;
    fresh.mech = m->mechanism;
    if (isGostDigest(m->mechanism)) {
      // The software form names the hash parameter set; it must be the mechanism's own.
      if (m->pParameter && m->ulParameterLen) {
        const Bytes& want = m->mechanism == CKM_GOSTR3411          ? kOid3411_94
                            : m->mechanism == CKM_VQ_GOSTR3411_12_256 ? kOid3411_12_256
                                                                   : kOid3411_12_512;
        const uint8_t* p = static_cast<const uint8_t*>(m->pParameter);
        if (Bytes(p, p + m->ulParameterLen) != want) return CKR_MECHANISM_PARAM_INVALID;
      }
    } else {
      if (m->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
      fresh.md = ossl::mdOf(m->mechanism);
      fresh.mdctx.reset(EVP_MD_CTX_new());
      if (!fresh.md || !fresh.mdctx || EVP_DigestInit_ex(fresh.mdctx.get(), fresh.md, nullptr) != 1)
        return CKR_FUNCTION_FAILED;
    }
    fresh.active = true;
    op = std::move(fresh);
    return CKR_OK;
  });
}

size_t digestLength(const Operation& op) {
  return op.md ? static_cast<size_t>(EVP_MD_get_size(op.md)) : gost::digestLength(op.mech);
}

CK_RV digestFinish(Operation& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return deliver(op, digestLength(op), out, outLen, [&](Bytes& r) -> CK_RV {
    if (!op.md) return gost::digest(op.mech, op.buffer, r);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(op.mdctx.get(), d, &n) != 1) return CKR_FUNCTION_FAILED;
    r.assign(d, d + n);
    return CKR_OK;
  });
}

CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (op.updated) return CKR_OPERATION_ACTIVE;
    if (!pData && ulDataLen) {
      op.reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (!pDigest || !pulLen || *pulLen < digestLength(op)) return digestFinish(op, pDigest, pulLen);
    CK_RV rv = feed(op, pData, ulDataLen);
    if (rv != CKR_OK) {
      op.reset();
      return rv;
    }
    return digestFinish(op, pDigest, pulLen);
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = feed(op, pPart, ulPartLen);
    if (rv != CKR_OK) op.reset();
    else op.updated = true;
    return rv;
  });
}

CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return digestFinish(op, pDigest, pulLen);
  });
}

// --- Signatures ---

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->sign, m, key, Use::Sign); });
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (op.updated) return CKR_OPERATION_ACTIVE;
    if (!pData && ulDataLen) {
      op.reset();
      return CKR_ARGUMENTS_BAD;
    }
    size_t expected = outputLength(op);
    if (!pSig || !pulSigLen || *pulSigLen < expected) return deliver(op, expected, pSig, pulSigLen, kNoCompute);
    CK_RV rv = feed(op, pData, ulDataLen);
    if (rv != CKR_OK) {
      op.reset();
      return rv;
    }
    return deliver(op, expected, pSig, pulSigLen, [&](Bytes& r) { return computeSignature(op, r); });
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = feed(op, pPart, ulPartLen);
    if (rv != CKR_OK) op.reset();
    else op.updated = true;
    return rv;
  });
}

CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return deliver(op, outputLength(op), pSig, pulSigLen, [&](Bytes& r) { return computeSignature(op, r); });
  });
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->verify, m, key, Use::Verify); });
}

CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG ulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (op.updated) return CKR_OPERATION_ACTIVE;
    CK_RV rv = (!pSig && ulSigLen) ? CKR_ARGUMENTS_BAD : feed(op, pData, ulDataLen);
    if (rv == CKR_OK) rv = checkSignature(op, Bytes(pSig, pSig + ulSigLen));
    op.reset();
    return rv;
  });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = feed(op, pPart, ulPartLen);
    if (rv != CKR_OK) op.reset();
    else op.updated = true;
    return rv;
  });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSig, CK_ULONG ulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    Operation& op = ctx.session->verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = (!pSig && ulSigLen) ? CKR_ARGUMENTS_BAD : checkSignature(op, Bytes(pSig, pSig + ulSigLen));
    op.reset();
    return rv;
  });
}

// --- Key pairs ---

CK_RV generateGost(CK_MECHANISM_TYPE mech, Object& pub, Object& priv) {
  const Bytes* params = pub.get(CKA_GOSTR3410_PARAMS);
  if (!params) params = priv.get(CKA_GOSTR3410_PARAMS);
  if (!params) return CKR_TEMPLATE_INCOMPLETE;
  Bytes paramSet = *params;
  size_t size = gost::curveSize(paramSet);
  bool is512 = mech == CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN;
  if (size == 0) return CKR_CURVE_NOT_SUPPORTED;
  if (size != (is512 ? 64u : 32u)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const Bytes* hp = pub.get(CKA_GOSTR3411_PARAMS);
  if (!hp) hp = priv.get(CKA_GOSTR3411_PARAMS);
  Bytes hash = hp ? *hp : (is512 ? kOid3411_12_512 : kOid3411_94);
  if (is512 ? hash != kOid3411_12_512 : (hash != kOid3411_94 && hash != kOid3411_12_256))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  Bytes d, q;
  CK_RV rv = gost::generate(paramSet, d, q);
  if (rv != CKR_OK) return rv;
  for (Object* o : {&pub, &priv}) {
    o->setBytes(CKA_GOSTR3410_PARAMS, paramSet);
    o->setBytes(CKA_GOSTR3411_PARAMS, hash);
  }
  pub.setBytes(CKA_VALUE, q);
  priv.setBytes(CKA_VALUE, d);
  return CKR_OK;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pPubT, CK_ULONG ulPubN,
                      CK_ATTRIBUTE_PTR pPrivT, CK_ULONG ulPrivN, CK_OBJECT_HANDLE_PTR phPub, CK_OBJECT_HANDLE_PTR phPriv) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (!m || !phPub || !phPriv) return CKR_ARGUMENTS_BAD;
    if (!offers(*ctx.token, m->mechanism, CKF_GENERATE_KEY_PAIR)) return CKR_MECHANISM_INVALID;
    if (m->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    Template pt, vt;
    CK_RV rv = parseTemplate(pPubT, ulPubN, pt);
    if (rv == CKR_OK) rv = parseTemplate(pPrivT, ulPrivN, vt);
    if (rv != CKR_OK) return rv;
    Object pub, priv;
    if ((rv = applyTemplate(pub, pt)) != CKR_OK || (rv = applyTemplate(priv, vt)) != CKR_OK) return rv;
    if (pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY) != CKO_PUBLIC_KEY ||
        priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY) != CKO_PRIVATE_KEY)
      return CKR_TEMPLATE_INCONSISTENT;
    CK_KEY_TYPE kt;
    switch (m->mechanism) {
      case CKM_RSA_PKCS_KEY_PAIR_GEN: kt = CKK_RSA; break;
      case CKM_EC_KEY_PAIR_GEN: kt = CKK_EC; break;
      case CKM_GOSTR3410_KEY_PAIR_GEN: kt = CKK_GOSTR3410; break;
      case CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN: kt = CKK_VQ_GOSTR3410_512; break;
      default: return CKR_MECHANISM_INVALID;
    }
    for (Object* o : {&pub, &priv})
      if (o->ulong(CKA_KEY_TYPE, kt) != kt) return CKR_TEMPLATE_INCONSISTENT;
    pub.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    priv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    pub.setUlong(CKA_KEY_TYPE, kt);
    priv.setUlong(CKA_KEY_TYPE, kt);
    applyDefaults(pub, true);
    applyDefaults(priv, true);
    for (Object* o : {&pub, &priv}) {
      if (o->flag(CKA_PRIVATE) && !userLoggedIn(ctx.session->insertion)) return CKR_USER_NOT_LOGGED_IN;
      if (o->flag(CKA_TOKEN) && !(ctx.session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    }
    if (kt == CKK_RSA) {
      CK_ULONG bits = pub.ulong(CKA_MODULUS_BITS);
      if (bits == CK_UNAVAILABLE_INFORMATION) return CKR_TEMPLATE_INCOMPLETE;
      const Bytes* e = pub.get(CKA_PUBLIC_EXPONENT);
      rv = ossl::generateRsa(bits, e ? *e : Bytes(), pub, priv);
    } else if (kt == CKK_EC) {
      const Bytes* p = pub.get(CKA_EC_PARAMS);
      if (!p) p = priv.get(CKA_EC_PARAMS);
      if (!p) return CKR_TEMPLATE_INCOMPLETE;
      rv = ossl::generateEc(Bytes(*p), pub, priv);
    } else {
      rv = generateGost(m->mechanism, pub, priv);
    }
    if (rv != CKR_OK) return rv;
    pub.setUlong(CKA_KEY_GEN_MECHANISM, m->mechanism);
    priv.setUlong(CKA_KEY_GEN_MECHANISM, m->mechanism);
    size_t need = (pub.flag(CKA_TOKEN) ? pub.footprint() : 0) + (priv.flag(CKA_TOKEN) ? priv.footprint() : 0);
    if (need > ctx.token->freeMemory()) return CKR_DEVICE_MEMORY;
    bool token = pub.flag(CKA_TOKEN) || priv.flag(CKA_TOKEN);
    if ((rv = storeObject(ctx, std::move(pub), phPub)) != CKR_OK) return rv;
    if ((rv = storeObject(ctx, std::move(priv), phPriv)) != CKR_OK) return rv;
    if (token) {
      ctx.token->appendJournal(kJournalKeyPairGenerated);
      dirty = true;
    }
    return CKR_OK;
  });
}

// --- Derivation ---

bool isGost2012Key(const Object& k) {
  CK_KEY_TYPE kt = k.ulong(CKA_KEY_TYPE);
  if (kt == CKK_VQ_GOSTR3410_512) return true;
  const Bytes* hp = k.get(CKA_GOSTR3411_PARAMS);
  return kt == CKK_GOSTR3410 && hp && *hp == kOid3411_12_256;
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// {1, P, peer key (P bytes), U, UKM (U bytes)}, 32-bit little-endian counts.
CK_RV parseVkoBlock(CK_MECHANISM_PTR m, Bytes& peer, Bytes& ukm) {
  const uint8_t* p = static_cast<const uint8_t*>(m->pParameter);
  size_t n = m->ulParameterLen;
  if (!p || n < 12 || le32(p) != 1) return CKR_MECHANISM_PARAM_INVALID;
  size_t pl = le32(p + 4);
  if (pl > n - 12) return CKR_MECHANISM_PARAM_INVALID;
  size_t ul = le32(p + 8 + pl);
  if (ul != n - 12 - pl) return CKR_MECHANISM_PARAM_INVALID;
  peer.assign(p + 8, p + 8 + pl);
  ukm.assign(p + 12 + pl, p + n);
  return CKR_OK;
}

CK_RV deriveSecret(CK_MECHANISM_PTR m, const Object& base, Bytes& secret, CK_KEY_TYPE& kt) {
  CK_KEY_TYPE bt = base.ulong(CKA_KEY_TYPE);
  switch (m->mechanism) {
    case CKM_ECDH1_DERIVE: {
      if (bt != CKK_EC) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      auto* p = static_cast<CK_ECDH1_DERIVE_PARAMS*>(m->pParameter);
      if (p->kdf != CKD_NULL || p->ulSharedDataLen || !p->pPublicData) return CKR_MECHANISM_PARAM_INVALID;
      PkeyPtr k = ossl::loadKey(base);
      if (!k) return CKR_KEY_HANDLE_INVALID;
      kt = CKK_GENERIC_SECRET;
      return ossl::ecdh(k.get(), Bytes(p->pPublicData, p->pPublicData + p->ulPublicDataLen), secret);
    }
    case CKM_GOSTR3410_DERIVE: {
      if (bt != CKK_GOSTR3410) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(CK_GOSTR3410_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      auto* p = static_cast<CK_GOSTR3410_DERIVE_PARAMS*>(m->pParameter);
      if (p->kdf != CKD_NULL || !p->pPublicData || (!p->pUKM && p->ulUKMLen)) return CKR_MECHANISM_PARAM_INVALID;
      kt = CKK_GOST28147;
      return gost::vko(*base.get(CKA_GOSTR3410_PARAMS), *base.get(CKA_VALUE), isGost2012Key(base) ? 1 : 0,
                       Bytes(p->pPublicData, p->pPublicData + p->ulPublicDataLen),
                       Bytes(p->pUKM, p->pUKM + p->ulUKMLen), secret);
    }
    case CKM_VQ_GOSTR3410_12_DERIVE:
    case CKM_VQ_GOSTR3410_12_512_DERIVE: {
      if (!isGost2012Key(base) || (m->mechanism == CKM_VQ_GOSTR3410_12_512_DERIVE && bt != CKK_VQ_GOSTR3410_512))
        return CKR_KEY_TYPE_INCONSISTENT;
      Bytes peer, ukm;
      if (CK_RV rv = parseVkoBlock(m, peer, ukm); rv != CKR_OK) return rv;
      kt = CKK_GOST28147;
      return gost::vko(*base.get(CKA_GOSTR3410_PARAMS), *base.get(CKA_VALUE), 1, peer, ukm, secret);
    }
    case CKM_VQ_KEG: {
      if (!isGost2012Key(base)) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(CK_VQ_KEG_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      auto* p = static_cast<CK_VQ_KEG_PARAMS*>(m->pParameter);
      if (p->ulVersion != 1 || !p->pPublicData || !p->pUKM) return CKR_MECHANISM_PARAM_INVALID;
      kt = CKK_VQ_KEG_SECRET;
      return gost::keg(*base.get(CKA_GOSTR3410_PARAMS), *base.get(CKA_VALUE),
                       Bytes(p->pPublicData, p->pPublicData + p->ulPublicDataLen),
                       Bytes(p->pUKM, p->pUKM + p->ulUKMLen), secret);
    }
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hBase, CK_ATTRIBUTE_PTR pTemplate,
                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (!m || !phKey) return CKR_ARGUMENTS_BAD;
    if (!offers(*ctx.token, m->mechanism, CKF_DERIVE)) return CKR_MECHANISM_INVALID;
    Object* base = findObject(ctx, hBase);
    if (!base) return CKR_KEY_HANDLE_INVALID;
    if (base->objectClass() != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    if (!base->flag(CKA_DERIVE)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    Object key;
    CK_RV rv = usableCopy(ctx, *base, key);
    if (rv != CKR_OK) return rv;
    if (isGostKeyType(key.ulong(CKA_KEY_TYPE)) && (!key.get(CKA_GOSTR3410_PARAMS) || !key.get(CKA_VALUE)))
      return CKR_KEY_HANDLE_INVALID;
    Template t;
    rv = parseTemplate(pTemplate, ulCount, t);
    if (rv != CKR_OK) return rv;
    Object out;
    if ((rv = applyTemplate(out, t)) != CKR_OK) return rv;
    if (out.ulong(CKA_CLASS, CKO_SECRET_KEY) != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    Bytes secret;
    CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
    rv = deriveSecret(m, key, secret, kt);
    wipe(key.attrs[CKA_VALUE]);
    if (rv != CKR_OK) return rv;
    CK_ULONG want = out.ulong(CKA_VALUE_LEN);
    if (want != CK_UNAVAILABLE_INFORMATION) {
      if (want > secret.size()) return CKR_TEMPLATE_INCONSISTENT;
      secret.resize(want);
    }
    out.setUlong(CKA_CLASS, CKO_SECRET_KEY);
    if (!out.has(CKA_KEY_TYPE)) out.setUlong(CKA_KEY_TYPE, kt);
    out.setBytes(CKA_VALUE, secret);
    out.setUlong(CKA_VALUE_LEN, secret.size());
    applyDefaults(out, false);
    if (out.flag(CKA_PRIVATE) && !userLoggedIn(ctx.session->insertion)) return CKR_USER_NOT_LOGGED_IN;
    bool token = out.flag(CKA_TOKEN);
    if ((rv = storeObject(ctx, std::move(out), phKey)) != CKR_OK) return rv;
    dirty = token;
    return CKR_OK;
  });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx&) -> CK_RV {
    if (!pData && ulLen) return CKR_ARGUMENTS_BAD;
    return ossl::random(pData, ulLen);
  });
}

CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx&) { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

CK_RV sessionOnly(CK_SESSION_HANDLE h, CK_RV answer) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx&) { return answer; });
}

// --- The maker's extensions ---

CK_RV ExInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pSoPin, CK_ULONG ulSoPinLen, CK_VQ_INIT_TOKEN_PARAMS* p) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!p || p->ulSize < sizeof(CK_VQ_INIT_TOKEN_PARAMS)) return CKR_ARGUMENTS_BAD;
  if ((!p->pSoPin && p->ulSoPinLen) || (!p->pUserPin && p->ulUserPinLen) || (!p->pLabel && p->ulLabelLen))
    return CKR_ARGUMENTS_BAD;
  // Policy words: who may change the user PIN (1 SO, 2 user, 3 both), minimum SO and
  // user PIN lengths, SO and user attempts.
  CK_ULONG who = p->ulPolicy[0], minSo = p->ulPolicy[1], minUser = p->ulPolicy[2];
  CK_ULONG soTries = p->ulPolicy[3], userTries = p->ulPolicy[4];
  if (who < 1 || who > 3 || minSo < 1 || minUser < 1 || soTries < 1 || soTries > 15 || userTries < 1 ||
      userTries > 15)
    return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  g_store->write([&](State& s) {
    dropStaleSessions(s);
    if (!s.findSlot(slotID)) return (rv = CKR_SLOT_ID_INVALID, false);
    Token* t = s.tokenIn(slotID);
    if (!t) return (rv = CKR_TOKEN_NOT_PRESENT, false);
    if (sessionsOn(slotID)) return (rv = CKR_SESSION_EXISTS, false);
    bool dirty = false;
    rv = verifyPin(*t, true, pSoPin, ulSoPinLen, dirty);
    if (rv != CKR_OK) return dirty;
    if (p->ulSoPinLen < std::max(minSo, t->minPinLen) || p->ulSoPinLen > t->maxPinLen ||
        p->ulUserPinLen < std::max(minUser, t->minPinLen) || p->ulUserPinLen > t->maxPinLen) {
      rv = CKR_PIN_LEN_RANGE;
      return dirty;
    }
    if (p->ulLabelLen > 32) {
      rv = CKR_ARGUMENTS_BAD;
      return dirty;
    }
    wipeObjects(*t);
    t->label = trimmed(p->pLabel, p->ulLabelLen);
    Bytes key = newStorageKey();
    t->soPin = makeCredential(p->pSoPin, p->ulSoPinLen, key);
    t->userPin = makeCredential(p->pUserPin, p->ulUserPinLen, key);
    wipe(key);
    t->maxSoRetry = t->soRetryLeft = soTries;
    t->maxUserRetry = t->userRetryLeft = userTries;
    t->extFlags &= ~(CKF_VQ_USER_PIN_NOT_DEFAULT | CKF_VQ_ADMIN_PIN_NOT_DEFAULT | CKF_VQ_ADMIN_CHANGE_USER_PIN |
                     CKF_VQ_USER_CHANGE_USER_PIN);
    if (who & 1) t->extFlags |= CKF_VQ_ADMIN_CHANGE_USER_PIN;
    if (who & 2) t->extFlags |= CKF_VQ_USER_CHANGE_USER_PIN;
    t->journal.clear();
    t->appendJournal(kJournalFormatted);
    return true;
  });
  return rv;
}

CK_RV ExGetTokenInfoExtended(CK_SLOT_ID slotID, CK_TOKEN_INFO_EXTENDED* info) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!info || info->ulSize < 2 * sizeof(CK_ULONG)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    if (!s.findSlot(slotID)) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    const Token* t = s.tokenIn(slotID);
    if (!t) {
      rv = CKR_TOKEN_NOT_PRESENT;
      return;
    }
    CK_TOKEN_INFO_EXTENDED x;
    std::memset(&x, 0, sizeof x);
    x.ulSize = sizeof x;
    x.ulTokenType = t->typeCode;
    x.ulLevel = t->level;
    x.flags = t->extFlags;
    x.ulMaxSoPinLen = x.ulMaxUserPinLen = t->maxPinLen;
    x.ulMinSoPinLen = x.ulMinUserPinLen = t->minPinLen;
    x.ulMaxSoRetry = t->maxSoRetry;
    x.ulSoRetryLeft = t->soRetryLeft;
    x.ulMaxUserRetry = t->maxUserRetry;
    x.ulUserRetryLeft = t->userRetryLeft;
    x.ulTotalMemory = t->totalMemory;
    x.ulFreeMemory = t->freeMemory();
    x.ulModelCode = t->modelCode;
    // Filled up to the caller's size word; the size word itself is left as given.
    size_t n = std::min<size_t>(info->ulSize, sizeof x);
    std::memcpy(reinterpret_cast<uint8_t*>(info) + sizeof(CK_ULONG), reinterpret_cast<uint8_t*>(&x) + sizeof(CK_ULONG),
                n - sizeof(CK_ULONG));
  });
  return rv;
}

CK_RV ExUnblockUserPIN(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (loginOf(ctx.session->insertion) != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    if (ctx.token->userPin.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
    ctx.token->userRetryLeft = ctx.token->maxUserRetry;
    dirty = true;
    return CKR_OK;
  });
}

CK_RV ExGetJournal(CK_SLOT_ID slotID, CK_BYTE_PTR pBuf, CK_ULONG_PTR pulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pulLen) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    if (!s.findSlot(slotID)) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    const Token* t = s.tokenIn(slotID);
    if (!t) {
      rv = CKR_TOKEN_NOT_PRESENT;
      return;
    }
    if (!(t->extFlags & CKF_VQ_JOURNAL)) {
      rv = CKR_FUNCTION_NOT_SUPPORTED;
      return;
    }
    if (!pBuf) {
      *pulLen = t->journal.size();
    } else if (*pulLen < t->journal.size()) {
      *pulLen = t->journal.size();
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy(t->journal.begin(), t->journal.end(), pBuf);
      *pulLen = t->journal.size();
    }
  });
  return rv;
}

CK_RV ExSlotManage(CK_SLOT_ID slotID, CK_ULONG mode, CK_VOID_PTR p) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!p) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    const Slot* slot = s.findSlot(slotID);
    if (!slot) {
      rv = CKR_SLOT_ID_INVALID;
      return;
    }
    const Token* t = s.tokenIn(slotID);
    if (!t) {
      rv = CKR_TOKEN_NOT_PRESENT;
      return;
    }
    const Profile* prof = findProfile(t->profile);
    CK_ULONG n = prof ? prof->prepareWords : 0;
    // The words: the slot id and the insertion number, repeated as far as asked.
    auto word = [&](CK_ULONG i) -> CK_ULONG { return i % 2 == 0 ? slot->id : slot->insertion; };
    if (mode == VQ_SLOT_MANAGE_QUERY) {
      auto* list = static_cast<CK_VQ_SLOT_MANAGE_LIST*>(p);
      if (!list->pWords) {
        list->ulCount = n;
      } else if (list->ulCount < n) {
        list->ulCount = n;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        for (CK_ULONG i = 0; i < n; ++i) list->pWords[i] = word(i);
        list->ulCount = n;
      }
    } else if (mode == VQ_SLOT_MANAGE_APPLY) {
      const CK_ULONG* words = static_cast<const CK_ULONG*>(p);
      for (CK_ULONG i = 0; i < n; ++i)
        if (words[i] != word(i)) rv = CKR_ARGUMENTS_BAD;
    } else {
      rv = CKR_ARGUMENTS_BAD;
    }
  });
  return rv;
}

Object* fingerprintSet(Ctx& ctx, CK_OBJECT_HANDLE h) {
  Object* o = findObject(ctx, h);
  return o && o->objectClass() == CKO_VQ_FINGERPRINT_SET ? o : nullptr;
}

CK_RV ExFingerprintLogin(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE factor, CK_BYTE_PTR pData, CK_ULONG ulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (!pData && ulLen) return CKR_ARGUMENTS_BAD;
    Object* set = fingerprintSet(ctx, factor);
    if (!set) return CKR_OBJECT_HANDLE_INVALID;
    uint64_t ins = ctx.session->insertion;
    if (loginOf(ins) != CK_UNAVAILABLE_INFORMATION) return CKR_USER_ALREADY_LOGGED_IN;
    CK_ULONG left = set->ulong(CKA_VQ_FINGERPRINT_ATTEMPTS, 0);
    if (left == 0) return CKR_PIN_LOCKED;
    const Bytes* cb = set->get(kHiddenFingerprintCredential);
    Credential stored = cb ? decodeCredential(*cb) : Credential();
    Bytes key;
    if (!openCredential(stored, pData, ulLen, &key)) {
      set->setUlong(CKA_VQ_FINGERPRINT_ATTEMPTS, left - 1);
      dirty = true;
      return CKR_PIN_INCORRECT;
    }
    CK_ULONG max = set->ulong(CKA_VQ_FINGERPRINT_MAX_ATTEMPTS, left);
    if (left != max) {
      set->setUlong(CKA_VQ_FINGERPRINT_ATTEMPTS, max);
      dirty = true;
    }
    g_login[ins] = CKU_USER;
    g_bioLogin[ins] = factor;
    if (!key.empty()) g_storageKeys[ins] = std::move(key);
    return CKR_OK;
  });
}

CK_RV ExFingerprintLogout(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE factor) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    uint64_t ins = ctx.session->insertion;
    auto it = g_bioLogin.find(ins);
    if (it == g_bioLogin.end() || it->second != factor) return CKR_USER_NOT_LOGGED_IN;
    g_bioLogin.erase(it);
    g_login.erase(ins);
    forgetStorageKey(ins);
    return CKR_OK;
  });
}

}  // namespace impl
}  // namespace vqp11

// ---------------------------------------------------------------------------
// Exported entry points: each runs a pending test injection or the implementation,
// turns exceptions into return values and records the call in the test trace.

namespace vqp11::impl {

CK_RV cryptOnceLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return cryptOnce(h, enc, in, inLen, out, outLen);
}
CK_RV cryptUpdateLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_ULONG_PTR outLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return cryptUpdate(h, enc, in, inLen, outLen);
}
CK_RV cryptFinalLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return cryptFinal(h, enc, out, outLen);
}

template <class F>
CK_RV run(const char* name, F&& f) {
  CK_RV rv;
  if (!testhooks::take(name, rv)) {
    try {
      rv = f();
    } catch (const std::bad_alloc&) {
      rv = CKR_HOST_MEMORY;
    } catch (const std::exception&) {
      rv = CKR_DEVICE_ERROR;  // the state directory could not be read or written
    }
  }
  testhooks::record(name, rv);
  return rv;
}

}  // namespace vqp11::impl

using vqp11::impl::run;

VQP11_EXPORT CK_RV C_Initialize(CK_VOID_PTR a) {
  return run("C_Initialize", [&] { return vqp11::impl::Initialize(a); });
}

VQP11_EXPORT CK_RV C_Finalize(CK_VOID_PTR a) {
  return run("C_Finalize", [&] { return vqp11::impl::Finalize(a); });
}

VQP11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR a) {
  return run("C_GetInfo", [&] { return vqp11::impl::GetInfo(a); });
}

VQP11_EXPORT CK_RV C_GetSlotList(CK_BBOOL a, CK_SLOT_ID_PTR b, CK_ULONG_PTR c) {
  return run("C_GetSlotList", [&] { return vqp11::impl::GetSlotList(a, b, c); });
}

VQP11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID a, CK_SLOT_INFO_PTR b) {
  return run("C_GetSlotInfo", [&] { return vqp11::impl::GetSlotInfo(a, b); });
}

VQP11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID a, CK_TOKEN_INFO_PTR b) {
  return run("C_GetTokenInfo", [&] { return vqp11::impl::GetTokenInfo(a, b); });
}

VQP11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID a, CK_MECHANISM_TYPE_PTR b, CK_ULONG_PTR c) {
  return run("C_GetMechanismList", [&] { return vqp11::impl::GetMechanismList(a, b, c); });
}

VQP11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID a, CK_MECHANISM_TYPE b, CK_MECHANISM_INFO_PTR c) {
  return run("C_GetMechanismInfo", [&] { return vqp11::impl::GetMechanismInfo(a, b, c); });
}

VQP11_EXPORT CK_RV C_InitToken(CK_SLOT_ID a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d) {
  return run("C_InitToken", [&] { return vqp11::impl::InitToken(a, b, c, d); });
}

VQP11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c) {
  return run("C_InitPIN", [&] { return vqp11::impl::InitPIN(a, b, c); });
}

VQP11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d, CK_ULONG e) {
  return run("C_SetPIN", [&] { return vqp11::impl::SetPIN(a, b, c, d, e); });
}

VQP11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID a, CK_FLAGS b, CK_VOID_PTR c, CK_NOTIFY d, CK_SESSION_HANDLE_PTR e) {
  return run("C_OpenSession", [&] { return vqp11::impl::OpenSession(a, b, c, d, e); });
}

VQP11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE a) {
  return run("C_CloseSession", [&] { return vqp11::impl::CloseSession(a); });
}

VQP11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID a) {
  return run("C_CloseAllSessions", [&] { return vqp11::impl::CloseAllSessions(a); });
}

VQP11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE a, CK_SESSION_INFO_PTR b) {
  return run("C_GetSessionInfo", [&] { return vqp11::impl::GetSessionInfo(a, b); });
}

VQP11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_GetOperationState", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return run("C_SetOperationState", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE a, CK_USER_TYPE b, CK_UTF8CHAR_PTR c, CK_ULONG d) {
  return run("C_Login", [&] { return vqp11::impl::Login(a, b, c, d); });
}

VQP11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE a) {
  return run("C_Logout", [&] { return vqp11::impl::Logout(a); });
}

VQP11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE_PTR d) {
  return run("C_CreateObject", [&] { return vqp11::impl::CreateObject(a, b, c, d); });
}

VQP11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return run("C_CopyObject", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b) {
  return run("C_DestroyObject", [&] { return vqp11::impl::DestroyObject(a, b); });
}

VQP11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ULONG_PTR c) {
  return run("C_GetObjectSize", [&] { return vqp11::impl::GetObjectSize(a, b, c); });
}

VQP11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
  return run("C_GetAttributeValue", [&] { return vqp11::impl::GetAttributeValue(a, b, c, d); });
}

VQP11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
  return run("C_SetAttributeValue", [&] { return vqp11::impl::SetAttributeValue(a, b, c, d); });
}

VQP11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c) {
  return run("C_FindObjectsInit", [&] { return vqp11::impl::FindObjectsInit(a, b, c); });
}

VQP11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE_PTR b, CK_ULONG c, CK_ULONG_PTR d) {
  return run("C_FindObjects", [&] { return vqp11::impl::FindObjects(a, b, c, d); });
}

VQP11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE a) {
  return run("C_FindObjectsFinal", [&] { return vqp11::impl::FindObjectsFinal(a); });
}

VQP11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return run("C_EncryptInit", [&] { return vqp11::impl::EncryptInit(a, b, c); });
}

VQP11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return run("C_Encrypt", [&] { return vqp11::impl::cryptOnceLocked(a, true, b, c, d, e); });
}

VQP11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR, CK_ULONG_PTR e) {
  return run("C_EncryptUpdate", [&] { return vqp11::impl::cryptUpdateLocked(a, true, b, c, e); });
}

VQP11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return run("C_EncryptFinal", [&] { return vqp11::impl::cryptFinalLocked(a, true, b, c); });
}

VQP11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return run("C_DecryptInit", [&] { return vqp11::impl::DecryptInit(a, b, c); });
}

VQP11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return run("C_Decrypt", [&] { return vqp11::impl::cryptOnceLocked(a, false, b, c, d, e); });
}

VQP11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR, CK_ULONG_PTR e) {
  return run("C_DecryptUpdate", [&] { return vqp11::impl::cryptUpdateLocked(a, false, b, c, e); });
}

VQP11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return run("C_DecryptFinal", [&] { return vqp11::impl::cryptFinalLocked(a, false, b, c); });
}

VQP11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b) {
  return run("C_DigestInit", [&] { return vqp11::impl::DigestInit(a, b); });
}

VQP11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return run("C_Digest", [&] { return vqp11::impl::Digest(a, b, c, d, e); });
}

VQP11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return run("C_DigestUpdate", [&] { return vqp11::impl::DigestUpdate(a, b, c); });
}

VQP11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE) {
  return run("C_DigestKey", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return run("C_DigestFinal", [&] { return vqp11::impl::DigestFinal(a, b, c); });
}

VQP11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return run("C_SignInit", [&] { return vqp11::impl::SignInit(a, b, c); });
}

VQP11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return run("C_Sign", [&] { return vqp11::impl::Sign(a, b, c, d, e); });
}

VQP11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return run("C_SignUpdate", [&] { return vqp11::impl::SignUpdate(a, b, c); });
}

VQP11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return run("C_SignFinal", [&] { return vqp11::impl::SignFinal(a, b, c); });
}

VQP11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return run("C_SignRecoverInit", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_SignRecover", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return run("C_VerifyInit", [&] { return vqp11::impl::VerifyInit(a, b, c); });
}

VQP11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG e) {
  return run("C_Verify", [&] { return vqp11::impl::Verify(a, b, c, d, e); });
}

VQP11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return run("C_VerifyUpdate", [&] { return vqp11::impl::VerifyUpdate(a, b, c); });
}

VQP11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return run("C_VerifyFinal", [&] { return vqp11::impl::VerifyFinal(a, b, c); });
}

VQP11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return run("C_VerifyRecoverInit", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_VerifyRecover", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_DigestEncryptUpdate", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_DecryptDigestUpdate", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_SignEncryptUpdate", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_DecryptVerifyUpdate", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return run("C_GenerateKey", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d, CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g, CK_OBJECT_HANDLE_PTR h) {
  return run("C_GenerateKeyPair", [&] { return vqp11::impl::GenerateKeyPair(a, b, c, d, e, f, g, h); });
}

VQP11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_WrapKey", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return run("C_UnwrapKey", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_ATTRIBUTE_PTR d, CK_ULONG e, CK_OBJECT_HANDLE_PTR f) {
  return run("C_DeriveKey", [&] { return vqp11::impl::DeriveKey(a, b, c, d, e, f); });
}

VQP11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return run("C_SeedRandom", [&] { return vqp11::impl::SeedRandom(a, b, c); });
}

VQP11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return run("C_GenerateRandom", [&] { return vqp11::impl::GenerateRandom(a, b, c); });
}

VQP11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE a) {
  return run("C_GetFunctionStatus", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_PARALLEL); });
}

VQP11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE a) {
  return run("C_CancelFunction", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_PARALLEL); });
}

VQP11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS a, CK_SLOT_ID_PTR b, CK_VOID_PTR c) {
  return run("C_WaitForSlotEvent", [&] { return vqp11::impl::WaitForSlotEvent(a, b, c); });
}

static CK_RV C_EX_InitToken(CK_SLOT_ID a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_VQ_INIT_TOKEN_PARAMS* d) {
  return run("C_EX_InitToken", [&] { return vqp11::impl::ExInitToken(a, b, c, d); });
}

static CK_RV C_EX_GetTokenInfoExtended(CK_SLOT_ID a, CK_TOKEN_INFO_EXTENDED* b) {
  return run("C_EX_GetTokenInfoExtended", [&] { return vqp11::impl::ExGetTokenInfoExtended(a, b); });
}

static CK_RV C_EX_UnblockUserPIN(CK_SESSION_HANDLE a) {
  return run("C_EX_UnblockUserPIN", [&] { return vqp11::impl::ExUnblockUserPIN(a); });
}

static CK_RV C_EX_GetJournal(CK_SLOT_ID a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return run("C_EX_GetJournal", [&] { return vqp11::impl::ExGetJournal(a, b, c); });
}

static CK_RV C_EX_SlotManage(CK_SLOT_ID a, CK_ULONG b, CK_VOID_PTR c) {
  return run("C_EX_SlotManage", [&] { return vqp11::impl::ExSlotManage(a, b, c); });
}

static CK_RV C_EX_FingerprintLogin(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_BYTE_PTR c, CK_ULONG d) {
  return run("C_EX_FingerprintLogin", [&] { return vqp11::impl::ExFingerprintLogin(a, b, c, d); });
}

static CK_RV C_EX_FingerprintLogout(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b) {
  return run("C_EX_FingerprintLogout", [&] { return vqp11::impl::ExFingerprintLogout(a, b); });
}

static CK_RV exNotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

VQP11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  static CK_FUNCTION_LIST list = {
      {2, 40},

      C_Initialize,
      C_Finalize,
      C_GetInfo,
      C_GetFunctionList,
      C_GetSlotList,
      C_GetSlotInfo,
      C_GetTokenInfo,
      C_GetMechanismList,
      C_GetMechanismInfo,
      C_InitToken,
      C_InitPIN,
      C_SetPIN,
      C_OpenSession,
      C_CloseSession,
      C_CloseAllSessions,
      C_GetSessionInfo,
      C_GetOperationState,
      C_SetOperationState,
      C_Login,
      C_Logout,
      C_CreateObject,
      C_CopyObject,
      C_DestroyObject,
      C_GetObjectSize,
      C_GetAttributeValue,
      C_SetAttributeValue,
      C_FindObjectsInit,
      C_FindObjects,
      C_FindObjectsFinal,
      C_EncryptInit,
      C_Encrypt,
      C_EncryptUpdate,
      C_EncryptFinal,
      C_DecryptInit,
      C_Decrypt,
      C_DecryptUpdate,
      C_DecryptFinal,
      C_DigestInit,
      C_Digest,
      C_DigestUpdate,
      C_DigestKey,
      C_DigestFinal,
      C_SignInit,
      C_Sign,
      C_SignUpdate,
      C_SignFinal,
      C_SignRecoverInit,
      C_SignRecover,
      C_VerifyInit,
      C_Verify,
      C_VerifyUpdate,
      C_VerifyFinal,
      C_VerifyRecoverInit,
      C_VerifyRecover,
      C_DigestEncryptUpdate,
      C_DecryptDigestUpdate,
      C_SignEncryptUpdate,
      C_DecryptVerifyUpdate,
      C_GenerateKey,
      C_GenerateKeyPair,
      C_WrapKey,
      C_UnwrapKey,
      C_DeriveKey,
      C_SeedRandom,
      C_GenerateRandom,
      C_GetFunctionStatus,
      C_CancelFunction,
      C_WaitForSlotEvent,
  };

  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &list;
  return CKR_OK;
}

VQP11_EXPORT CK_RV C_EX_GetFunctionListExtended(CK_FUNCTION_LIST_EXTENDED_PTR_PTR ppFunctionList) {
  static CK_FUNCTION_LIST_EXTENDED list = [] {
    CK_FUNCTION_LIST_EXTENDED l;
    std::memset(&l, 0, sizeof l);
    l.version = {1, 0};
    l.C_EX_Reserved1 = exNotSupported;
    for (auto& e : l.C_EX_Reserved5) e = exNotSupported;
    for (auto& e : l.C_EX_Reserved23) e = exNotSupported;
    for (auto& e : l.C_EX_Reserved26) e = exNotSupported;
    l.C_EX_InitToken = C_EX_InitToken;
    l.C_EX_GetTokenInfoExtended = C_EX_GetTokenInfoExtended;
    l.C_EX_UnblockUserPIN = C_EX_UnblockUserPIN;
    l.C_EX_GetJournal = C_EX_GetJournal;
    l.C_EX_SlotManage = C_EX_SlotManage;
    l.C_EX_FingerprintLogin = C_EX_FingerprintLogin;
    l.C_EX_FingerprintLogout = C_EX_FingerprintLogout;
    return l;
  }();
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &list;
  return CKR_OK;
}
