// The token maker's extension functions of the software token: formatting, extended
// token information, PIN unblocking, the journal, slot management and fingerprint login.
#include <algorithm>
#include <cstring>

#include "profiles.h"
#include "impl.h"
#include "session.h"

namespace vqp11::impl {

using namespace detail;

// --- The maker's extensions ---

CK_RV ExInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pSoPin, CK_ULONG ulSoPinLen, CK_VQ_INIT_TOKEN_PARAMS* p) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The structure carries its own size; a size smaller than this build's layout is refused before
  // any field is read.
  if (!p || p->ulSize < sizeof(CK_VQ_INIT_TOKEN_PARAMS)) return CKR_ARGUMENTS_BAD;
  // A null pointer is accepted only with a zero length. A null PIN still fails the minimum-length
  // check below.
  if ((!p->pSoPin && p->ulSoPinLen) || (!p->pUserPin && p->ulUserPinLen) || (!p->pLabel && p->ulLabelLen))
    return CKR_ARGUMENTS_BAD;
  // Policy words: who may change the user PIN (1 SO, 2 user, 3 both), minimum SO and
  // user PIN lengths, SO and user attempts.
  CK_ULONG who = p->ulPolicy[0], minSo = p->ulPolicy[1], minUser = p->ulPolicy[2];
  CK_ULONG soTries = p->ulPolicy[3], userTries = p->ulPolicy[4];
  // A policy word outside 1 to 3, a zero minimum or a retry count outside 1 to kTokenMaxRetry is
  // refused. Example: ulPolicy {3, 6, 6, 10, 10} lets both SO and user change the user PIN.
  if (who < 1 || who > 3 || minSo < 1 || minUser < 1 || soTries < 1 || soTries > kTokenMaxRetry ||
      userTries < 1 || userTries > kTokenMaxRetry)
    return CKR_ARGUMENTS_BAD;
  // The token's own minimum stays the floor.
  minSo = std::max(minSo, kTokenMinPinLen);
  // A requested minimum below kTokenMinPinLen is raised to it; a larger minimum is kept.
  minUser = std::max(minUser, kTokenMinPinLen);
  // formatToken first checks the current SO PIN, given in pSoPin and ulSoPinLen, and that no
  // sessions are open; the PINs inside p are the new ones the token receives.
  return formatToken(slotID, pSoPin, ulSoPinLen, [&](Token& t) {
    // These checks need the token's maxPinLen, so they run here, before anything is changed: a
    // refusal leaves the token with its old PINs, objects and journal.
    if (minSo > t.maxPinLen || minUser > t.maxPinLen || p->ulSoPinLen < minSo ||
        p->ulSoPinLen > t.maxPinLen || p->ulUserPinLen < minUser || p->ulUserPinLen > t.maxPinLen)
      return CKR_PIN_LEN_RANGE;
    // Checked before wipeObjects, so a bad label does not erase the token's objects.
    if (p->ulLabelLen > 32) return CKR_ARGUMENTS_BAD;
    wipeObjects(t);
    t.label = trimmed(p->pLabel, p->ulLabelLen);
    // One fresh storage key is wrapped under both new PINs, so either PIN later recovers the same
    // key. The local copy is wiped once both credentials hold it.
    Bytes key = newStorageKey();
    t.soPin = makeCredential(p->pSoPin, p->ulSoPinLen, key);
    t.userPin = makeCredential(p->pUserPin, p->ulUserPinLen, key);
    wipe(key);
    t.minSoPinLen = minSo;
    t.minUserPinLen = minUser;
    t.maxSoRetry = t.soRetryLeft = soTries;
    t.maxUserRetry = t.userRetryLeft = userTries;
    // Both *_NOT_DEFAULT flags are cleared, and the two change-user-PIN flags are rebuilt from the
    // policy bits: 1 sets only the admin flag, 2 only the user flag, 3 both.
    t.extFlags &= ~(CKF_VQ_USER_PIN_NOT_DEFAULT | CKF_VQ_ADMIN_PIN_NOT_DEFAULT | CKF_VQ_ADMIN_CHANGE_USER_PIN |
                     CKF_VQ_USER_CHANGE_USER_PIN);
    if (who & 1) t.extFlags |= CKF_VQ_ADMIN_CHANGE_USER_PIN;
    if (who & 2) t.extFlags |= CKF_VQ_USER_CHANGE_USER_PIN;
    // The journal restarts with the format event as its only record, or stays empty when the token
    // lacks CKF_VQ_JOURNAL. journalSeq is not reset, so sequence numbers keep counting.
    t.journal.clear();
    t.appendJournal(kJournalFormatted);
    return CKR_OK;
  });
}

