/*
 * Implements the OpenSSL helpers: digests chosen by NID, GOST and extension-flag checks on
 * certificates, DER encoding, and PEM conversion through memory BIOs. Failing OpenSSL calls become
 * OpensslException via VQ_THROW_OPENSSL, and contexts and BIOs are released by ScopeExit guards
 * whether the function returns or throws.
 */
#include "openssl/Helpers.h"

#include <climits>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "Log.h"
#include "ScopeGuard.h"

using vt::scopeGuard::ScopeExit;

namespace Openssl {

namespace {

const EVP_MD* digestByNid(int nid) {
  const char* name = OBJ_nid2sn(nid);
  // A NID without a short name skips the lookup and throws just like an unknown digest.
  const EVP_MD* md = name ? EVP_get_digestbyname(name) : nullptr;
  if (!md) VQ_THROW_OPENSSL();
  return md;
}

}  // namespace

std::vector<unsigned char> x509Digest(int nid, const X509* certificate) {
  const EVP_MD* md = digestByNid(nid);
  // Sized for the digest's full output, then trimmed to the length X509_digest reports.
  std::vector<unsigned char> out(EVP_MD_get_size(md), 0);
  unsigned int length = 0;
  if (X509_digest(certificate, md, out.data(), &length) != 1) VQ_THROW_OPENSSL();
  out.resize(length);
  return out;
}

std::vector<unsigned char> digest(int nid, const void* data, size_t length) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) VQ_THROW_OPENSSL();
  // Set up before any later step can throw, so the context is freed on every exit path.
  ScopeExit freeCtx([ctx] { EVP_MD_CTX_free(ctx); }, reportToLog);
  const EVP_MD* md = digestByNid(nid);
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) VQ_THROW_OPENSSL();
  if (EVP_DigestUpdate(ctx, data, length) != 1) VQ_THROW_OPENSSL();
  std::vector<unsigned char> out(EVP_MD_get_size(md), 0);
  unsigned int outLength = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &outLength) != 1) VQ_THROW_OPENSSL();
  out.resize(outLength);
  return out;
}

bool isGost(const X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (!key) VQ_THROW_OPENSSL();
  const int id = EVP_PKEY_get_base_id(key);
  return id == NID_id_GostR3410_2012_256 || id == NID_id_GostR3410_2012_512 || id == NID_id_GostR3410_2001;
}

bool isSelfSigned(X509* certificate) { return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0; }

bool isCA(X509* certificate) { return (X509_get_extension_flags(certificate) & EXFLAG_CA) != 0; }

std::vector<unsigned char> toDer(const X509* certificate) {
  // Two-pass encoding: a null output only measures the length, then the second call writes into
  // the sized vector; cursor is a copy because i2d_X509 advances the pointer it is given.
  const int length = i2d_X509(certificate, nullptr);
  if (length < 0) VQ_THROW_OPENSSL();
  std::vector<unsigned char> der(length, 0);
  unsigned char* cursor = der.data();
  if (i2d_X509(certificate, &cursor) < 0) VQ_THROW_OPENSSL();
  return der;
}

namespace detail {

std::string toPem(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) VQ_THROW_OPENSSL();
  ScopeExit freeBio([bio] { BIO_free(bio); }, reportToLog);
  if (write(bio) == 0) VQ_THROW_OPENSSL();
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length < 0) VQ_THROW_OPENSSL();
  // data points into the BIO's own memory, so it is copied into the string before the guard frees
  // the BIO.
  return std::string(data, static_cast<size_t>(length));
}

void* fromPem(std::string_view pem, const std::function<void*(BIO*)>& read) {
  // BIO_new_mem_buf takes an int length, so longer text is refused before the cast.
  if (pem.size() > static_cast<size_t>(INT_MAX)) VQ_THROW_RUNTIME("PEM text too long");
  // Read-only BIO over the caller's text, without copying it; it lives only for this call.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) VQ_THROW_OPENSSL();
  ScopeExit freeBio([bio] { BIO_free(bio); }, reportToLog);
  void* object = read(bio);
  if (!object) VQ_THROW_OPENSSL();
  return object;
}

}  // namespace detail

}  // namespace Openssl
