/*
 * Reaches the token maker's extension functions through the extended function list that dlsym
 * finds in the handle Pkcs11 opened. Each method forwards to one entry of that list and throws
 * through Pkcs11Exception::emit on any code but CKR_OK.
 */
#include "Pkcs11Sigma.h"

#include <dlfcn.h>

#include <cstddef>
#include <stdexcept>

namespace velkor {
namespace pkcs11 {

// The module fills these structures by position, so the build stops if the vendor header's byte
// layout differs from these offsets and this size.
static_assert(offsetof(CK_FUNCTION_LIST_EXTENDED, C_EX_GetTokenInfoExtended) == 24);
static_assert(offsetof(CK_FUNCTION_LIST_EXTENDED, C_EX_SlotManage) == 200);
static_assert(sizeof(CK_TOKEN_INFO_EXTENDED) == 256);

namespace {

inline void check(CK_RV rv) {
  if (rv != CKR_OK) Pkcs11Exception::emit(rv);
}

}  // namespace

Pkcs11Sigma::Pkcs11Sigma(void* library) {
  using GetList = CK_RV (*)(CK_FUNCTION_LIST_EXTENDED_PTR_PTR);
  // No dlclose on failure: the handle belongs to Pkcs11.
  auto getList = reinterpret_cast<GetList>(dlsym(library, "C_EX_GetFunctionListExtended"));
  if (!getList) throw std::runtime_error("C_EX_GetFunctionListExtended is not linked into the program");
  check(getList(&m_functions));
  if (!m_functions) throw std::runtime_error("C_EX_GetFunctionListExtended returned no function list");
}

void Pkcs11Sigma::getTokenInfoExtended(CK_SLOT_ID slot, CK_TOKEN_INFO_EXTENDED* info) const {
  check(m_functions->C_EX_GetTokenInfoExtended(slot, info));
}

void Pkcs11Sigma::slotManage(CK_SLOT_ID slot, CK_ULONG mode, void* data) const {
  check(m_functions->C_EX_SlotManage(slot, mode, data));
}

}  // namespace pkcs11
}  // namespace velkor
