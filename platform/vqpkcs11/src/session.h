// Process state of the software token module and the helpers its entry points share.
//
// Persistent state (slots, tokens, token objects, PIN counters, the journal) lives in
// the shared state directory (store.h); logins, sessions, session objects, storage
// keys and running operations live in this process. One mutex, g_mu, serialises the
// module's work in a process; only the blocking slot-event wait runs without it.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "store.h"

namespace vqp11::detail {

struct Operation {
  bool active = false;
  CK_MECHANISM_TYPE mech = 0;
  CK_MECHANISM_TYPE rawMech = 0;  // the mechanism that signs the prepared input
  Object key;                     // copy of the key object taken at init
  ossl::Key pkey;
  RsaParams rsa;
  const EVP_MD* md = nullptr;  // hash of a hash-and-sign or MD5/SHA digest mechanism
  std::unique_ptr<ossl::Hash> hash;  // running while the operation hashes its input
  Bytes buffer;  // input collected by the update calls (or the whole input)
  bool updated = false;

  Operation() = default;
  Operation(Operation&&) = default;
  Operation& operator=(Operation&&) = default;
  // A session closed, dropped or finalised with an operation running frees it here.
  ~Operation() { wipeSecrets(key); }

  void reset() {
    // The key copy holds the unsealed private values while the operation runs.
    wipeSecrets(key);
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

struct Ctx {
  CK_SESSION_HANDLE handle = 0;
  Session* session = nullptr;
  Slot* slot = nullptr;
  Token* token = nullptr;
};

// Hash parameter sets of the GOST R 34.11 digests (DER object identifiers).
inline const Bytes kOid3411_94 = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
inline const Bytes kOid3411_12_256 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
inline const Bytes kOid3411_12_512 = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// --- Process state (guarded by g_mu) ---
extern std::mutex g_mu;
extern std::condition_variable g_cv;  // wakes blocked slot-event waits
extern bool g_init;
extern uint64_t g_epoch;  // counts finalisations
extern std::unique_ptr<Store> g_store;
extern std::map<CK_SESSION_HANDLE, Session> g_sessions;
extern CK_SESSION_HANDLE g_nextSession;
extern std::map<uint64_t, CK_USER_TYPE> g_login;           // by insertion
extern std::map<uint64_t, CK_OBJECT_HANDLE> g_bioLogin;    // fingerprint set of a fingerprint login
extern std::map<CK_OBJECT_HANDLE, SessionObject> g_sessionObjects;
extern CK_OBJECT_HANDLE g_nextSessionObject;
extern std::map<CK_SLOT_ID, uint64_t> g_seen;              // insertion last reported per slot
extern std::map<uint64_t, Bytes> g_storageKeys;            // unwrapped by a login, by insertion

// --- Storage keys of logged-in tokens ---
void forgetStorageKey(uint64_t insertion);
void forgetAllStorageKeys();
const Bytes* storageKeyOf(uint64_t insertion);

// --- Small helpers ---
// Hands a list out by the Cryptoki rules: its length alone when `out` is null, the list
// when the caller's `*count` holds it, else the length with CKR_BUFFER_TOO_SMALL.
template <typename T, typename Out>
CK_RV listOut(const std::vector<T>& list, Out* out, CK_ULONG_PTR count) {
  if (out && *count < list.size()) {
    *count = list.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (out) std::copy(list.begin(), list.end(), out);
  *count = list.size();
  return CKR_OK;
}
void padCopy(CK_UTF8CHAR* dst, size_t width, const std::string& s);
std::string trimmed(const CK_UTF8CHAR* p, size_t n);  // trailing blanks cut
bool isKeyClass(CK_OBJECT_CLASS c);
bool isGostKeyType(CK_KEY_TYPE t);
bool isSensitive(const Object& o);

// --- Templates ---
using Template = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;
CK_RV parseTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n, Template& out);
// Applies a caller's template to an object, checking the width of typed attributes.
CK_RV applyTemplate(Object& o, const Template& t);
// The defaults of this token for attributes a template leaves out.
void applyDefaults(Object& o, bool generated);

// --- Sessions, logins and objects ---
void dropSession(CK_SESSION_HANDLE h);
// Drops every session whose token is no longer the one it was opened on.
void dropStaleSessions(const State& s);
// Resolves a session against the current state; a session whose token was removed is
// closed and reported as CKR_SESSION_HANDLE_INVALID.
CK_RV resolve(State& s, CK_SESSION_HANDLE h, Ctx& ctx);
CK_USER_TYPE loginOf(uint64_t insertion);  // CK_UNAVAILABLE_INFORMATION: nobody
bool userLoggedIn(uint64_t insertion);
CK_STATE sessionState(const Session& s);
bool visible(const Object& o, uint64_t insertion);
// A visible object of the session's token (token or session object), or null.
Object* findObject(Ctx& ctx, CK_OBJECT_HANDLE h, bool* isTokenObject = nullptr);
// A copy of an object whose secret attributes can be used: unsealed with the storage
// key of the session's login.
CK_RV usableCopy(const Ctx& ctx, const Object& o, Object& out);
// Whether the session may store the object: a private one needs the user's login, a
// token object a R/W session and, when it holds secret values, a login's storage key.
CK_RV mayStore(const Ctx& ctx, const Object& o, bool holdsSecrets);
// Stores new objects, all of them or none: token objects go into the token (the caller
// writes the state) with their secret values sealed, session objects into this process.
CK_RV storeObjects(Ctx& ctx, std::vector<Object> objects, std::vector<CK_OBJECT_HANDLE>& handles);
// A new object from a caller's template: the token's defaults filled in, then stored;
// `dirty` is set for a token object.
CK_RV storeNewObject(Ctx& ctx, Object o, CK_OBJECT_HANDLE* out, bool& dirty);
// Mechanism offered by the token's profile with the given flags.
bool offers(const Token& t, CK_MECHANISM_TYPE m, CK_FLAGS need = 0);

// Runs `fn` on an up-to-date state with the session resolved, under the exclusive
// state lock; the state is written back when `fn` sets `dirty`.
using SessionFn = std::function<CK_RV(Ctx&, bool& dirty)>;
CK_RV withSession(CK_SESSION_HANDLE h, const SessionFn& fn);
// Read-only variant under the shared lock: `fn` must not change persistent state.
using ReadFn = std::function<CK_RV(Ctx&)>;
CK_RV readSession(CK_SESSION_HANDLE h, const ReadFn& fn);
// Runs `fn` on a session of this process without looking at the state directory: for
// calls that only go on with what an earlier call took from the state (a search's
// results, a running operation with its copy of the key). The next call that reads the
// state sees what changed meanwhile, a removed token or a damaged state included.
using OwnFn = std::function<CK_RV(Session&)>;
CK_RV ownSession(CK_SESSION_HANDLE h, const OwnFn& fn);

// --- PINs ---
// Checks a PIN against its credential, keeping the retry counter (the caller writes),
// and hands out the storage key it unwraps.
CK_RV verifyPin(Token& t, bool so, CK_UTF8CHAR_PTR pin, CK_ULONG len, bool& dirty, Bytes* storageKey = nullptr);
// A PIN or fingerprint longer than the token takes is refused before it is hashed.
CK_RV checkSecretLength(const Token& t, CK_ULONG len);
// A new SO (`so`) or user PIN within the lengths the token was formatted with.
CK_RV checkPinLength(const Token& t, bool so, CK_ULONG len);

// --- Slot events and test set-up ---
// Compares the slots with what this process last reported; the first difference is
// reported and remembered.
bool pollSlotEvent(CK_SLOT_ID& slotOut);
// Injections named by VQPKCS11_INJECT.
void parseInjections();

}  // namespace vqp11::detail
