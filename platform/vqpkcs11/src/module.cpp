// Cryptoki entry points of the software token: general functions, slots and tokens,
// sessions and logins, objects and searches.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "profiles.h"
#include "impl.h"
#include "session.h"

namespace vqp11::impl {

using namespace detail;

// Holds g_mu for the whole call, as every entry point in this file does, so initialisation cannot
// interleave with another thread's Cryptoki calls.
CK_RV Initialize(CK_VOID_PTR pInitArgs) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_init) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (pInitArgs) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    // Counts the supplied mutex callbacks, each as 0 or 1. Cryptoki lets an application give none
    // or all four, so a partial set such as Create and Destroy only (2 of 4) is refused.
    int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // Callbacks without CKF_OS_LOCKING_OK would have to be used for all locking.
    if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  // Each initialisation looks at the directory afresh (setting, ownership, content).
  // A state that cannot be used fails the calls that need it, not the module: once it
  // can be used again, its slots are reported as events.
  g_store.reset();
  // A fresh Store is built on each initialisation from the default directory. The old one is
  // released first, so nothing from a previous run carries over.
  g_store = std::make_unique<Store>(Store::defaultDir());
  g_seen.clear();
  try {
    g_store->read([](const State& s) {
      // Takes every slot's current insertion number as the baseline that g_seen holds at
      // initialisation.
      for (const auto& slot : s.slots) g_seen[slot.id] = slot.insertion;
    });
  } catch (const std::exception&) {
    // Any exception from the read is swallowed here. Initialize still succeeds, with no slot
    // recorded as seen.
    g_seen.clear();
  }
  parseInjections();
  // g_init is set only after the store and the injections are ready, so an entry point that checks
  // it never sees a half-built module.
  g_init = true;
  return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR pReserved) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pReserved) return CKR_ARGUMENTS_BAD;
  // Drops all of this process's sessions, logins, fingerprint logins and session objects, and
  // calls forgetAllStorageKeys. Token objects in the store are untouched.
  g_sessions.clear();
  g_login.clear();
  g_bioLogin.clear();
  g_sessionObjects.clear();
  forgetAllStorageKeys();
  g_init = false;
  // Bumping g_epoch and notifying g_cv makes any WaitForSlotEvent blocked in another thread return
  // CKR_CRYPTOKI_NOT_INITIALIZED, even if Initialize runs again before that thread checks g_init.
  ++g_epoch;
  g_cv.notify_all();
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR pInfo) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  // Zeroes the structure first, so fields not set below, such as flags, read as 0.
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion = {2, 40};
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Velkor");
  padCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Velkor software token");
  pInfo->libraryVersion = {1, 0};
  return CKR_OK;
}

