// Implementations behind the exported entry points (entry.cpp); each takes g_mu.
#pragma once

#include <functional>

#include "model.h"

namespace vqp11::impl {

// module.cpp
CK_RV CloseAllSessions(CK_SLOT_ID slotID);
// These take the arguments of the standard PKCS#11 functions of the same names, declared here
// without the C_ prefix.
CK_RV CloseSession(CK_SESSION_HANDLE h);
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject);
CK_RV Finalize(CK_VOID_PTR pReserved);
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxCount, CK_ULONG_PTR pulCount);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE h);
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV GetInfo(CK_INFO_PTR pInfo);
CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount);
CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR pInfo);
CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
CK_RV Initialize(CK_VOID_PTR pInitArgs);
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV Logout(CK_SESSION_HANDLE h);
CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession);
CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pOld, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNew, CK_ULONG ulNewLen);
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
// Runs `fn` on the token in a slot of the current state: CKR_SLOT_ID_INVALID or
// CKR_TOKEN_NOT_PRESENT where there is none. The caller holds g_mu and has checked g_init.
using TokenFn = std::function<CK_RV(const Slot&, const Token&)>;
// fn receives const references, so read-only extensions such as ExGetTokenInfoExtended,
// ExGetJournal and ExSlotManage cannot change the token through it.
CK_RV readToken(CK_SLOT_ID slotID, const TokenFn& fn);
// Re-initialisation of a token without sessions, once the SO PIN checks out: `fn` does the
// rest and its result is returned. The caller holds g_mu and has checked g_init.
using FormatFn = std::function<CK_RV(Token&)>;
// ExInitToken's lambda checks the lengths and the label before it changes anything, so a refusal
// from fn leaves the token as it was.
CK_RV formatToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLen, const FormatFn& fn);
// ExInitToken calls this inside its formatToken lambda, before it sets the new credentials and
// storage key.
void wipeObjects(Token& t);

// operations.cpp
CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
CK_RV DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hBase, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen);
CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen);
CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m);
CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pPubT, CK_ULONG ulPubN, CK_ATTRIBUTE_PTR pPrivT, CK_ULONG ulPrivN, CK_OBJECT_HANDLE_PTR phPub, CK_OBJECT_HANDLE_PTR phPriv);
CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulLen);
CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG);
CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen);
CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen);
CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG ulSigLen);
CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSig, CK_ULONG ulSigLen);
CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key);
CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV cryptFinalLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
CK_RV cryptOnceLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
CK_RV cryptUpdateLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_ULONG_PTR outLen);
CK_RV sessionOnly(CK_SESSION_HANDLE h, CK_RV answer);

// extensions.cpp
CK_RV ExFingerprintLogin(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE factor, CK_BYTE_PTR pData, CK_ULONG ulLen);
// Login and logout are both keyed on the session's insertion number. Login records the fingerprint
// set it used, and logout succeeds only for that same object handle.
CK_RV ExFingerprintLogout(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE factor);
// Only pulLen must be given. Journal records are 16 bytes each: sequence number, event and time,
// all little-endian.
CK_RV ExGetJournal(CK_SLOT_ID slotID, CK_BYTE_PTR pBuf, CK_ULONG_PTR pulLen);
// info->ulSize must cover at least two CK_ULONG words. At most that many bytes are written, and
// the size word itself is left as given.
CK_RV ExGetTokenInfoExtended(CK_SLOT_ID slotID, CK_TOKEN_INFO_EXTENDED* info);
// Formats the token through formatToken, using the policy words, new PINs and label from
// CK_VQ_INIT_TOKEN_PARAMS; pSoPin is the current SO PIN that formatToken checks.
CK_RV ExInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pSoPin, CK_ULONG ulSoPinLen, CK_VQ_INIT_TOKEN_PARAMS* p);
// For VQ_SLOT_MANAGE_QUERY, p is read as a CK_VQ_SLOT_MANAGE_LIST; for VQ_SLOT_MANAGE_APPLY, it is
// read as a bare array of CK_ULONG words.
CK_RV ExSlotManage(CK_SLOT_ID slotID, CK_ULONG mode, CK_VOID_PTR p);
// Needs an SO login on the session; it resets the user retry counter and leaves the PIN itself
// unchanged.
CK_RV ExUnblockUserPIN(CK_SESSION_HANDLE h);

}  // namespace vqp11::impl
