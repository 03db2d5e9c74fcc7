#include "PrivateKey.h"

#include "Exception.h"

// Token keys arrive with the key, certificate and file operations of the device.

PrivateKey::PrivateKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object)
    : Pkcs11Obj(functions, session, object) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}

PrivateKey::~PrivateKey() {
  EVP_PKEY_free(m_pkey);
}

bool PrivateKey::getAttributeBool(Attribute) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
PrivateKeyBase::KeyUsagePeriod PrivateKey::getUsagePeriod() const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
int PrivateKey::getSize() {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::vector<unsigned char> PrivateKey::getCorrespPubKeyVal() {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
EVP_PKEY* PrivateKey::getEvpPkey() {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
unsigned long PrivateKey::getCorrespPubHandle() const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
unsigned long PrivateKey::getCorrespPrivHandle() const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
bool PrivateKey::isFingerprintProtected() const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
std::uint64_t PrivateKey::getConvolutionsId() const {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}

PubKey::PubKey(CK_FUNCTION_LIST* functions, unsigned long session, unsigned long object)
    : m_object(functions, session, object) {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}

PubKey::~PubKey() {
  EVP_PKEY_free(m_pkey);
}

EVP_PKEY* PubKey::getEvpPkey() {
  BOOST_THROW_EXCEPTION(InternalErrorException());
}
