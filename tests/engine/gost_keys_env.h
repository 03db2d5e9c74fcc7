/*
 * Wraps OpenSSL keys and key contexts in unique_ptr owners and converts keys, public keys and
 * certificates to PEM or DER bytes and back. PEM goes through pemOf, which runs a writer lambda on
 * a fresh memory BIO. The signing and verifying helpers own their EVP_PKEY_CTX through PkeyCtx, so
 * every path frees it. Failures come back as an empty Pkey or empty Bytes, except pkeyVerify,
 * which returns -100 when its context cannot be set up.
 */
#pragma once
// Small OpenSSL helpers of the GOST key tests.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "engine_test.h"
#include "hex.h"

namespace vqtest {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

inline Pkey readPrivatePem(const Bytes& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // A failed BIO yields a null key and so an empty Pkey.
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return Pkey(k);
}

// What `write` puts into a memory BIO; empty when it fails.
template <class Write>
Bytes pemOf(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  Bytes out;
  if (bio && write(bio) == 1) {
    char* data = nullptr;
    // data points into the BIO, so it is copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    out.assign(data, data + len);
  }
  BIO_free(bio);
  return out;
}

inline Bytes privatePem(EVP_PKEY* k) {
  return pemOf(
      [k](BIO* bio) { return PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

inline Bytes publicPem(EVP_PKEY* k) {
  return pemOf([k](BIO* bio) { return PEM_write_bio_PUBKEY(bio, k); });
}

inline Bytes certPem(X509* cert) {
  return pemOf([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

inline Bytes publicDer(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer; a length of zero or less leaves out empty.
  const int len = i2d_PUBKEY(k, &der);
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

inline Pkey readPublicDer(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// A GOST key pair made by the engine's key-pair method of `type` ("gost2001",
// "gost2012_256", "gost2012_512") on a "paramset" value.
inline Pkey generateGost(const char* type, const char* paramset) {
  // Short name first, then OBJ_txt2nid, which also takes long names and dotted OIDs.
  const int nid = OBJ_sn2nid(type) != NID_undef ? OBJ_sn2nid(type) : OBJ_txt2nid(type);
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
  EVP_PKEY* k = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) == 1)
    EVP_PKEY_keygen(ctx.get(), &k);
  return Pkey(k);
}

inline Bytes pkeySign(EVP_PKEY* k, const Bytes& digest) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  size_t len = 0;
  Bytes sig;
  if (ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) == 1) {
    sig.resize(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  return sig;
}

inline int pkeyVerify(EVP_PKEY* k, const Bytes& digest, const Bytes& sig) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -100;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
}

}  // namespace vqtest
