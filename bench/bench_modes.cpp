// Throughput of the cipher object's modes and MACs on 8 KiB messages against the Debian GOST
// provider (gostprov in a private library context, in the reference child process).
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
const uint8_t kIv[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_modes: %s\n", what);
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

// Our stream cipher: one object keyed once, 8 KiB updates continuing the stream.
double oursStream(unsigned id, int mode, int meshing, size_t ivLen, bool clmul = true) {
  vq_crypt_ctx* ctx = context();
  const uint8_t savedClmul = ctx->clmul;
  ctx->clmul = clmul ? savedClmul : 0;
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(ctx, id, &c) != VQ_CRYPT_OK) die("cipher");
  vq_crypt_cipher_params p{};
  p.mode = mode;
  p.meshing = meshing;
  p.iv = kIv;
  p.iv_len = ivLen;
  if (vq_crypt_cipher_encrypt_init(c, kKey, 32, &p) != VQ_CRYPT_OK) die("init");
  std::vector<uint8_t> buf(kMessage, 0x5a);
  const double mb =
      vqbench::mbps([&] { vq_crypt_cipher_encrypt_update_in_place(c, buf.data(), buf.size()); }, kMessage);
  vq_crypt_cipher_destroy(c);
  ctx->clmul = savedClmul;
  return mb;
}

// Our MAC: init, one 8 KiB update and final per message.
double oursMac(unsigned id) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(context(), id, &c) != VQ_CRYPT_OK) die("cipher");
  std::vector<uint8_t> buf(kMessage, 0x5a);
  uint8_t tag[16];
  vq_crypt_mac_params p{};
  const double mb = vqbench::mbps(
      [&] {
        size_t len = sizeof tag;
        vq_crypt_mac_init(c, kKey, 32, &p);
        vq_crypt_mac_update(c, buf.data(), buf.size());
        vq_crypt_mac_final(c, tag, &len);
      },
      kMessage);
  vq_crypt_cipher_destroy(c);
  return mb;
}

// The reference provider, loaded only into the child process's private library context.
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

double referenceStream(const char* name, size_t ivLen) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(referenceContext(), name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {0};
  for (size_t i = 0; i < ivLen; ++i) iv[i] = kIv[i];
  if (cipher == nullptr || ctx == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, iv) != 1)
    die(name);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> buf(kMessage, 0x5a);
  const double mb = vqbench::mbps(
      [&] {
        int outl = 0;
        if (EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(buf.size())) != 1)
          die(name);
      },
      kMessage);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return mb;
}

double referenceMac(const char* name) {
  // The provider's OMAC looks its block cipher up in the default library context, so in
  // this reference child process it has to be loaded there as well.
  static OSSL_PROVIDER* inDefault = OSSL_PROVIDER_load(nullptr, "gostprov");
  if (inDefault == nullptr) die("cannot load gostprov");
  EVP_MAC* mac = EVP_MAC_fetch(referenceContext(), name, nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) die(name);
  std::vector<uint8_t> buf(kMessage, 0x5a);
  uint8_t tag[64];
  const double mb = vqbench::mbps(
      [&] {
        size_t len = 0;
        if (EVP_MAC_init(ctx, kKey, 32, nullptr) != 1 || EVP_MAC_update(ctx, buf.data(), buf.size()) != 1 ||
            EVP_MAC_final(ctx, tag, &len, sizeof tag) != 1)
          die(name);
      },
      kMessage);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return mb;
}

constexpr unsigned kKuz = VQ_CRYPT_CIPHER_KUZNECHIK, kMagma = VQ_CRYPT_CIPHER_MAGMA;

}  // namespace

VQ_BENCH(
    kuznyechik_ctr_8k, "MB/s", [] { return oursStream(kKuz, VQ_CRYPT_MODE_CTR, 1, 8); },
    [] { return referenceStream("kuznyechik-ctr", 16); });
VQ_BENCH(
    kuznyechik_ctr_acpkm_8k, "MB/s", [] { return oursStream(kKuz, VQ_CRYPT_MODE_CTR, 2, 8); },
    [] { return referenceStream("kuznyechik-ctr-acpkm", 16); });
VQ_BENCH(
    magma_ctr_8k, "MB/s", [] { return oursStream(kMagma, VQ_CRYPT_MODE_CTR, 1, 4); },
    [] { return referenceStream("magma-ctr", 8); });
VQ_BENCH(
    gost89_cnt_meshing_8k, "MB/s", [] { return oursStream(17, VQ_CRYPT_MODE_CNT, 0, 8); },
    [] { return referenceStream("gost89-cnt", 8); });
VQ_BENCH(
    kuznyechik_omac_8k, "MB/s", [] { return oursMac(kKuz); }, [] { return referenceMac("kuznyechik-mac"); });
VQ_BENCH(
    magma_omac_8k, "MB/s", [] { return oursMac(kMagma); }, [] { return referenceMac("magma-mac"); });
VQ_BENCH(
    gost89_mac_meshing_8k, "MB/s", [] { return oursMac(17); }, [] { return referenceMac("gost-mac"); });
// MGM has no counterpart in the provider; compare with kuznyechik_ctr_8k above.
VQ_BENCH(
    kuznyechik_mgm_clmul_8k, "MB/s", [] { return oursStream(kKuz, VQ_CRYPT_MODE_MGM, 1, 16); }, nullptr);
VQ_BENCH(
    kuznyechik_mgm_portable_8k, "MB/s", [] { return oursStream(kKuz, VQ_CRYPT_MODE_MGM, 1, 16, false); },
    nullptr);
