// Process state of the module: sessions, logins, session objects, storage keys, and
// the helpers every entry point shares.
#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "profiles.h"
#include "testhooks.h"

namespace vqp11::detail {

std::mutex g_mu;
std::condition_variable g_cv;
// Set by initialization elsewhere; withSession, readSession and ownSession answer
// CKR_CRYPTOKI_NOT_INITIALIZED while it is false.
bool g_init = false;
uint64_t g_epoch = 0;
std::unique_ptr<Store> g_store;
std::map<CK_SESSION_HANDLE, Session> g_sessions;
CK_SESSION_HANDLE g_nextSession = 1;
// Login state is kept per token insertion, not per session, so every session of this process on
// the same inserted token shares it. A missing entry means no one is logged in.
std::map<uint64_t, CK_USER_TYPE> g_login;  // by insertion
std::map<uint64_t, CK_OBJECT_HANDLE> g_bioLogin;  // fingerprint set of a fingerprint login
// Session-object handles start above kSessionObjectBase. findObject relies on this to tell them
// from token objects, whose handles stay below it.
std::map<CK_OBJECT_HANDLE, SessionObject> g_sessionObjects;
CK_OBJECT_HANDLE g_nextSessionObject = kSessionObjectBase + 1;
// A slot with no entry counts as insertion 0.
std::map<CK_SLOT_ID, uint64_t> g_seen;  // insertion last reported per slot
// Storage key of a logged-in token (by insertion), unwrapped with the login's secret.
std::map<uint64_t, Bytes> g_storageKeys;

// The key bytes are wiped before the entry is erased; an insertion with no key is a no-op.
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

// The pointer refers into the map and is invalidated when forgetStorageKey or forgetAllStorageKeys
// removes the entry.
const Bytes* storageKeyOf(uint64_t insertion) {
  auto it = g_storageKeys.find(insertion);
  return it == g_storageKeys.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Small helpers

void padCopy(CK_UTF8CHAR* dst, size_t width, const std::string& s) {
  // Fills the fixed-width field with spaces, then copies at most width bytes, truncating longer
  // strings without a terminator. For example, "abc" into 32 bytes gives "abc" followed by 29
  // spaces.
  std::memset(dst, ' ', width);
  std::memcpy(dst, s.data(), std::min(width, s.size()));
}

std::string trimmed(const CK_UTF8CHAR* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  // Strips trailing spaces only, undoing padCopy; a field made only of spaces becomes the empty
  // string.
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

bool isKeyClass(CK_OBJECT_CLASS c) { return c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY; }

bool isGostKeyType(CK_KEY_TYPE t) { return t == CKK_GOSTR3410 || t == CKK_VQ_GOSTR3410_512; }

// Secret attributes never leave a key whose CKA_SENSITIVE is set or CKA_EXTRACTABLE clear.
bool isSensitive(const Object& o) { return o.flag(CKA_SENSITIVE, false) || !o.flag(CKA_EXTRACTABLE, true); }

CK_RV parseTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n, Template& out) {
  // A null array is accepted only with a count of zero.
  if (!t && n) return CKR_ARGUMENTS_BAD;
  std::set<CK_ATTRIBUTE_TYPE> seen;
  for (CK_ULONG i = 0; i < n; ++i) {
    // A null value is allowed with length 0 and becomes an empty byte string.
    if (!t[i].pValue && t[i].ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Types at or above kHiddenAttrBase are internal and cannot come from a caller.
    if (t[i].type >= kHiddenAttrBase) return CKR_ATTRIBUTE_TYPE_INVALID;
    // The same type twice is rejected. Entries parsed before any error stay in out.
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
  // Entries are written as they are checked, so an invalid entry leaves the earlier ones already
  // applied to the object. A template value replaces any value the object already holds.
  for (const auto& [type, bytes] : t) {
    if (isBoolAttribute(type) && bytes.size() != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isUlongAttribute(type) && bytes.size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Dates may be empty or exactly 8 bytes, the size of a CK_DATE.
    if ((type == CKA_START_DATE || type == CKA_END_DATE) && !bytes.empty() && bytes.size() != 8)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    o.attrs[type] = bytes;
  }
  return CKR_OK;
}

// These only fill absent attributes, so a value from the template always wins.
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
  // Class and key type are read from the object, so the template must already have been applied.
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
      // CKA_LOCAL defaults to true only for generated keys.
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
        // Runs after CKA_SENSITIVE and CKA_EXTRACTABLE got their defaults. So a generated private
        // key with neither in its template ends up sensitive, non-extractable, always sensitive
        // and never extractable. The same key created with generated false gets false for both of
        // the last two.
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
        // A secret key's CKA_VALUE_LEN defaults to its value's byte count, for example 32 for a
        // 32-byte value.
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

void dropSession(CK_SESSION_HANDLE h) {
  auto it = g_sessions.find(h);
  if (it == g_sessions.end()) return;
  uint64_t ins = it->second.insertion;
  // Session objects owned by this handle are removed first, whatever happens to the login.
  for (auto o = g_sessionObjects.begin(); o != g_sessionObjects.end();)
    o = o->second.owner == h ? g_sessionObjects.erase(o) : std::next(o);
  g_sessions.erase(it);
  // Any other session on the same insertion keeps the login, the storage key and the remaining
  // session objects alive.
  for (const auto& [sh, s] : g_sessions)
    if (s.insertion == ins) return;
  // Last session of the token in this process: the login ends with it.
  g_login.erase(ins);
  g_bioLogin.erase(ins);
  forgetStorageKey(ins);
  // With the last session gone, every remaining session object of this insertion is removed as
  // well.
  for (auto o = g_sessionObjects.begin(); o != g_sessionObjects.end();)
    o = o->second.insertion == ins ? g_sessionObjects.erase(o) : std::next(o);
}

// Drops every session whose token is no longer the one it was opened on.
void dropStaleSessions(const State& s) {
  // Handles are collected first because dropSession erases from g_sessions, which this loop is
  // iterating.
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
  // A removed or re-inserted token changes the slot's insertion. Every stale session is then
  // dropped, not only this one.
  if (!slot || slot->insertion != it->second.insertion) {
    dropStaleSessions(s);
    return CKR_SESSION_HANDLE_INVALID;
  }
  ctx.handle = h;
  ctx.session = &it->second;
  ctx.slot = slot;
  ctx.token = s.tokenIn(slot->id);
  if (!ctx.token) return CKR_SESSION_HANDLE_INVALID;
  // A damaged token still fills ctx but reports CKR_DEVICE_ERROR.
  return ctx.token->damaged ? CKR_DEVICE_ERROR : CKR_OK;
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
    // An SO login maps to the read-write SO state whatever the session's RW flag.
    case CKU_SO: return CKS_RW_SO_FUNCTIONS;
    default: return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  }
}

bool visible(const Object& o, uint64_t insertion) {
  // Objects without CKA_PRIVATE count as public. Private ones need a user login on the same
  // insertion; an SO login is not enough.
  return !o.flag(CKA_PRIVATE, false) || userLoggedIn(insertion);
}

// A visible object of the session's token (token or session object), or null.
Object* findObject(Ctx& ctx, CK_OBJECT_HANDLE h, bool* isTokenObject) {
  // Handle 0 never names an object. A session object of another insertion and an invisible private
  // object both look absent and give nullptr.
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
  // The copy is taken first and only the copy is unsealed, so the stored object stays sealed. An
  // unsealed object is returned as it is.
  out = o;
  if (!isSealed(out)) return CKR_OK;
  const Bytes* key = storageKeyOf(ctx.session->insertion);
  if (!key) return CKR_USER_NOT_LOGGED_IN;
  // With no storage key for this insertion the result is CKR_USER_NOT_LOGGED_IN; a failed unseal
  // gives CKR_DEVICE_ERROR.
  return unseal(out, *key) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV mayStore(const Ctx& ctx, const Object& o, bool holdsSecrets) {
  // The checks run in order. Private objects need a user login, and session objects need nothing
  // more. Token objects also need a read-write session and, when they hold secrets, a storage key
  // to seal with.
  if (o.flag(CKA_PRIVATE) && !userLoggedIn(ctx.session->insertion)) return CKR_USER_NOT_LOGGED_IN;
  if (!o.flag(CKA_TOKEN)) return CKR_OK;
  if (!(ctx.session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  // Secret values of token objects are sealed under the storage key of a login.
  if (holdsSecrets && !storageKeyOf(ctx.session->insertion)) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

CK_RV storeObjects(Ctx& ctx, std::vector<Object> objects, std::vector<CK_OBJECT_HANDLE>& handles) {
  // Any refusal wipes the secrets of every object in the batch, so nothing is stored and no
  // plaintext stays in the discarded objects.
  auto refuse = [&](CK_RV rv) {
    for (Object& o : objects) wipeSecrets(o);
    return rv;
  };
  size_t need = 0, tokenObjects = 0;
  // The first pass checks and seals every object before any is stored, so the batch is all or
  // nothing. The storage-key dereference relies on mayStore having required a key for token
  // objects with secrets.
  for (Object& o : objects) {
    const bool secrets = hasSecretAttributes(o);
    if (CK_RV rv = mayStore(ctx, o, secrets); rv != CKR_OK) return refuse(rv);
    if (!o.flag(CKA_TOKEN)) continue;
    if (secrets) seal(o, *storageKeyOf(ctx.session->insertion));
    // The footprint is taken after sealing, so it counts the sealed form.
    need += o.footprint();
    ++tokenObjects;
  }
  // Token handles must stay below kSessionObjectBase. With nextHandle two below it, a batch of
  // three token objects is refused with CKR_DEVICE_MEMORY, as is a batch larger than the token's
  // free memory.
  if (need > ctx.token->freeMemory() || tokenObjects > kSessionObjectBase - ctx.token->nextHandle)
    return refuse(CKR_DEVICE_MEMORY);
  handles.clear();
  for (Object& o : objects) {
    CK_OBJECT_HANDLE h;
    if (o.flag(CKA_TOKEN)) {
      h = ctx.token->nextHandle++;
      ctx.token->objects[h] = std::move(o);
    } else {
      h = g_nextSessionObject++;
      g_sessionObjects[h] = SessionObject{ctx.session->insertion, ctx.handle, std::move(o)};
    }
    handles.push_back(h);
  }
  return CKR_OK;
}

CK_RV storeNewObject(Ctx& ctx, Object o, CK_OBJECT_HANDLE* out, bool& dirty) {
  // generated is false here, so an object created from a template defaults to CKA_LOCAL false.
  applyDefaults(o, false);
  const bool token = o.flag(CKA_TOKEN);
  std::vector<Object> one;
  one.push_back(std::move(o));
  std::vector<CK_OBJECT_HANDLE> handles;
  CK_RV rv = storeObjects(ctx, std::move(one), handles);
  if (rv != CKR_OK) return rv;
  *out = handles[0];
  // Only a token object needs the state written back; session objects live in process memory.
  dirty = token;
  return CKR_OK;
}

// Mechanism offered by the token's profile.
bool offers(const Token& t, CK_MECHANISM_TYPE m, CK_FLAGS need) {
  // The profile's mechanism list is rebuilt on each call. Every bit of need must be present in the
  // reported flags, CKF_HW included, and an unknown profile offers nothing.
  const Profile* p = findProfile(t.profile);
  if (!p) return false;
  for (const auto& spec : profileMechanisms(*p))
    if (spec.type == m) return (spec.flags & need) == need;
  return false;
}

// Runs `fn` under g_mu on an up-to-date state with the session resolved; the state is
// written back when `fn` sets `dirty` and returns CKR_OK.

CK_RV withSession(CK_SESSION_HANDLE h, const SessionFn& fn) {
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  // The lambda's return value decides the write. A failed resolve returns false; otherwise dirty
  // alone counts, so a change marked dirty is written even when fn returns an error.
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
CK_RV readSession(CK_SESSION_HANDLE h, const ReadFn& fn) {
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& cs) {
    // resolve may still drop stale sessions, but those live in the process maps, not in State.
    State& s = const_cast<State&>(cs);  // resolve() only reads; fn must not change persistent state
    Ctx ctx;
    rv = resolve(s, h, ctx);
    if (rv == CKR_OK) rv = fn(ctx);
  });
  return rv;
}

CK_RV ownSession(CK_SESSION_HANDLE h, const OwnFn& fn) {
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Touches only the process session map: the store is not read and the token is neither resolved
  // nor checked.
  auto it = g_sessions.find(h);
  return it == g_sessions.end() ? CKR_SESSION_HANDLE_INVALID : fn(it->second);
}

// Checks a PIN against its credential, keeping the retry counter (the caller writes),
// and hands out the storage key it unwraps.
CK_RV verifyPin(Token& t, bool so, CK_UTF8CHAR_PTR pin, CK_ULONG len, bool& dirty, Bytes* storageKey) {
  // The checks run in order: arguments, maximum length, user PIN initialised, lockout, then the
  // PIN itself. Only the last step can change the token.
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = checkSecretLength(t, len); rv != CKR_OK) return rv;
  Credential& h = so ? t.soPin : t.userPin;
  CK_ULONG& left = so ? t.soRetryLeft : t.userRetryLeft;
  CK_ULONG max = so ? t.maxSoRetry : t.maxUserRetry;
  if (!so && h.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
  // A counter at 0 refuses even the correct PIN.
  if (left == 0) return CKR_PIN_LOCKED;
  if (!openCredential(h, pin, len, storageKey)) {
    // A wrong PIN costs one retry and adds a journal entry; dirty makes both persist.
    --left;
    t.appendJournal(kJournalLoginFailed);
    dirty = true;
    return CKR_PIN_INCORRECT;
  }
  // Success restores the counter to its maximum, for example 7 of 10 back to 10. When the counter
  // is already full nothing is marked dirty, so a correct login causes no write.
  if (left != max) {
    left = max;
    dirty = true;
  }
  return CKR_OK;
}

CK_RV checkSecretLength(const Token& t, CK_ULONG len) {
  // Only the upper bound is checked, so short secrets go on to the credential check.
  return len > t.maxPinLen ? CKR_PIN_LEN_RANGE : CKR_OK;
}

CK_RV checkPinLength(const Token& t, bool so, CK_ULONG len) {
  // Both bounds apply, with the minimum chosen by role: with minUserPinLen 6, a 4-byte user PIN
  // gives CKR_PIN_LEN_RANGE.
  return len < (so ? t.minSoPinLen : t.minUserPinLen) || len > t.maxPinLen ? CKR_PIN_LEN_RANGE : CKR_OK;
}

// ---------------------------------------------------------------------------
// Slot events

// Compares the slots with what this process last reported; the first difference is
// reported and remembered.
bool pollSlotEvent(CK_SLOT_ID& slotOut) {
  // Only the first slot whose insertion differs is reported and recorded; other changed slots are
  // reported by later calls, one per call. A never-seen slot still at insertion 0 is no event.
  bool found = false;
  const auto compare = [&](const State& s) {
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
  };
  // A state that cannot be used has no slots to compare: the wait goes on until it can.
  try {
    g_store->read(compare);
  } catch (const std::exception&) {
    return false;
  }
  return found;
}

void parseInjections() {
  // The variable holds comma-separated name=value items, and items without '=' are ignored. Values
  // go through strtoul with base 0, so "a=1,b=0x10" injects a as 1 and b as 16.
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

}  // namespace vqp11::detail
