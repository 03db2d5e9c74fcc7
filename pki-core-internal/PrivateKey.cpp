/*
 * Presents token key objects as OpenSSL EVP_PKEY values through the engine's session wrapper, and
 * reads key attributes straight from the token. PrivateKey and PubKey each own one EVP_PKEY
 * reference and free it in their destructors. That reference is either adopted from the
 * constructor or wrapped on first need by getEvpPkey. The matching public or private object is
 * looked up by CKA_ID through findKeyById on every call, not stored.
 */
#include "PrivateKey.h"

#include <openssl/asn1.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "Exception.h"
#include "Pkcs11Device.h"

// The wrapper borrows the device's session and goes as soon as the key holds its own
// reference.
EVP_PKEY* wrapTokenKey(const Pkcs11Obj& object, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey) {
  vq_eng_p11_session session = object.getWrappedP11Session();
  if (!session) BOOST_THROW_EXCEPTION(OpensslException());
  // The wrapped session is freed before the key is checked, so it is released on both success and
  // failure.
  EVP_PKEY* key = vq_eng_p11_key_pair_wrap(session, privateKey, publicKey);
  vq_eng_p11_session_free(session);
  if (!key) BOOST_THROW_EXCEPTION(OpensslException());
  return key;
}

PrivateKey::PrivateKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object,
                       std::vector<unsigned char> id)
    : Pkcs11Obj(functions, session, object), m_id(std::move(id)) {
  // Wrapping during construction makes a key that cannot be wrapped throw here instead of at first
  // use.
  getEvpPkey();
}

// Takes ownership of `pkey`, which the destructor frees.
PrivateKey::PrivateKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object,
                       std::vector<unsigned char> id, EVP_PKEY* pkey)
    : Pkcs11Obj(functions, session, object), m_id(std::move(id)), m_pkey(pkey) {}

PrivateKey::~PrivateKey() {
  EVP_PKEY_free(m_pkey);
}

EVP_PKEY* PrivateKey::getEvpPkey() {
  if (!m_pkey) m_pkey = wrapTokenKey(*this, m_object, getCorrespPubHandle());
  return m_pkey;
}

bool PrivateKey::getAttributeBool(Attribute attribute) {
  CK_ATTRIBUTE_TYPE type = 0;
  switch (attribute) {
    case Derive:
      type = CKA_DERIVE;
      break;
    case Decrypt:
      type = CKA_DECRYPT;
      break;
    default:
      BOOST_THROW_EXCEPTION(InternalErrorException());
  }
  CK_BBOOL value = CK_FALSE;
  // The length of 1 byte is the size of a CK_BBOOL.
  CK_ATTRIBUTE read = {type, &value, 1};
  checkPkcs11Rv(m_functions->C_GetAttributeValue(m_session, m_object, &read, 1));
  return value != CK_FALSE;
}

PrivateKeyBase::KeyUsagePeriod PrivateKey::getUsagePeriod() const {
  auto readDate = [this](CK_ATTRIBUTE_TYPE type) -> std::optional<std::int64_t> {
    // A PKCS#11 date is eight characters with no terminator, so exactly eight bytes are read.
    char text[8] = {};
    CK_ATTRIBUTE read = {type, text, sizeof text};
    checkPkcs11Rv(m_functions->C_GetAttributeValue(m_session, m_object, &read, 1),
                  {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID});
    // An empty attribute means no date was set. A stored "00000000" also gives none, through
    // parseCkDate.
    if (read.ulValueLen == 0) return std::nullopt;
    return parseCkDate(text);
  };
  KeyUsagePeriod period;
  period.start = readDate(CKA_START_DATE);
  period.end = readDate(CKA_END_DATE);
  return period;
}

int PrivateKey::getSize() {
  return EVP_PKEY_get_bits(getEvpPkey());
}

// Only EC and GOST keys have a public value to return; other types throw. A GOST key's CKA_VALUE
// is returned as it is stored. An EC key's CKA_EC_POINT is a DER OCTET STRING, so its content is
// unwrapped: bytes 04 41 followed by 65 point bytes yield those 65 bytes.
std::vector<unsigned char> PrivateKey::getCorrespPubKeyVal() {
  const int type = EVP_PKEY_get_id(getEvpPkey());
  const bool ec = type == EVP_PKEY_EC;
  if (!ec && type != NID_id_GostR3410_2001 && type != NID_id_GostR3410_2012_256 &&
      type != NID_id_GostR3410_2012_512)
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  std::vector<unsigned char> value =
      readAttributeValue(m_functions, m_session, getCorrespPubHandle(), ec ? CKA_EC_POINT : CKA_VALUE);
  if (!ec) return value;
  const unsigned char* p = value.data();
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> point(
      d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(value.size())), ASN1_OCTET_STRING_free);
  if (!point || ASN1_STRING_length(point.get()) <= 0 || !ASN1_STRING_get0_data(point.get()))
    BOOST_THROW_EXCEPTION(OpensslException());
  const unsigned char* content = ASN1_STRING_get0_data(point.get());
  return {content, content + ASN1_STRING_length(point.get())};
}

unsigned long PrivateKey::getCorrespPubHandle() const {
  return findKeyById(m_functions, m_session, m_id, true);
}

unsigned long PrivateKey::getCorrespPrivHandle() const {
  return findKeyById(m_functions, m_session, m_id, false);
}

bool PrivateKey::isFingerprintProtected() const {
  // This only asks for the length, so it tests whether the private key carries the attribute at
  // all.
  CK_ATTRIBUTE query = {CKA_VQ_CONVOLUTIONS_ID, nullptr, 0};
  const CK_RV rv = m_functions->C_GetAttributeValue(m_session, getCorrespPrivHandle(), &query, 1);
  if (rv == CKR_OK) return true;
  try {
    // An AttributeTypeInvalidException means the key has no such attribute and is not fingerprint
    // protected. Any other code is handed to checkPkcs11Rv.
    checkPkcs11Rv(rv);
  } catch (const AttributeTypeInvalidException&) {
    return false;
  }
  return false;
}

std::uint64_t PrivateKey::getConvolutionsId() const {
  try {
    const std::vector<unsigned char> value =
        readAttributeValue(m_functions, m_session, getCorrespPrivHandle(), CKA_VQ_CONVOLUTIONS_ID);
    std::uint64_t id = 0;
    if (value.size() < sizeof id) BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    // The first 8 bytes are taken in host byte order, and any extra bytes are ignored.
    std::memcpy(&id, value.data(), sizeof id);
    return id;
  } catch (...) {
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }
}

PubKey::PubKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object)
    : m_object(functions, session, object) {
  getEvpPkey();
}

PubKey::~PubKey() {
  EVP_PKEY_free(m_pkey);
}

EVP_PKEY* PubKey::getEvpPkey() {
  // A public key is wrapped alone, with CK_INVALID_HANDLE in place of a private object.
  if (!m_pkey) m_pkey = wrapTokenKey(m_object, CK_INVALID_HANDLE, m_object.m_object);
  return m_pkey;
}
