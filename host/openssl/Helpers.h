#pragma once
// OpenSSL helpers shared by the host's components. Every OpenSSL failure is thrown
// as OpensslException.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "openssl/Exception.h"

namespace Openssl {

// Certificate digest with the algorithm named by the NID's short name.
std::vector<unsigned char> x509Digest(int nid, const X509* certificate);
std::vector<unsigned char> digest(int nid, const void* data, size_t length);

// GOST R 34.10-2012 (256 or 512 bit) or GOST R 34.10-2001 public key.
bool isGost(const X509* certificate);
bool isSelfSigned(X509* certificate);
bool isCA(X509* certificate);

std::vector<unsigned char> toDer(const X509* certificate);

namespace detail {
std::string toPem(const std::function<int(BIO*)>& write);
void* fromPem(std::string_view pem, const std::function<void*(BIO*)>& read);
}  // namespace detail

// The PEM text the writer (e.g. PEM_write_bio_X509) produces for the object.
template <class T, class Writer>
std::string toPem(T* object, Writer writer) {
  return detail::toPem([&](BIO* bio) { return writer(bio, object); });
}

// The first object the reader (e.g. PEM_read_bio_X509) finds; owned by the caller.
template <class T>
T* fromPem(std::string_view pem, T* (*reader)(BIO*, T**, pem_password_cb*, void*)) {
  return static_cast<T*>(detail::fromPem(pem, [&](BIO* bio) -> void* { return reader(bio, nullptr, nullptr, nullptr); }));
}

}  // namespace Openssl
