#pragma once
// GUIDs by which the extension names tokens and certificates: stable across runs,
// derived from the token's identity and the certificate's content.

#include <string>

#include "api_types.h"  // generated: api::ErrorCode, api::Exception

typedef struct x509_st X509;
class TokenBase;

namespace api {

extern const char* const gGuidVersion;
extern const char* const gOtherCertType;
extern const char* const gTokenCertType;

std::string tokenGuid(const TokenBase& token);
// A certificate of the trusted store.
std::string certGuid(X509* certificate);
// A certificate on the token with that GUID.
std::string certGuid(X509* certificate, const std::string& tokenGuid);

// Throws api::Exception with the code and the text (empty for null), the text
// repaired to valid UTF-8 so that the reply can be framed.
[[noreturn]] void throwException(ErrorCode::type code, const char* text = nullptr);

namespace detail {
std::string tokenGuid(const std::string& manufacturerId, const std::string& model, const std::string& serialNumber);
}  // namespace detail

}  // namespace api
