// Throughput of the cipher object's modes and MACs on 8 KiB messages against the Debian GOST
// provider (gostprov in a private library context, in the reference child process).
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <vector>

#include "bench.h"
#include "cipher_common.h"
#include "vq_crypt/vq_crypt.h"

namespace {

using vqbench::cryptContext;
using vqbench::die;
using vqbench::kCipherKey;

constexpr size_t kMessage = 8192;

// Its tail is zero: the IVs of 8 bytes and fewer are its head.
const uint8_t kIv[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};

// Our stream cipher: one object keyed once, 8 KiB updates continuing the stream.
double oursStream(unsigned id, int mode, int meshing, size_t ivLen, bool clmul = true) {
  vq_crypt_ctx* ctx = cryptContext();
  const uint8_t savedClmul = ctx->clmul;
  ctx->clmul = clmul ? savedClmul : 0;
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(ctx, id, &c) != VQ_CRYPT_OK) die("cipher");
  vq_crypt_cipher_params p{};
  p.mode = mode;
  p.meshing = meshing;
  p.iv = kIv;
  p.iv_len = ivLen;
  if (vq_crypt_cipher_encrypt_init(c, kCipherKey, 32, &p) != VQ_CRYPT_OK) die("init");
  const double mb = vqbench::cipherObjectMbps(c, true, kMessage);
  ctx->clmul = savedClmul;
  return mb;
}

// Our MAC: init, one 8 KiB update and final per message.
double oursMac(unsigned id) {
  vq_crypt_cipher* c = nullptr;
  if (vq_crypt_cipher_create(cryptContext(), id, &c) != VQ_CRYPT_OK) die("cipher");
  std::vector<uint8_t> buf(kMessage, 0x5a);
  uint8_t tag[16];
  vq_crypt_mac_params p{};
  const double mb = vqbench::mbps(
      [&] {
        size_t len = sizeof tag;
        vq_crypt_mac_init(c, kCipherKey, 32, &p);
        vq_crypt_mac_update(c, buf.data(), buf.size());
        vq_crypt_mac_final(c, tag, &len);
      },
      kMessage);
  vq_crypt_cipher_destroy(c);
  return mb;
}

double referenceStream(const char* name) {
  return vqbench::referenceCipherMbps(name, kIv, true, kMessage);
}

double referenceMac(const char* name) {
  // The provider's OMAC looks its block cipher up in the default library context, so in
  // this reference child process it has to be loaded there as well.
  static OSSL_PROVIDER* inDefault = OSSL_PROVIDER_load(nullptr, "gostprov");
  if (inDefault == nullptr) die("cannot load gostprov");
  EVP_MAC* mac = EVP_MAC_fetch(vqbench::referenceContext(), name, nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) die(name);
  std::vector<uint8_t> buf(kMessage, 0x5a);
  uint8_t tag[64];
  const double mb = vqbench::mbps(
      [&] {
        size_t len = 0;
        if (EVP_MAC_init(ctx, kCipherKey, 32, nullptr) != 1 || EVP_MAC_update(ctx, buf.data(), buf.size()) != 1 ||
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
    [] { return referenceStream("kuznyechik-ctr"); });
VQ_BENCH(
    kuznyechik_ctr_acpkm_8k, "MB/s", [] { return oursStream(kKuz, VQ_CRYPT_MODE_CTR, 2, 8); },
    [] { return referenceStream("kuznyechik-ctr-acpkm"); });
VQ_BENCH(
    magma_ctr_8k, "MB/s", [] { return oursStream(kMagma, VQ_CRYPT_MODE_CTR, 1, 4); },
    [] { return referenceStream("magma-ctr"); });
VQ_BENCH(
    gost89_cnt_meshing_8k, "MB/s", [] { return oursStream(17, VQ_CRYPT_MODE_CNT, 0, 8); },
    [] { return referenceStream("gost89-cnt"); });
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
