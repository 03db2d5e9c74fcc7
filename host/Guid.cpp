/*
 * Turns a token's identity or a certificate's content into a GUID string: the version prefix, "#",
 * then the base64 of a GOST R 34.11-2012 512-bit digest. Certificate GUIDs also carry a type mark
 * after the version, which tells trusted-store certificates from token ones. A token certificate's
 * digest also covers its token's GUID.
 */
#include "Guid.h"

#include <boost/format.hpp>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "Token.h"
#include "Utf8.h"
#include "openssl/Helpers.h"

namespace api {

const char* const gGuidVersion = "1";
const char* const gOtherCertType = "1";
const char* const gTokenCertType = "2";

namespace {

// GOST R 34.11-2012 with 512-bit output.
constexpr int kDigestNid = NID_id_GostR3411_2012_512;

std::string base64(const std::vector<unsigned char>& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a NUL. For a
  // 64-byte digest the buffer is 4 * 22 + 1 = 89 bytes, and 88 characters are written; the resize
  // below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

namespace detail {

std::string tokenGuid(const std::string& manufacturerId, const std::string& model, const std::string& serialNumber) {
  // Each field is prefixed with its length, so that "ab","c" and "a","bc" give different inputs.
  // For manufacturer "ab", model "c" and an empty serial, the input is "2#ab#1#c#0#".
  const std::string identity = (boost::format("%d#%s#%d#%s#%d#%s") % manufacturerId.size() % manufacturerId %
                                model.size() % model % serialNumber.size() % serialNumber)
                                   .str();
  return std::string(gGuidVersion) + "#" + base64(Openssl::digest(kDigestNid, identity.data(), identity.size()));
}

}  // namespace detail

std::string tokenGuid(const TokenBase& token) {
  return detail::tokenGuid(token.manufacturerId(), token.model(), token.serialNumber());
}

std::string certGuid(X509* certificate) {
  return std::string(gGuidVersion) + "#" + gOtherCertType + "#" +
         base64(Openssl::x509Digest(kDigestNid, certificate));
}

std::string certGuid(X509* certificate, const std::string& tokenGuid) {
  // The certificate's own digest followed by the token GUID's bytes is digested again. The same
  // certificate on two tokens thus gets two GUIDs.
  std::vector<unsigned char> data = Openssl::x509Digest(kDigestNid, certificate);
  data.insert(data.end(), tokenGuid.begin(), tokenGuid.end());
  return std::string(gGuidVersion) + "#" + gTokenCertType + "#" +
         base64(Openssl::digest(kDigestNid, data.data(), data.size()));
}

void throwException(ErrorCode::type code, const char* text) {
  Exception e;
  e.code = code;
  // A null text gives an empty additionalInfo rather than a failure.
  e.additionalInfo = text ? toValidUtf8(text) : std::string();
  throw e;
}

}  // namespace api