// Shared by the read-only token queries. The callback runs only for an existing slot that holds a
// present, undamaged token; otherwise the first failing check, in the order slot, token, damage,
// picks the code. Callers check g_init first, because g_store is used here without a check.
CK_RV readToken(CK_SLOT_ID slotID, const TokenFn& fn) {
  CK_RV rv = CKR_OK;
  g_store->read([&](const State& s) {
    const Slot* slot = s.findSlot(slotID);
    const Token* t = slot ? s.tokenIn(slotID) : nullptr;
    rv = !slot        ? CKR_SLOT_ID_INVALID
         : !t         ? CKR_TOKEN_NOT_PRESENT
         : t->damaged ? CKR_DEVICE_ERROR
                      : fn(*slot, *t);
  });
  return rv;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  // Ids are gathered inside the read and handed to listOut only after it returns. With
  // tokenPresent false every slot is listed; otherwise only slots whose tokenSerial is non-empty.
  std::vector<CK_SLOT_ID> ids;
  g_store->read([&](const State& s) {
    for (const auto& slot : s.slots)
      if (!tokenPresent || !slot.tokenSerial.empty()) ids.push_back(slot.id);
  });
  return listOut(ids, pSlotList, pulCount);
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
    // CKF_TOKEN_PRESENT follows tokenSerial alone, so a slot whose token is damaged still shows as
    // present.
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
  return readToken(slotID, [&](const Slot& slot, const Token& t) {
    std::memset(pInfo, 0, sizeof *pInfo);
    padCopy(pInfo->label, sizeof pInfo->label, t.label);
    padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, t.manufacturer);
    padCopy(pInfo->model, sizeof pInfo->model, t.model);
    padCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, t.serial);
    // CKF_TOKEN_INITIALIZED is always set: any token found in a slot is reported as initialised.
    // Only the user PIN flag depends on a stored credential.
    CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
    if (!t.userPin.empty()) f |= CKF_USER_PIN_INITIALIZED;
    // Retry flags are graded. With maxUserRetry 10: 10 tries left sets nothing, 9 down to 2 set
    // COUNT_LOW, 1 sets FINAL_TRY and 0 sets LOCKED.
    if (t.userRetryLeft == 0) f |= CKF_USER_PIN_LOCKED;
    else if (t.userRetryLeft == 1) f |= CKF_USER_PIN_FINAL_TRY;
    else if (t.userRetryLeft < t.maxUserRetry) f |= CKF_USER_PIN_COUNT_LOW;
    // The SO counter is graded the same way against maxSoRetry.
    if (t.soRetryLeft == 0) f |= CKF_SO_PIN_LOCKED;
    else if (t.soRetryLeft == 1) f |= CKF_SO_PIN_FINAL_TRY;
    else if (t.soRetryLeft < t.maxSoRetry) f |= CKF_SO_PIN_COUNT_LOW;
    pInfo->flags = f;
    // Sessions are counted by insertion number, not by slot id. Sessions opened on an earlier
    // insertion in this slot are therefore left out.
    CK_ULONG sessions = 0, rw = 0;
    for (const auto& [h, sess] : g_sessions)
      if (sess.insertion == slot.insertion) {
        ++sessions;
        if (sess.flags & CKF_RW_SESSION) ++rw;
      }
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = sessions;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = rw;
    pInfo->ulMaxPinLen = t.maxPinLen;
    // Only one minimum can be reported, so the smaller of the two is given. For example, an SO
    // minimum of 6 and a user minimum of 4 report 4.
    pInfo->ulMinPinLen = std::min(t.minSoPinLen, t.minUserPinLen);
    // Memory is tracked as one pool and reported as public; the private figures are unavailable.
    pInfo->ulTotalPublicMemory = t.totalMemory;
    pInfo->ulFreePublicMemory = t.freeMemory();
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {t.hwMajor, t.hwMinor};
    pInfo->firmwareVersion = {t.fwMajor, t.fwMinor};
    // utcTime is filled with spaces rather than zeros, and no time is reported.
    std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    return CKR_OK;
  });
}

// Polls instead of waiting on a notification. Every 20 ms it asks pollSlotEvent for a changed
// slot, and wait_for releases g_mu while sleeping so other calls can proceed.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  std::unique_lock<std::mutex> lk(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pSlot || pReserved) return CKR_ARGUMENTS_BAD;
  // The epoch captured here detects a Finalize between polls, even one followed by a new
  // Initialize.
  uint64_t epoch = g_epoch;
  for (;;) {
    if (!g_init || g_epoch != epoch) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pollSlotEvent(*pSlot)) return CKR_OK;
    // With CKF_DONT_BLOCK only a single poll is made.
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
  std::vector<CK_MECHANISM_TYPE> mechs;
  CK_RV rv = readToken(slotID, [&](const Slot&, const Token& t) {
    // The mechanisms come from the token's profile. An unknown profile name yields an empty list
    // with CKR_OK, not an error.
    if (const Profile* p = findProfile(t.profile))
      for (const auto& m : profileMechanisms(*p)) mechs.push_back(m.type);
    return CKR_OK;
  });
  // A failed read returns before listOut, so *pulCount is left as the caller passed it.
  if (rv != CKR_OK) return rv;
  return listOut(mechs, pList, pulCount);
}

CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  // An unknown profile, or a type the profile lacks, gives CKR_MECHANISM_INVALID, and pInfo is
  // written only on a match. The loop does not stop at a match, so for a type listed twice the
  // last entry's values stand.
  return readToken(slotID, [&](const Slot&, const Token& t) {
    CK_RV rv = CKR_MECHANISM_INVALID;
    const Profile* p = findProfile(t.profile);
    if (!p) return rv;
    for (const auto& m : profileMechanisms(*p))
      if (m.type == type) {
        pInfo->ulMinKeySize = m.minKey;
        pInfo->ulMaxKeySize = m.maxKey;
        pInfo->flags = m.flags;
        rv = CKR_OK;
      }
    return rv;
  });
}

// Removes the objects a re-initialisation wipes: everything but the hardware features.
// Fingerprint sets go too: they wrap the storage key that the re-initialisation
// replaces.
void wipeObjects(Token& t) {
  // Erase returns the following iterator, so removed entries advance through erase and kept
  // hardware features through std::next. Incrementing after an erase would use an invalidated
  // iterator.
  for (auto it = t.objects.begin(); it != t.objects.end();)
    it = it->second.objectClass() == CKO_HW_FEATURE ? std::next(it) : t.objects.erase(it);
}

namespace {
// Matches sessions by slot id, not by insertion. formatToken calls dropStaleSessions before using
// it.
bool sessionsOn(CK_SLOT_ID slot) {
  for (const auto& [h, s] : g_sessions)
    if (s.slot == slot) return true;
  return false;
}
}  // namespace

// Runs inside a store write, where the lambda's bool tells write whether to save the state. A
// rejected SO PIN can still return true through dirty, so changes that verifyPin reports are saved
// even though the format is refused.
CK_RV formatToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLen, const FormatFn& fn) {
  CK_RV rv = CKR_OK;
  g_store->write([&](State& s) {
    dropStaleSessions(s);
    // Each comma expression sets rv and returns false, so these refusals save nothing.
    if (!s.findSlot(slotID)) return (rv = CKR_SLOT_ID_INVALID, false);
    Token* t = s.tokenIn(slotID);
    if (!t) return (rv = CKR_TOKEN_NOT_PRESENT, false);
    if (t->damaged) return (rv = CKR_DEVICE_ERROR, false);
    // Formatting is refused while this process has any session on the slot.
    if (sessionsOn(slotID)) return (rv = CKR_SESSION_EXISTS, false);
    bool dirty = false;
    rv = verifyPin(*t, true, soPin, soPinLen, dirty);
    if (rv != CKR_OK) return dirty;
    rv = fn(*t);
    // The state is saved when fn succeeded, or when verification changed something even though fn
    // failed.
    return rv == CKR_OK || dirty;
  });
  return rv;
}

CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!pLabel) return CKR_ARGUMENTS_BAD;
  return formatToken(slotID, pPin, ulPinLen, [&](Token& t) {
    wipeObjects(t);
    // The label is cut to 32, the size of the token label field.
    t.label = trimmed(pLabel, 32);
    // Nothing sealed is left: a new storage key under the same SO PIN.
    Bytes key = newStorageKey();
    // The SO PIN is rewrapped around the new key, so later SO logins recover that key. The local
    // copy is wiped once wrapped.
    t.soPin = makeCredential(pPin, ulPinLen, key);
    wipe(key);
    // The user credential is cleared, since any user credential wrapped the replaced key;
    // C_InitPIN must set it again. Its retry counter goes back to the maximum.
    t.userPin = Credential();
    t.userRetryLeft = t.maxUserRetry;
    t.appendJournal(kJournalFormatted);
    return CKR_OK;
  });
}

CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    // Only an SO login on this insertion may set the user PIN.
    if (loginOf(ctx.session->insertion) != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = checkPinLength(*ctx.token, false, ulPinLen); rv != CKR_OK) return rv;
    const Bytes* key = storageKeyOf(ctx.session->insertion);
    // The new credential wraps the storage key held for this insertion. When none is held, it gets
    // an empty key and only checks the PIN.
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
    // Picks whose PIN changes: the SO PIN while an SO login is active, otherwise the user PIN,
    // even with no login at all.
    bool so = loginOf(ctx.session->insertion) == CKU_SO;
    // The policy formatting set: whether the user may change the user PIN.
    if (!so && !(ctx.token->extFlags & CKF_VQ_USER_CHANGE_USER_PIN)) return CKR_ACTION_PROHIBITED;
    Bytes key;
    // Verifying the old PIN also yields its unwrapped storage key. The new credential wraps that
    // same key, so sealed objects stay readable.
    CK_RV rv = verifyPin(*ctx.token, so, pOld, ulOldLen, dirty, &key);
    if (rv != CKR_OK) return rv;
    // The new length is checked only after the old PIN passes, and the unwrapped key is wiped on
    // this path too.
    if ((rv = checkPinLength(*ctx.token, so, ulNewLen)) != CKR_OK) {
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
  // Cryptoki requires CKF_SERIAL_SESSION on every open; without it the parallel-session error is
  // returned.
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
    if (s.tokenIn(slotID)->damaged) {
      rv = CKR_DEVICE_ERROR;
      return;
    }
    // While the SO is logged in on this insertion, only read-write sessions may open, matching the
    // read-only check in C_Login.
    if (!(flags & CKF_RW_SESSION) && loginOf(slot->insertion) == CKU_SO) {
      rv = CKR_SESSION_READ_WRITE_SO_EXISTS;
      return;
    }
    Session sess;
    sess.slot = slotID;
    // The session is tied to the slot's current insertion number, the same key that g_login and
    // session objects use.
    sess.insertion = slot->insertion;
    sess.flags = flags & (CKF_RW_SESSION | CKF_SERIAL_SESSION);
    // Handles come from a process-wide counter, so a closed handle is not handed out again while
    // the counter runs.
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
    // Handles are collected before any is dropped, so g_sessions is not changed while it is being
    // iterated. Matching by slot id also takes sessions from earlier insertions in the slot.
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
    // ulDeviceError is always 0; the state comes from sessionState.
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    uint64_t ins = ctx.session->insertion;
    CK_USER_TYPE current = loginOf(ins);
    // CKU_CONTEXT_SPECIFIC rechecks the PIN of whoever is already logged in, and leaves the login
    // state as it is.
    if (userType == CKU_CONTEXT_SPECIFIC) {
      if (current == CK_UNAVAILABLE_INFORMATION) return CKR_USER_NOT_LOGGED_IN;
      return verifyPin(*ctx.token, current == CKU_SO, pPin, ulPinLen, dirty);
    }
    if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    // A login belongs to the insertion and is shared by all of this process's sessions on it.
    // Logging in again as the same type therefore reports ALREADY_LOGGED_IN.
    if (current == userType) return CKR_USER_ALREADY_LOGGED_IN;
    if (current != CK_UNAVAILABLE_INFORMATION) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // An SO login is refused while any read-only session exists on the insertion.
    if (userType == CKU_SO)
      for (const auto& [sh, s] : g_sessions)
        if (s.insertion == ins && !(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY_EXISTS;
    Bytes key;
    CK_RV rv = verifyPin(*ctx.token, userType == CKU_SO, pPin, ulPinLen, dirty, &key);
    if (rv != CKR_OK) return rv;
    // On success the login and the unwrapped storage key are recorded against the insertion. An
    // empty key, from a credential that wraps none, is not stored.
    g_login[ins] = userType;
    if (!key.empty()) g_storageKeys[ins] = std::move(key);
    // Logins are journaled only when the token's CKF_VQ_JOURNAL flag is set, and only then is the
    // state saved.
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
    // Logging out clears the login for the whole insertion, so every session on it is logged out
    // at once. The fingerprint login and the storage key go with it.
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
    // The object's attributes come only from the template, so CKA_CLASS must be present before any
    // class rule can be checked.
    if (!o.has(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
    CK_OBJECT_CLASS c = o.objectClass();
    // Only data, certificate and key classes can be created. CKO_HW_FEATURE, for example, yields
    // CKR_ATTRIBUTE_VALUE_INVALID.
    if (c != CKO_DATA && c != CKO_CERTIFICATE && !isKeyClass(c)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (isKeyClass(c) && !o.has(CKA_KEY_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
    if (c == CKO_CERTIFICATE && (!o.has(CKA_CERTIFICATE_TYPE) || !o.has(CKA_VALUE))) return CKR_TEMPLATE_INCOMPLETE;
    // CKA_VQ_JOURNAL_KEY set true is allowed only on key objects.
    if (o.flag(CKA_VQ_JOURNAL_KEY) && !isKeyClass(c)) return CKR_ATTRIBUTE_TYPE_INVALID;
    return storeNewObject(ctx, std::move(o), phObject, dirty);
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    bool tokenObj = false;
    Object* o = findObject(ctx, hObject, &tokenObj);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    CK_OBJECT_CLASS c = o->objectClass();
    // Callers cannot destroy hardware features or fingerprint sets.
    if (c == CKO_HW_FEATURE || c == CKO_VQ_FINGERPRINT_SET) return CKR_ACTION_PROHIBITED;
    // Destroying a token object needs a read-write session and marks the state for saving. A
    // session object is only erased from g_sessionObjects, with nothing saved.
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
    // A sealed, non-sensitive object is answered from a decrypted copy in plain, so the stored
    // object stays sealed. A sealed sensitive one is read as it is, since its secret attributes
    // are refused anyway.
    if (isSealed(*o) && !isSensitive(*o)) {
      if (CK_RV urv = usableCopy(ctx, *o, plain); urv != CKR_OK) return urv;
      o = &plain;
    }
    CK_RV rv = CKR_OK;
    // Every entry is handled, even after one fails, and rv keeps the last error met. For example,
    // an unknown type followed by a too-small buffer returns CKR_BUFFER_TOO_SMALL.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      // Hidden bookkeeping types, at or above kHiddenAttrBase, are answered as if absent.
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
    // CKA_MODIFIABLE counts as true when the object lacks it.
    if (!o->flag(CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
    // Every template attribute is checked before any is applied, so a refused one leaves the
    // object unchanged.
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
          // Any other type is refused: read-only if the object has it, otherwise invalid.
          return o->has(type) ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
      }
    }
    // Changes go to a copy first, and only growth is charged. A footprint rising from 300 to 340
    // needs 40 bytes of free memory; a shrinking one always fits.
    Object updated = *o;
    if ((rv = applyTemplate(updated, t)) != CKR_OK) return rv;
    if (tokenObj && updated.footprint() > o->footprint() &&
        updated.footprint() - o->footprint() > ctx.token->freeMemory())
      return CKR_DEVICE_MEMORY;
    *o = std::move(updated);
    // Only changes to token objects are saved; session objects live only in this process.
    dirty = tokenObj;
    return CKR_OK;
  });
}

// Every template attribute must be present with exactly equal bytes. An empty template matches
// every object.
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
    // A template naming an unknown type still starts a search instead of failing
    // C_FindObjectsInit.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) t.emplace_back(kHiddenAttrBase, Bytes());  // matches nothing
    else if (rv != CKR_OK) return rv;
    std::vector<CK_OBJECT_HANDLE> found;
    uint64_t ins = ctx.session->insertion;
    // Token objects come first in handle order, then this insertion's session objects. visible
    // decides, per insertion, which objects may be listed.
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

// The results were fixed by C_FindObjectsInit: going through them reads no state.
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxCount, CK_ULONG_PTR pulCount) {
  std::lock_guard<std::mutex> g(g_mu);
  return ownSession(h, [&](Session& s) -> CK_RV {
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
  return ownSession(h, [&](Session& s) -> CK_RV {
    if (!s.findActive) return CKR_OPERATION_NOT_INITIALIZED;
    // Ends the search and frees its results, so a new C_FindObjectsInit can start on this session.
    s.findActive = false;
    s.found.clear();
    return CKR_OK;
  });
}

}  // namespace vqp11::impl