CK_RV ExGetTokenInfoExtended(CK_SLOT_ID slotID, CK_TOKEN_INFO_EXTENDED* info) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The first word is treated as the size word, so at least one field after it must fit.
  if (!info || info->ulSize < 2 * sizeof(CK_ULONG)) return CKR_ARGUMENTS_BAD;
  return readToken(slotID, [&](const Slot&, const Token& t) {
    // The full structure is built and zeroed locally, and then only the prefix that the caller's
    // structure has room for is copied out.
    CK_TOKEN_INFO_EXTENDED x;
    std::memset(&x, 0, sizeof x);
    x.ulSize = sizeof x;
    x.ulTokenType = t.typeCode;
    x.ulLevel = t.level;
    x.flags = t.extFlags;
    x.ulMaxSoPinLen = x.ulMaxUserPinLen = t.maxPinLen;
    x.ulMinSoPinLen = t.minSoPinLen;
    x.ulMinUserPinLen = t.minUserPinLen;
    x.ulMaxSoRetry = t.maxSoRetry;
    x.ulSoRetryLeft = t.soRetryLeft;
    x.ulMaxUserRetry = t.maxUserRetry;
    x.ulUserRetryLeft = t.userRetryLeft;
    x.ulTotalMemory = t.totalMemory;
    x.ulFreeMemory = t.freeMemory();
    x.ulModelCode = t.modelCode;
    // Filled up to the caller's size word; the size word itself is left as given.
    size_t n = std::min<size_t>(info->ulSize, sizeof x);
    // Example: with an 8-byte CK_ULONG and ulSize 16, n is 16 and only the 8 bytes after the size
    // word are written.
    std::memcpy(reinterpret_cast<uint8_t*>(info) + sizeof(CK_ULONG), reinterpret_cast<uint8_t*>(&x) + sizeof(CK_ULONG),
                n - sizeof(CK_ULONG));
    return CKR_OK;
  });
}

CK_RV ExUnblockUserPIN(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    // Only an SO login on the session's insertion may unblock the user PIN, and that PIN must
    // already be set.
    if (loginOf(ctx.session->insertion) != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    if (ctx.token->userPin.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
    ctx.token->userRetryLeft = ctx.token->maxUserRetry;
    // Setting dirty tells withSession that the token was changed.
    dirty = true;
    return CKR_OK;
  });
}

CK_RV ExGetJournal(CK_SLOT_ID slotID, CK_BYTE_PTR pBuf, CK_ULONG_PTR pulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // pBuf is passed on to listOut without a check; only pulLen must be present.
  if (!pulLen) return CKR_ARGUMENTS_BAD;
  // A token without the journal feature keeps none: its journal is empty.
  return readToken(slotID, [&](const Slot&, const Token& t) { return listOut(t.journal, pBuf, pulLen); });
}

