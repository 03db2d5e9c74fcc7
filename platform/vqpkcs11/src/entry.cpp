// Exported entry points of the software token: C_GetFunctionList with the full
// standard list, C_EX_GetFunctionListExtended with the maker's list. Each entry runs a
// pending test injection or its implementation, turns exceptions into return values
// and records the call in the test trace.
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "impl.h"
#include "testhooks.h"

// Gives each entry point C linkage and default visibility, so the loader can find it by its plain
// C name whatever default visibility the rest of the library is built with.
#define VQP11_EXPORT extern "C" __attribute__((visibility("default")))

namespace vqp11::impl {

// `failure` answers a state directory that cannot be used: the device error where the
// function may return it, otherwise CKR_FUNCTION_FAILED.
template <class F>
CK_RV run(const char* name, CK_RV failure, F&& f) {
  // A pending injection for this name supplies the return code instead of the implementation, and
  // then the implementation never runs. An injected result therefore replaces the call entirely,
  // with none of its side effects.
  CK_RV rv;
  if (!testhooks::take(name, rv)) {
    try {
      // The lambda holds the whole implementation. Only the exceptions caught below are turned
      // into return codes, so no C++ exception of those kinds crosses the C boundary.
      rv = f();
    } catch (const std::bad_alloc&) {
      // Must come before the std::exception handler. bad_alloc derives from std::exception, so
      // with the order reversed an allocation failure would come back as the generic failure code
      // instead of CKR_HOST_MEMORY.
      rv = CKR_HOST_MEMORY;
    } catch (const std::exception&) {
      // Every other standard exception, such as an unusable state directory, becomes the
      // per-function failure code chosen by the caller of run.
      rv = failure;
    }
  }
  // Runs for both injected and real results, so the trace records exactly the code the application
  // receives, in call order.
  testhooks::record(name, rv);
  // The value returned is the one just recorded.
  return rv;
}

// Overload for entries that take a slot or session. They default to CKR_DEVICE_ERROR; the five
// entries that pass CKR_FUNCTION_FAILED explicitly are C_Initialize, C_Finalize, C_GetInfo,
// C_GetSlotList and C_WaitForSlotEvent.
template <class F>
CK_RV run(const char* name, F&& f) {
  // Forwards the callable unchanged, keeping its value category, to the three-argument form.
  return run(name, CKR_DEVICE_ERROR, std::forward<F>(f));
}

}  // namespace vqp11::impl

using vqp11::impl::run;

// Each exported function only binds its arguments by reference into a lambda and hands it to run.
// The name string given to run is the key for both injection and trace, so it must match the
// exported name exactly.
VQP11_EXPORT CK_RV C_Initialize(CK_VOID_PTR a) {
  return run("C_Initialize", CKR_FUNCTION_FAILED, [&] { return vqp11::impl::Initialize(a); });
}

// Uses CKR_FUNCTION_FAILED like C_Initialize, because it has no slot or session argument.
VQP11_EXPORT CK_RV C_Finalize(CK_VOID_PTR a) {
  return run("C_Finalize", CKR_FUNCTION_FAILED, [&] { return vqp11::impl::Finalize(a); });
}

VQP11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR a) {
  return run("C_GetInfo", CKR_FUNCTION_FAILED, [&] { return vqp11::impl::GetInfo(a); });
}

// Still a function without a slot argument, even though it reports slots, so it takes the explicit
// CKR_FUNCTION_FAILED code.
VQP11_EXPORT CK_RV C_GetSlotList(CK_BBOOL a, CK_SLOT_ID_PTR b, CK_ULONG_PTR c) {
  return run("C_GetSlotList", CKR_FUNCTION_FAILED, [&] { return vqp11::impl::GetSlotList(a, b, c); });
}

VQP11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID a, CK_SLOT_INFO_PTR b) {
  // From here on, two-argument run calls answer a thrown exception with CKR_DEVICE_ERROR.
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

// Unsupported operations pass only the session handle to sessionOnly, together with the code to
// answer. The buffer and length parameters are unnamed and never read.
VQP11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_GetOperationState", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

// Same pattern as C_GetOperationState: the state buffer, its length and both key handles are
// ignored.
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

// Copying objects is not offered. The source handle, template and output handle are unnamed, so
// nothing is written to the caller's handle.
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
  // Sets up the operation that the following C_Encrypt, C_EncryptUpdate or C_EncryptFinal calls on
  // the same session work on.
  return run("C_EncryptInit", [&] { return vqp11::impl::EncryptInit(a, b, c); });
}

VQP11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  // Encryption and decryption share one set of helpers; the boolean chooses the direction, true
  // for encrypt and false for decrypt.
  return run("C_Encrypt", [&] { return vqp11::impl::cryptOnceLocked(a, true, b, c, d, e); });
}

// The output buffer parameter is unnamed and not forwarded. The update helper receives only the
// input and the length pointer, so it can report a length through it but never writes into the
// caller's output buffer.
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

