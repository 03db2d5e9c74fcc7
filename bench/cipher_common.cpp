/*
 * Shared set-up and timing for the cipher benchmarks: a process-wide library context drawing
 * randomness from getrandom, a private provider context for the reference child, and loops that
 * time in-place updates on a buffer of 0x5a bytes. The timing helpers pass their loop to mbps and
 * free the cipher state afterwards. Failed context set-up, and a reference cipher that cannot be
 * set up, end the program through die.
 */
#include "cipher_common.h"

#include <openssl/provider.h>

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench.h"

namespace vqbench {

void die(const char* what) {
  std::fprintf(stderr, "vq_bench: %s\n", what);
  // Exit status 2 is the same one main returns on a usage error.
  std::exit(2);
}

namespace {
int osRandom(void* buffer, size_t length) {
  // Reports 1 (failure) unless getrandom filled the whole request in one call, so a short read
  // also counts as failure.
  return getrandom(buffer, length, 0) == static_cast<ssize_t>(length) ? 0 : 1;
}
}  // namespace

vq_crypt_ctx* cryptContext() {
  // Created on the first call and kept for the process. A failure ends the program rather than
  // returning null.
  static vq_crypt_ctx* ctx = [] {
    vq_crypt_callbacks cb{osRandom, nullptr, nullptr, nullptr};
    vq_crypt_ctx* c = nullptr;
    if (vq_crypt_create(&cb, &c) != VQ_CRYPT_OK) die("context");
    return c;
  }();
  return ctx;
}

double cipherObjectMbps(vq_crypt_cipher* c, bool encrypt, size_t size) {
  // In place, each call works on the previous call's output. Only the byte count matters to the
  // timing.
  std::vector<uint8_t> buf(size, 0x5a);
  const double mb = mbps(
      [&] {
        if (encrypt)
          vq_crypt_cipher_encrypt_update_in_place(c, buf.data(), buf.size());
        else
          vq_crypt_cipher_decrypt_update_in_place(c, buf.data(), buf.size());
      },
      size);
  vq_crypt_cipher_destroy(c);
  return mb;
}

OSSL_LIB_CTX* referenceContext() {
  // The provider context is built once per process. gostprov and default are loaded into the same
  // context, and either failing to load ends the program.
  static OSSL_LIB_CTX* lib = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    if (l == nullptr || OSSL_PROVIDER_load(l, "gostprov") == nullptr ||
        OSSL_PROVIDER_load(l, "default") == nullptr)
      die("cannot load gostprov");
    return l;
  }();
  return lib;
}

double evpCipherMbps(const EVP_CIPHER* cipher, const uint8_t* iv, bool encrypt, size_t size, const char* name) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex(ctx, cipher, nullptr, kCipherKey, iv, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return -1;
  }
  // With padding off, decryption does not hold back a final block, so each update processes the
  // whole buffer.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  std::vector<uint8_t> buf(size, 0x5a);
  const double mb = mbps(
      [&] {
        int outl = 0;
        // A failing update during measurement ends the program, reported under the cipher's name.
        if (update(ctx, buf.data(), &outl, buf.data(), static_cast<int>(buf.size())) != 1) die(name);
      },
      size);
  EVP_CIPHER_CTX_free(ctx);
  return mb;
}

double referenceCipherMbps(const char* name, const uint8_t* iv, bool encrypt, size_t size) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(referenceContext(), name, nullptr);
  const double mb = evpCipherMbps(cipher, iv, encrypt, size, name);
  EVP_CIPHER_free(cipher);
  // A negative rate means the fetch or the initialisation failed. Here that ends the program,
  // unlike evpCipherMbps, which returns -1.
  if (mb < 0) die(name);
  return mb;
}

}  // namespace vqbench