CK_RV ExSlotManage(CK_SLOT_ID slotID, CK_ULONG mode, CK_VOID_PTR p) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_init) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!p) return CKR_ARGUMENTS_BAD;
  return readToken(slotID, [&](const Slot& slot, const Token& t) {
    // An unknown profile gives zero words: QUERY then returns an empty list, and APPLY accepts any
    // p.
    const Profile* prof = findProfile(t.profile);
    // The words: the slot id and the insertion number, repeated as far as asked.
    std::vector<CK_ULONG> words(prof ? prof->prepareWords : 0);
    // Example: with prepareWords 3, slot id 2 and insertion 7, the words are {2, 7, 2}.
    for (size_t i = 0; i < words.size(); ++i) words[i] = i % 2 == 0 ? slot.id : slot.insertion;
    if (mode == VQ_SLOT_MANAGE_QUERY) {
      auto* list = static_cast<CK_VQ_SLOT_MANAGE_LIST*>(p);
      return listOut(words, list->pWords, &list->ulCount);
    }
    if (mode == VQ_SLOT_MANAGE_APPLY) {
      const CK_ULONG* given = static_cast<const CK_ULONG*>(p);
      // Succeeds only if the caller's words equal those QUERY gives now. Inserting the token again
      // takes a new insertion number, so words obtained before that no longer match.
      return std::equal(words.begin(), words.end(), given) ? CKR_OK : CKR_ARGUMENTS_BAD;
    }
    return CKR_ARGUMENTS_BAD;
  });
}

// Returns the object only when it is a fingerprint set; an unknown handle or an object of any
// other class gives null.
Object* fingerprintSet(Ctx& ctx, CK_OBJECT_HANDLE h) {
  Object* o = findObject(ctx, h);
  return o && o->objectClass() == CKO_VQ_FINGERPRINT_SET ? o : nullptr;
}

CK_RV ExFingerprintLogin(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE factor, CK_BYTE_PTR pData, CK_ULONG ulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (!pData && ulLen) return CKR_ARGUMENTS_BAD;
    // The length is checked against the token's rules before any attempt counter is read or spent.
    if (CK_RV rv = checkSecretLength(*ctx.token, ulLen); rv != CKR_OK) return rv;
    Object* set = fingerprintSet(ctx, factor);
    if (!set) return CKR_OBJECT_HANDLE_INVALID;
    uint64_t ins = ctx.session->insertion;
    // Any existing login on this insertion blocks a second one here.
    if (loginOf(ins) != CK_UNAVAILABLE_INFORMATION) return CKR_USER_ALREADY_LOGGED_IN;
    // A missing attempts attribute reads as 0, so such a set is treated as locked.
    CK_ULONG left = set->ulong(CKA_VQ_FINGERPRINT_ATTEMPTS, 0);
    if (left == 0) return CKR_PIN_LOCKED;
    const Bytes* cb = set->get(kHiddenFingerprintCredential);
    // A missing or malformed stored credential decodes to an empty one, which openCredential
    // rejects because its digest is empty; such a try still costs an attempt.
    Credential stored = cb ? decodeCredential(*cb) : Credential();
    Bytes key;
    if (!openCredential(stored, pData, ulLen, &key)) {
      // Example: left 3 becomes 2. Once it reaches 0, every later try returns CKR_PIN_LOCKED
      // before the data is checked.
      set->setUlong(CKA_VQ_FINGERPRINT_ATTEMPTS, left - 1);
      dirty = true;
      return CKR_PIN_INCORRECT;
    }
    // A match restores the counter to its maximum. Without a maximum attribute the current value
    // is kept, and the token is marked changed only if a value actually moves.
    CK_ULONG max = set->ulong(CKA_VQ_FINGERPRINT_MAX_ATTEMPTS, left);
    if (left != max) {
      set->setUlong(CKA_VQ_FINGERPRINT_ATTEMPTS, max);
      dirty = true;
    }
    // The login is recorded for the insertion, not the session. g_bioLogin keeps the set that was
    // used, for ExFingerprintLogout; an empty key from a credential without a wrapped key stores
    // nothing.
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
    // Only the fingerprint set that logged this insertion in may log it out; a PIN login has no
    // g_bioLogin entry and is refused here.
    if (it == g_bioLogin.end() || it->second != factor) return CKR_USER_NOT_LOGGED_IN;
    // The fingerprint record, the login and the storage key are dropped together, so none of them
    // outlives the others.
    g_bioLogin.erase(it);
    g_login.erase(ins);
    forgetStorageKey(ins);
    return CKR_OK;
  });
}

}  // namespace vqp11::impl
