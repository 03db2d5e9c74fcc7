// Throughput of the feedback modes on 8 KiB updates against the Debian GOST provider
// (gostprov in a private library context, in the reference child process): CBC both ways
// (encryption is one chain, decryption runs of blocks) and CFB decryption (runs of blocks).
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

constexpr size_t kMessage = 8192;

const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                          0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                          0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kIv[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0,
                         0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0, 0x01, 0x12};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_feedback_modes: %s\n", what);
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

// One object keyed once (IV of one block), 8 KiB in-place updates continuing the message.
double ours(unsigned id, int mode, int meshing, bool encrypt) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(context(), id, &c) != VQ_CRYPT_OK) die("cipher");
  vq_crypt_cipher_params p{};
  p.mode = mode;
  p.meshing = meshing;
  p.iv = kIv;
  p.iv_len = c->block_size;
  const int rc = encrypt ? vq_crypt_cipher_encrypt_init(c, kKey, 32, &p) : vq_crypt_cipher_decrypt_init(c, kKey, 32, &p);
  if (rc != VQ_CRYPT_OK) die("init");
  std::vector<uint8_t> buf(kMessage, 0x5a);
  const double mb = vqbench::mbps(
      [&] {
        if (encrypt)
          vq_crypt_cipher_encrypt_update_in_place(c, buf.data(), buf.size());
        else
          vq_crypt_cipher_decrypt_update_in_place(c, buf.data(), buf.size());
      },
      kMessage);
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

double reference(const char* name, bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(referenceContext(), name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, encrypt) != 1)
    die(name);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> buf(kMessage, 0x5a);
  const double mb = vqbench::mbps(
      [&] {
        int outl = 0;
        if (EVP_CipherUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(buf.size())) != 1) die(name);
      },
      kMessage);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return mb;
}

constexpr unsigned kKuz = VQ_CRYPT_CIPHER_KUZNECHIK, kMagma = VQ_CRYPT_CIPHER_MAGMA,
                   kGostA = VQ_CRYPT_CIPHER_GOST28147_A;
constexpr int kCbc = VQ_CRYPT_MODE_CBC, kCfb = VQ_CRYPT_MODE_CFB, kNone = VQ_CRYPT_MESHING_NONE,
              kDefault = VQ_CRYPT_MESHING_DEFAULT;

}  // namespace

VQ_BENCH(
    kuznyechik_cbc_encrypt_8k, "MB/s", [] { return ours(kKuz, kCbc, kNone, true); },
    [] { return reference("kuznyechik-cbc", true); });
VQ_BENCH(
    kuznyechik_cbc_decrypt_8k, "MB/s", [] { return ours(kKuz, kCbc, kNone, false); },
    [] { return reference("kuznyechik-cbc", false); });
VQ_BENCH(
    magma_cbc_encrypt_8k, "MB/s", [] { return ours(kMagma, kCbc, kNone, true); },
    [] { return reference("magma-cbc", true); });
VQ_BENCH(
    magma_cbc_decrypt_8k, "MB/s", [] { return ours(kMagma, kCbc, kNone, false); },
    [] { return reference("magma-cbc", false); });
// Ours changes the key every 1024 bytes (CryptoPro key meshing, the default for ids 16-20).
VQ_BENCH(
    gost89_cbc_decrypt_8k, "MB/s", [] { return ours(kGostA, kCbc, kDefault, false); },
    [] { return reference("gost89-cbc", false); });
VQ_BENCH(
    kuznyechik_cfb_decrypt_8k, "MB/s", [] { return ours(kKuz, kCfb, kNone, false); },
    [] { return reference("kuznyechik-cfb", false); });
// Both sides change the key every 1024 bytes.
VQ_BENCH(
    gost89_cfb_decrypt_8k, "MB/s", [] { return ours(kGostA, kCfb, kDefault, false); },
    [] { return reference("gost89", false); });
