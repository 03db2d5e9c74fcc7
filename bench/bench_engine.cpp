// Ciphers and digests through EVP with our engine as the default, 8 KiB per call, against
// the Debian GOST provider (gostprov in a private library context, in the reference child
// process; its CTR-ACPKM-OMAC cannot be set up, so that case has no reference). The
// figures show what the EVP layer costs on top of the primitives (compare
// kuznyechik_ctr_8k, magma_ctr_8k, gost89_cnt_meshing_8k, streebog256_8k, streebog512_8k).
#if defined(VQ_BENCH_ENGINE)

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench.h"
#include "vqengine/vqengine.h"

namespace {

constexpr size_t kMessage = 8192;
const uint8_t kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                          0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                          0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kIv[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0,
                         0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0, 0x01, 0x12};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_engine: %s\n", what);
  std::exit(2);
}

// Our engine, default for ciphers and digests while a case runs.
struct EngineScope {
  EngineScope() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (vq_eng_load_engine() != 1 || ENGINE_init(vq_eng_get0_engine()) != 1 ||
        ENGINE_set_default(vq_eng_get0_engine(), ENGINE_METHOD_CIPHERS | ENGINE_METHOD_DIGESTS) != 1)
      die("engine");
  }
  ~EngineScope() {
    ENGINE* e = vq_eng_get0_engine();
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_digests(e);
    ENGINE_finish(e);
    vq_eng_unload_engine();
  }
};

// One EVP_EncryptUpdate of 8 KiB per call; `cipher` comes from our engine or the provider.
// -1 when the provider cannot set the cipher up (its CTR-ACPKM-OMAC cannot).
double encrypt(const EVP_CIPHER* cipher, const char* name, bool reference = false) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || ctx == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, kIv) != 1) {
    if (!reference) die(name);
    EVP_CIPHER_CTX_free(ctx);
    return -1;
  }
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
  return mb;
}

double digest(const EVP_MD* md, const char* name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) die(name);
  std::vector<uint8_t> msg(kMessage, 0x5a);
  uint8_t out[64];
  const double mb = vqbench::mbps(
      [&] {
        unsigned len = sizeof out;
        if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, msg.data(), msg.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, out, &len) != 1)
          die(name);
        msg[0] ^= out[0];
      },
      kMessage);
  EVP_MD_CTX_free(ctx);
  return mb;
}

double oursCipher(const char* name) {
  EngineScope scope;
  return encrypt(EVP_get_cipherbyname(name), name);
}

double oursDigest(const char* name) {
  EngineScope scope;
  return digest(EVP_get_digestbyname(name), name);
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

double referenceCipher(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(referenceContext(), name, nullptr);
  const double mb = encrypt(cipher, name, true);
  EVP_CIPHER_free(cipher);
  return mb;
}

double referenceDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(referenceContext(), name, nullptr);
  const double mb = digest(md, name);
  EVP_MD_free(md);
  return mb;
}

}  // namespace

VQ_BENCH(
    engine_kuznyechik_ctr_8k, "MB/s", [] { return oursCipher("kuznyechik-ctr"); },
    [] { return referenceCipher("kuznyechik-ctr"); });
VQ_BENCH(
    engine_magma_ctr_8k, "MB/s", [] { return oursCipher("magma-ctr"); },
    [] { return referenceCipher("magma-ctr"); });
VQ_BENCH(
    engine_gost89_cnt_8k, "MB/s", [] { return oursCipher("gost89-cnt"); },
    [] { return referenceCipher("gost89-cnt"); });
VQ_BENCH(
    engine_kuznyechik_ctr_acpkm_omac_8k, "MB/s", [] { return oursCipher("kuznyechik-ctr-acpkm-omac"); },
    [] { return referenceCipher("kuznyechik-ctr-acpkm-omac"); });
VQ_BENCH(
    engine_md_gost12_256_8k, "MB/s", [] { return oursDigest("md_gost12_256"); },
    [] { return referenceDigest("md_gost12_256"); });
VQ_BENCH(
    engine_md_gost12_512_8k, "MB/s", [] { return oursDigest("md_gost12_512"); },
    [] { return referenceDigest("md_gost12_512"); });

#endif  // VQ_BENCH_ENGINE
