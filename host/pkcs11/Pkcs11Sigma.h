#pragma once
// The token maker's extension functions, reached through the extended function
// list that the linked module exports beside the standard one.

#include "Exceptions.h"
#include "vqpkcs11/vendor.h"

namespace velkor {
namespace pkcs11 {

class Pkcs11Sigma {
 public:
  // `library` is Pkcs11::library(); binds C_EX_GetFunctionListExtended there.
  explicit Pkcs11Sigma(void* library);

  // The caller sets info->ulSize to sizeof(CK_TOKEN_INFO_EXTENDED) first.
  void getTokenInfoExtended(CK_SLOT_ID slot, CK_TOKEN_INFO_EXTENDED* info) const;
  void slotManage(CK_SLOT_ID slot, CK_ULONG mode, void* data) const;

 private:
  CK_FUNCTION_LIST_EXTENDED* m_functions = nullptr;
};

}  // namespace pkcs11
}  // namespace velkor
