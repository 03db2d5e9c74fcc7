#pragma once
// CMS SignedData built with a key that stays on the token.

// cms.h declares its PEM writers only when pem.h came first.
#include <openssl/pem.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/optional.hpp>

#include <string>
#include <vector>

#include "CryptoPluginCore.h"
#include "TspOptions.h"

class Pkcs11Device;

// The device whose session hashes the content on the token; none: software.
struct HardwareHash {
  const Pkcs11Device* device = nullptr;

  // Attaches the device's session to `ctx` before any input; the engine declines
  // digests other than its own GOST ones, which then stay in software.
  void apply(EVP_MD_CTX* ctx) const;
};

// Adds one signer to a new SignedData (cms empty) or to the one `cms` holds; the caller
// owns the result. With time-stamp options the signature value is stamped by the
// authority and the token becomes an unsigned attribute. Runs under the caller's lock.
CMS_ContentInfo* cmsSign(X509* signerCertificate, EVP_PKEY* key, STACK_OF(X509) * extraCertificates,
                         Span<const unsigned char> data, const std::string& cms, unsigned int flags,
                         const EVP_MD* digest, CryptoPluginCore::DataFormat dataFormat, bool addSystemInfo,
                         bool addSecurityProductsInfo, const ASN1_OBJECT* eContentType,
                         HardwareHash hardwareHash, const boost::optional<TspOptions>& tspOptions,
                         const Pkcs11DeviceBase* tspDevice);
