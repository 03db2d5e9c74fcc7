#pragma once
// Helpers shared by the token layer and the PKI core.

// cms.h declares its PEM readers only when pem.h came first.
#include <openssl/pem.h>

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Exception.h"

// A read-only view {pointer, count}; T carries its own const.
template <class T>
struct Span {
  T* m_data = nullptr;
  std::size_t m_size = 0;

  Span() = default;
  Span(T* data, std::size_t size) : m_data(data), m_size(size) {}
  template <class Container>
  Span(Container& c) : m_data(c.data()), m_size(c.size()) {}  // NOLINT: views convert implicitly
  T* data() const { return m_data; }
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  T* begin() const { return m_data; }
  T* end() const { return m_data + m_size; }
};

// The bytes of a trimmed, NUL-terminated PKCS#11 text field up to the first NUL.
std::string getInfoString(const unsigned char* text);

// A fixed-width PKCS#11 text field cut after its last non-blank character, within its
// own width (a full field has no terminator of its own).
template <std::size_t N>
std::string trimmedInfoString(const unsigned char (&field)[N]) {
  unsigned char text[N + 1] = {};
  std::size_t length = N;
  while (length > 0 && field[length - 1] == ' ') --length;
  std::copy(field, field + length, text);
  return getInfoString(text);
}

// Overwrites memory with random bytes (zeros when the generator fails) before freeing,
// for containers that hold secrets.
template <class T>
struct AllocatorWithRandom {
  using value_type = T;
  AllocatorWithRandom() = default;
  template <class U>
  AllocatorWithRandom(const AllocatorWithRandom<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(p), static_cast<int>(bytes)) != 1) {
      OPENSSL_cleanse(p, bytes);
      ERR_clear_error();
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const AllocatorWithRandom<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const AllocatorWithRandom<U>&) const {
    return false;
  }
};

namespace Openssl {

// An OpenSSL object freed by its own free function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// Owns an OpenSSL stack and every element in it.
template <class T>
class Stack {
 public:
  using FreeFunction = void (*)(T*);

  explicit Stack(FreeFunction freeFunction) : m_stack(OPENSSL_sk_new_null()), m_free(freeFunction) {
    if (!m_stack) BOOST_THROW_EXCEPTION(OpensslException());
  }
  ~Stack() {
    if (m_stack) OPENSSL_sk_pop_free(m_stack, reinterpret_cast<OPENSSL_sk_freefunc>(m_free));
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Takes ownership of `element`, also when the append fails.
  void push(T* element) {
    if (OPENSSL_sk_push(m_stack, element) <= 0) {
      m_free(element);
      BOOST_THROW_EXCEPTION(OpensslException());
    }
  }

  OPENSSL_STACK* m_stack;
  FreeFunction m_free;
};

// Keeps the errors raised while it lives off the thread's queue, whichever way it ends.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

}  // namespace Openssl

class Base64 {
 public:
  // Standard alphabet, padded, on one line.
  static std::string encode(const unsigned char* data, size_t size);
  static bool isBase64Encoded(std::string_view text);
  // Line feeds are dropped first; any other character outside the alphabet, a
  // missing padding or a partial group throws Base64DecodeException.
  template <class Container = std::vector<unsigned char>>
  static Container decode(const std::string& text);
};

// DER of an OpenSSL object through its encoder.
template <class T, class Encoder>
std::vector<unsigned char> serializeOpensslObject(T* object, Encoder encode) {
  const int length = encode(object, nullptr);
  if (length < 0) BOOST_THROW_EXCEPTION(OpensslException());
  std::vector<unsigned char> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  const int written = encode(object, &out);
  if (written < 0) BOOST_THROW_EXCEPTION(OpensslException());
  der.resize(static_cast<size_t>(written));
  return der;
}

// One object decoded from the whole vector; the caller owns it.
template <class T>
T* deserializeOpensslObject(const std::vector<unsigned char>& der,
                            T* (*decode)(T**, const unsigned char**, long)) {
  const unsigned char* in = der.data();
  T* object = decode(nullptr, &in, static_cast<long>(der.size()));
  if (!object) BOOST_THROW_EXCEPTION(OpensslException());
  return object;
}

// A new extension carrying `value` (the DER of the extension's value) unchanged.
X509_EXTENSION* createX509Extension(const std::string& oid, bool critical,
                                    const std::vector<unsigned char>& value);

// A CMS ContentInfo from PEM, or from the Base64 of its DER; the caller owns it.
CMS_ContentInfo* getCmsContentInfo(const std::string& text);
