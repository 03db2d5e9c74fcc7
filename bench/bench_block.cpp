// Block-cipher throughput (ECB through the cipher object, 8 KiB and 16-byte updates)
// against the Debian GOST provider (gostprov in a private library context, in the
// reference child process). The provider has no ECB for Magma and GOST 28147-89; its
// CBC, which runs the same one-block-at-a-time cipher, stands in.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench.h"
#include "vq_crypt/vq_crypt.h"

namespace {

const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                          0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                          0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_block: %s\n", what);
  std::exit(2);
}

int osRandom(void* buffer, size_t length) {
  return getrandom(buffer, length, 0) == static_cast<ssize_t>(length) ? 0 : 1;
}

vq_crypt_ctx* context() {
  static vq_crypt_ctx* ctx = [] {
    vq_crypt_callbacks cb{osRandom, nullptr, nullptr, nullptr};
    vq_crypt_ctx* c = nullptr;
    if (vq_crypt_create(&cb, &c) != VQ_CRYPT_OK) die("context");
    return c;
  }();
  return ctx;
}

// ECB through the cipher object, without key meshing: the block cipher alone.
double oursEcb(unsigned id, size_t size) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(context(), id, &c) != VQ_CRYPT_OK) die("cipher");
  vq_crypt_cipher_params p{};
  p.mode = 0;
  p.meshing = 1;
  if (vq_crypt_cipher_encrypt_init(c, kKey, 32, &p) != VQ_CRYPT_OK) die("init");
  std::vector<uint8_t> buf(size, 0x5a);
  const double mb =
      vqbench::mbps([&] { vq_crypt_cipher_encrypt_update_in_place(c, buf.data(), buf.size()); }, size);
  vq_crypt_cipher_destroy(c);
  return mb;
}

using BulkFn = void (*)(void*, const uint8_t*, uint8_t*, size_t);

// Runs of independent blocks (interleaved) over 8 KiB, as ECB can drive them.
double oursBulk(unsigned id, BulkFn fn) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(context(), id, &c) != VQ_CRYPT_OK) die("cipher");
  if (c->key_schedule(c, kKey) != VQ_CRYPT_OK) die("key");
  std::vector<uint8_t> buf(8192, 0x5a);
  const double mb = vqbench::mbps(
      [&] { fn(c->key_context, buf.data(), buf.data(), buf.size() / c->block_size); }, buf.size());
  vq_crypt_cipher_destroy(c);
  return mb;
}

// The single-block operation in a loop over 8 KiB, without the cipher object around it.
double oursBlocks(unsigned id) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(context(), id, &c) != VQ_CRYPT_OK) die("cipher");
  if (c->key_schedule(c, kKey) != VQ_CRYPT_OK) die("key");
  std::vector<uint8_t> buf(8192, 0x5a);
  const size_t n = c->block_size;
  const double mb = vqbench::mbps(
      [&] {
        for (size_t i = 0; i < buf.size(); i += n) c->encrypt_block(c->key_context, &buf[i], &buf[i]);
      },
      buf.size());
  vq_crypt_cipher_destroy(c);
  return mb;
}

OSSL_LIB_CTX* referenceContext() {
  static OSSL_LIB_CTX* lib = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    if (l == nullptr || OSSL_PROVIDER_load(l, "gostprov") == nullptr ||
        OSSL_PROVIDER_load(l, "default") == nullptr)
      die("cannot load gostprov");
    return l;
  }();
  return lib;
}

double reference(const char* name, size_t size) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(referenceContext(), name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {0};
  if (cipher == nullptr || ctx == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, iv) != 1)
    die(name);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> buf(size, 0x5a);
  const double mb = vqbench::mbps(
      [&] {
        int outl = 0;
        if (EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(buf.size())) != 1)
          die(name);
      },
      size);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return mb;
}

constexpr unsigned kKuz = VQ_CRYPT_CIPHER_KUZNECHIK, kMagma = VQ_CRYPT_CIPHER_MAGMA,
                   kGostA = VQ_CRYPT_CIPHER_GOST28147_A;

}  // namespace

VQ_BENCH(
    kuznyechik_ecb_8k, "MB/s", [] { return oursEcb(kKuz, 8192); },
    [] { return reference("kuznyechik-ecb", 8192); });
VQ_BENCH(
    kuznyechik_ecb_16, "MB/s", [] { return oursEcb(kKuz, 16); },
    [] { return reference("kuznyechik-ecb", 16); });
VQ_BENCH(
    kuznyechik_block_8k, "MB/s", [] { return oursBlocks(kKuz); },
    [] { return reference("kuznyechik-ecb", 8192); });
VQ_BENCH(
    kuznyechik_blocks_8k, "MB/s", [] { return oursBulk(kKuz, vq_crypt_kuznechik_encrypt_blocks_masked); },
    [] { return reference("kuznyechik-ecb", 8192); });
VQ_BENCH(
    magma_ecb_8k, "MB/s", [] { return oursEcb(kMagma, 8192); }, [] { return reference("magma-cbc", 8192); });
VQ_BENCH(
    magma_ecb_16, "MB/s", [] { return oursEcb(kMagma, 16); }, [] { return reference("magma-cbc", 16); });
VQ_BENCH(
    magma_block_8k, "MB/s", [] { return oursBlocks(kMagma); }, [] { return reference("magma-cbc", 8192); });
VQ_BENCH(
    magma_blocks_8k, "MB/s", [] { return oursBulk(kMagma, vq_crypt_magma_encrypt_blocks_masked); },
    [] { return reference("magma-cbc", 8192); });
VQ_BENCH(
    gost28147_ecb_8k, "MB/s", [] { return oursEcb(kGostA, 8192); },
    [] { return reference("gost89-cbc", 8192); });
VQ_BENCH(
    gost28147_ecb_16, "MB/s", [] { return oursEcb(kGostA, 16); }, [] { return reference("gost89-cbc", 16); });
VQ_BENCH(
    gost28147_block_8k, "MB/s", [] { return oursBlocks(kGostA); },
    [] { return reference("gost89-cbc", 8192); });
VQ_BENCH(
    gost28147_blocks_8k, "MB/s", [] { return oursBulk(kGostA, vq_crypt_gost28147_encrypt_blocks_masked); },
    [] { return reference("gost89-cbc", 8192); });
