#pragma once
// One object on a token, and the searches and object creations the token layer shares.
// The free functions return the last PKCS#11 result; the members throw.

#include <string>
#include <string_view>
#include <vector>

#include "Util.h"
#include "vqengine/vqengine.h"
#include "vqpkcs11/vendor.h"

extern const CK_BBOOL ckTrue;
extern const CK_BBOOL ckFalse;
extern const std::string_view kApplication;
extern const CK_OBJECT_CLASS kDataObj;
extern const CK_OBJECT_CLASS kCertObj;
extern const CK_CERTIFICATE_TYPE kX509Cert;
extern const CK_OBJECT_CLASS kPubKeyObj;
extern const CK_OBJECT_CLASS kPriKeyObj;

// Cryptoki templates take non-const value pointers even where they only read them.
template <class T>
CK_ATTRIBUTE ckAttribute(CK_ATTRIBUTE_TYPE type, const T& value) {
  return {type, const_cast<T*>(&value), sizeof value};
}
inline CK_ATTRIBUTE ckBytes(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t size) {
  return {type, const_cast<void*>(data), static_cast<CK_ULONG>(size)};
}

class Pkcs11Obj {
 public:
  Pkcs11Obj(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object)
      : m_functions(functions), m_session(session), m_object(object) {}

  std::vector<unsigned char> getId() const;
  std::string getLabel() const;
  void setLabel(Span<char const> label);
  // Borrows the session without closing it on free; the caller frees the result.
  vq_eng_p11_session getWrappedP11Session() const;

  CK_FUNCTION_LIST* m_functions;
  unsigned long m_session;
  unsigned long m_object;
};

// An attribute of unknown length: its length first, then its value; failures throw.
std::vector<unsigned char> readAttributeValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                              CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

CK_RV checkSession(CK_FUNCTION_LIST* functions, CK_FUNCTION_LIST_EXTENDED* extensions, unsigned long session,
                   unsigned long slot);
CK_RV findObjects(CK_FUNCTION_LIST* functions, unsigned long session, Span<CK_ATTRIBUTE const> attributes,
                  std::vector<unsigned long>& handles);
CK_RV findDataObjects(CK_FUNCTION_LIST* functions, unsigned long session,
                      std::vector<unsigned long>& handles);
CK_RV findKeyObjects(CK_FUNCTION_LIST* functions, unsigned long session, bool privateKeys,
                     std::vector<unsigned long>& handles);
CK_RV findCertificateObjects(CK_FUNCTION_LIST* functions, unsigned long session,
                             std::vector<unsigned long>& handles);
CK_RV createDataObject(CK_FUNCTION_LIST* functions, unsigned long session, std::string_view label,
                       Span<unsigned char const> value, bool isPrivate);
CK_RV createCertificateObject(CK_FUNCTION_LIST* functions, unsigned long session, std::string_view label,
                              Span<unsigned char const> id, unsigned long category,
                              Span<unsigned char const> value, Span<unsigned char const> subject);
