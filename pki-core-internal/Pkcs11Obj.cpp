/*
 * Implements the object accessors and the shared search and creation helpers over a Cryptoki
 * function list and an open session. Attribute reads go through readAttribute, which asks for the
 * length and then the value, and every search goes through findObjects, which reads handles in
 * batches and closes the search even on failure. Data objects are created and found with
 * kApplication as CKA_APPLICATION, so the data search sees only objects carrying that tag. The
 * free functions hand the PKCS#11 result back to the caller, while the Pkcs11Obj members throw
 * through checkPkcs11Rv.
 */
#include "Pkcs11Obj.h"

#include "Exception.h"

const CK_BBOOL ckTrue = CK_TRUE;
const CK_BBOOL ckFalse = CK_FALSE;
const std::string_view kApplication = "Velkor Plugin";
const CK_OBJECT_CLASS kDataObj = CKO_DATA;
const CK_OBJECT_CLASS kCertObj = CKO_CERTIFICATE;
const CK_CERTIFICATE_TYPE kX509Cert = CKC_X_509;
const CK_OBJECT_CLASS kPubKeyObj = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kPriKeyObj = CKO_PRIVATE_KEY;

namespace {

// Container may be a byte vector or a string; both are built as `n` zeros and expose a writable
// data() buffer.
template <class Container>
Container readAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type) {
  // With a null pValue the first call only fills ulValueLen with the attribute's length.
  CK_ATTRIBUTE query = {type, nullptr, 0};
  checkPkcs11Rv(functions->C_GetAttributeValue(session, object, &query, 1));
  Container value(query.ulValueLen, 0);
  query.pValue = value.data();
  checkPkcs11Rv(functions->C_GetAttributeValue(session, object, &query, 1));
  // The second call writes the length it actually returned, which can be shorter than the first
  // answer, so the buffer is cut to it.
  value.resize(query.ulValueLen);
  return value;
}

}  // namespace

std::vector<unsigned char> readAttributeValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                              CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  return readAttribute<std::vector<unsigned char>>(functions, session, object, type);
}

std::vector<unsigned char> Pkcs11Obj::getId() const {
  return readAttributeValue(m_functions, m_session, m_object, CKA_ID);
}

std::string Pkcs11Obj::getLabel() const {
  return readAttribute<std::string>(m_functions, m_session, m_object, CKA_LABEL);
}

void Pkcs11Obj::setLabel(Span<char const> label) {
  CK_ATTRIBUTE value = ckBytes(CKA_LABEL, label.data(), label.size());
  checkPkcs11Rv(m_functions->C_SetAttributeValue(m_session, m_object, &value, 1));
}

vq_eng_p11_session Pkcs11Obj::getWrappedP11Session() const {
  return vq_eng_p11_session_wrap(m_functions, m_session, 0, nullptr);
}

// Returns CKR_OK only for a session already in the read-write user state. Otherwise it logs out
// and reads the extended token info, and it reports CKR_PIN_LOCKED when no user retries are left.
// When retries remain it reports the logout's own result instead, for example
// CKR_USER_NOT_LOGGED_IN for a session that was never logged in.
CK_RV checkSession(CK_FUNCTION_LIST* functions, CK_FUNCTION_LIST_EXTENDED* extensions, unsigned long session,
                   unsigned long slot) {
  CK_SESSION_INFO info{};
  CK_RV rv = functions->C_GetSessionInfo(session, &info);
  if (rv != CKR_OK) return rv;
  if (info.state == CKS_RW_USER_FUNCTIONS) return CKR_OK;
  const CK_RV logoutRv = functions->C_Logout(session);
  CK_TOKEN_INFO_EXTENDED extended{};
  extended.ulSize = sizeof extended;
  rv = extensions->C_EX_GetTokenInfoExtended(slot, &extended);
  if (rv != CKR_OK) return rv;
  return extended.ulUserRetryLeft == 0 ? CKR_PIN_LOCKED : logoutRv;
}

