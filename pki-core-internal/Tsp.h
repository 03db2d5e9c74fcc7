#pragma once
// Time-stamp requests, their verification, and the HTTP exchange with an authority.

#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <boost/optional.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CryptoPluginCore.h"
#include "TspOptions.h"

// A request for the data (read by its format) under the digest `nid`; the caller frees it.
// Runs under the caller's lock.
TS_REQ* createTsRequestInternal(const std::string& data, CryptoPluginCore::DataFormat format, int nid,
                                const boost::optional<std::string>& policy, const TsExtensions& extensions,
                                const std::map<std::string, bool>& flags);

// True when the response answers the request and its token verifies against the store of
// the CA texts, CRLs and the token's CA certificates; false for a plain mismatch.
bool verifyTsResponseInternal(const Pkcs11DeviceBase* device, TS_RESP* response, TS_REQ* request,
                              const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
                              const std::vector<std::string>& crls);

// The same for a bare token over the bytes it stamps.
bool verifyTsTokenInternal(const Pkcs11DeviceBase* device, PKCS7* token, const std::vector<unsigned char>& stamped,
                           const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
                           const std::vector<std::string>& crls);

// Posts a DER request to the authority at `url` (plain HTTP, through the system proxy when
// one is set) and returns the body of a reply that grants a token.
std::vector<unsigned char> sendTsRequestInternal(const std::vector<unsigned char>& request, const std::string& url);

// The time limits of one exchange: connecting (resolution included) and the whole call.
struct TsExchangeLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds exchange{30000};
};
// Tests shorten them; nothing else changes them.
void setTsExchangeLimits(const TsExchangeLimits& limits);