// As with C_EncryptUpdate, no plaintext buffer reaches the helper; only the length pointer is
// passed on.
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

// Digesting a key object is not offered, and the key handle is ignored.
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

// Sign-with-recovery and, below, verify-with-recovery answer CKR_FUNCTION_NOT_SUPPORTED after the
// session check in sessionOnly.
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

// Here the buffer and length carry the signature to check, not an output, so the length is passed
// by value.
VQP11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return run("C_VerifyFinal", [&] { return vqp11::impl::VerifyFinal(a, b, c); });
}

VQP11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return run("C_VerifyRecoverInit", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE a, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return run("C_VerifyRecover", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

// None of the four dual-function update calls is offered. They all answer through sessionOnly,
// with their buffers unused.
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

// Only key-pair generation has an implementation; single-key generation answers
// CKR_FUNCTION_NOT_SUPPORTED.
VQP11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return run("C_GenerateKey", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_SUPPORTED); });
}

VQP11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d, CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g, CK_OBJECT_HANDLE_PTR h) {
  return run("C_GenerateKeyPair", [&] { return vqp11::impl::GenerateKeyPair(a, b, c, d, e, f, g, h); });
}

// Wrapping and unwrapping are not offered, while C_DeriveKey below forwards every argument to its
// implementation.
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

// Uses CKR_FUNCTION_NOT_PARALLEL, the standard's code for these legacy parallel-session calls,
// rather than CKR_FUNCTION_NOT_SUPPORTED. C_CancelFunction below does the same.
VQP11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE a) {
  return run("C_GetFunctionStatus", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_PARALLEL); });
}

VQP11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE a) {
  return run("C_CancelFunction", [&] { return vqp11::impl::sessionOnly(a, CKR_FUNCTION_NOT_PARALLEL); });
}

// Without a slot or session argument, it takes CKR_FUNCTION_FAILED explicitly, like C_Initialize.
VQP11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS a, CK_SLOT_ID_PTR b, CK_VOID_PTR c) {
  return run("C_WaitForSlotEvent", CKR_FUNCTION_FAILED,
             [&] { return vqp11::impl::WaitForSlotEvent(a, b, c); });
}

// The extension functions are static, so they have no exported symbol and can be reached only
// through the pointers in the extended list.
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

// Fills the reserved slots of the extended list so that calling one gives
// CKR_FUNCTION_NOT_SUPPORTED. It is not wrapped in run, so these calls are neither injectable nor
// traced.
static CK_RV exNotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

// Not wrapped in run: this entry has no injection point, no trace record and no exception
// handling.
VQP11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // Initialized by position, so the entries must follow the member order of CK_FUNCTION_LIST. Many
  // entries share a signature, so a swapped pair would still compile and silently send calls to
  // the wrong function. The version braces give major 2, minor 40.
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

  // Checked before any write. The static list lives as long as the library, so every call hands
  // out the same stable address.
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &list;
  // Returns CKR_OK with no Initialize needed first, since the list does not depend on token state.
  return CKR_OK;
}

VQP11_EXPORT CK_RV C_EX_GetFunctionListExtended(CK_FUNCTION_LIST_EXTENDED_PTR_PTR ppFunctionList) {
  // The lambda-initialized static is built exactly once, even with concurrent first calls, as
  // local static initialization is guaranteed in C++11 and later.
  static CK_FUNCTION_LIST_EXTENDED list = [] {
    CK_FUNCTION_LIST_EXTENDED l;
    // Zeroing first means any member not assigned below stays a null pointer.
    std::memset(&l, 0, sizeof l);
    // The maker's list carries its own version, 1.0, separate from the 2.40 of the standard list.
    l.version = {1, 0};
    l.C_EX_Reserved1 = exNotSupported;
    // Each reserved member is an array, and every element of it is pointed at exNotSupported.
    for (auto& e : l.C_EX_Reserved5) e = exNotSupported;
    for (auto& e : l.C_EX_Reserved23) e = exNotSupported;
    for (auto& e : l.C_EX_Reserved26) e = exNotSupported;
    // Seven extension functions are wired in, each going through run like the standard entries.
    l.C_EX_InitToken = C_EX_InitToken;
    l.C_EX_GetTokenInfoExtended = C_EX_GetTokenInfoExtended;
    l.C_EX_UnblockUserPIN = C_EX_UnblockUserPIN;
    l.C_EX_GetJournal = C_EX_GetJournal;
    l.C_EX_SlotManage = C_EX_SlotManage;
    l.C_EX_FingerprintLogin = C_EX_FingerprintLogin;
    l.C_EX_FingerprintLogout = C_EX_FingerprintLogout;
    // The filled local is returned by value into the static, so the lambda runs only on the first
    // call.
    return l;
  }();
  // Same null check and static-address handout as C_GetFunctionList.
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &list;
  // CKR_OK means *ppFunctionList now points at the one shared extended list.
  return CKR_OK;
}