// An init failure returns before `handles` is cleared, so the vector keeps its old contents. Later
// results replace whatever it held.
CK_RV findObjects(CK_FUNCTION_LIST* functions, unsigned long session, Span<CK_ATTRIBUTE const> attributes,
                  std::vector<unsigned long>& handles) {
  CK_RV rv = functions->C_FindObjectsInit(session, const_cast<CK_ATTRIBUTE*>(attributes.data()),
                                          static_cast<CK_ULONG>(attributes.size()));
  if (rv != CKR_OK) return rv;
  constexpr std::size_t kBatch = 4;
  handles.clear();
  handles.reserve(kBatch);
  CK_ULONG found = 0;
  // Reading continues while a batch comes back full. For 9 matches the batches hold 4, 4 and 1
  // handles. For 8 matches a third call returns 0 and ends the loop.
  do {
    const std::size_t start = handles.size();
    handles.resize(start + kBatch);
    found = 0;
    rv = functions->C_FindObjects(session, handles.data() + start, kBatch, &found);
    // The vector is cut back to the handles actually written, so a failed batch adds nothing and
    // earlier batches stay.
    handles.resize(start + (rv == CKR_OK ? found : 0));
    if (rv != CKR_OK) {
      // An unfinished search would make every later search of the session fail.
      functions->C_FindObjectsFinal(session);
      return rv;
    }
  } while (found == kBatch);
  return functions->C_FindObjectsFinal(session);
}

// Matches only token data objects whose CKA_APPLICATION equals kApplication's characters, without
// a terminating zero.
CK_RV findDataObjects(CK_FUNCTION_LIST* functions, unsigned long session,
                      std::vector<unsigned long>& handles) {
  const CK_ATTRIBUTE attributes[] = {
      ckAttribute(CKA_CLASS, kDataObj),
      ckAttribute(CKA_TOKEN, ckTrue),
      ckBytes(CKA_APPLICATION, kApplication.data(), kApplication.size()),
  };
  return findObjects(functions, session, {attributes, std::size(attributes)}, handles);
}

CK_RV findKeyObjects(CK_FUNCTION_LIST* functions, unsigned long session, bool privateKeys,
                     std::vector<unsigned long>& handles) {
  // Only the class is matched, so keys of every algorithm are found, whether session or token
  // objects.
  const CK_ATTRIBUTE attributes[] = {ckAttribute(CKA_CLASS, privateKeys ? kPriKeyObj : kPubKeyObj)};
  return findObjects(functions, session, {attributes, std::size(attributes)}, handles);
}

CK_RV findCertificateObjects(CK_FUNCTION_LIST* functions, unsigned long session,
                             std::vector<unsigned long>& handles) {
  const CK_ATTRIBUTE attributes[] = {ckAttribute(CKA_CLASS, kCertObj),
                                     ckAttribute(CKA_CERTIFICATE_TYPE, kX509Cert)};
  return findObjects(functions, session, {attributes, std::size(attributes)}, handles);
}

CK_RV createDataObject(CK_FUNCTION_LIST* functions, unsigned long session, std::string_view label,
                       Span<unsigned char const> value, bool isPrivate) {
  // A named local is needed because ckAttribute stores the value's address, which must outlive the
  // template.
  const CK_BBOOL privateFlag = isPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE attributes[] = {
      ckAttribute(CKA_CLASS, kDataObj),
      ckAttribute(CKA_TOKEN, ckTrue),
      ckBytes(CKA_LABEL, label.data(), label.size()),
      ckBytes(CKA_APPLICATION, kApplication.data(), kApplication.size()),
      ckAttribute(CKA_PRIVATE, privateFlag),
      ckBytes(CKA_VALUE, value.data(), value.size()),
  };
  // The new object's handle is not returned; callers find the object again by search.
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  return functions->C_CreateObject(session, attributes, std::size(attributes), &handle);
}

CK_RV createCertificateObject(CK_FUNCTION_LIST* functions, unsigned long session, std::string_view label,
                              Span<unsigned char const> id, unsigned long category,
                              Span<unsigned char const> value, Span<unsigned char const> subject) {
  // A local copy gives the template a CK_ULONG to point at, since ckAttribute takes the address of
  // its argument.
  const CK_ULONG categoryValue = category;
  CK_ATTRIBUTE attributes[] = {
      ckAttribute(CKA_CLASS, kCertObj),
      ckAttribute(CKA_CERTIFICATE_TYPE, kX509Cert),
      ckAttribute(CKA_CERTIFICATE_CATEGORY, categoryValue),
      ckBytes(CKA_LABEL, label.data(), label.size()),
      ckBytes(CKA_ID, id.data(), id.size()),
      ckAttribute(CKA_TRUSTED, ckFalse),
      ckBytes(CKA_SUBJECT, subject.data(), subject.size()),
      ckBytes(CKA_VALUE, value.data(), value.size()),
      ckAttribute(CKA_TOKEN, ckTrue),
  };
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  return functions->C_CreateObject(session, attributes, std::size(attributes), &handle);
}
