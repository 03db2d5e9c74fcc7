// DER input to the engine's GOST key decoders: private keys (PKCS#8), public keys,
// key parameters, the key-transport structures, and a key transport decrypted with
// keys of each GOST type. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "engine_env.h"
#include "gost_asn1.h"

namespace {

// Order matters: the index into this table and gKeys is what selectors 2–4 reach via which - 2 and
// selectors 9–11 via which - 9.
const int kTypes[] = {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512};
EVP_PKEY* gKeys[3];

// Returns null if the context, keygen init, paramset setting or generation fails; only the key
// generated here is handed back to the caller.
EVP_PKEY* generate(int type, const char* paramset) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", paramset) == 1)
    EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// What a decoded key shows: its re-encoding and its printed form.
void use(EVP_PKEY* key) {
  // Takes ownership of the decoded key and frees it; the re-encoding and printed text are
  // discarded, since only running those paths matters.
  if (!key) return;
  unsigned char* der = nullptr;
  if (i2d_PUBKEY(key, &der) > 0) OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  EVP_PKEY_print_public(bio, key, 0, nullptr);
  EVP_PKEY_print_params(bio, key, 0, nullptr);
  BIO_free(bio);
  EVP_PKEY_free(key);
}

// d2i gets a null target, so it allocates a fresh object, which is freed at once (null when
// decoding fails); p is a copy, so the caller's pointer does not advance.
template <class T, class Free>
void decode(T* (*d2i)(T**, const unsigned char**, long), Free free, const unsigned char* p, long len) {
  free(d2i(nullptr, &p, len));
}

void decrypt(EVP_PKEY* key, const unsigned char* in, size_t len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  unsigned char out[64];
  // outlen starts as the 64-byte capacity of out; the decrypted bytes and return value are
  // ignored.
  size_t outlen = sizeof out;
  if (ctx && EVP_PKEY_decrypt_init(ctx) == 1) EVP_PKEY_decrypt(ctx, out, &outlen, in, len);
  EVP_PKEY_CTX_free(ctx);
}

void writeSeed(const char* dir, const std::string& name, unsigned char which, const unsigned char* der, int len) {
  // A seed file is the selector byte followed by the encoding, the layout LLVMFuzzerTestOneInput
  // splits apart; a failed encoding or write aborts.
  if (len <= 0) std::abort();
  std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
  out.put(static_cast<char>(which));
  out.write(reinterpret_cast<const char*>(der), len);
  if (!out) std::abort();
}

// With VQ_FUZZ_WRITE_SEEDS=DIR: the engine's own encodings of each key type, for the
// seed corpus.
void writeSeeds(const char* dir) {
  for (int i = 0; i < 3; ++i) {
    const std::string type = std::to_string(i);
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(gKeys[i], &der);
    // When the key converts to PKCS#8, that encoding replaces the i2d_PrivateKey one.
    if (PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(gKeys[i])) {
      OPENSSL_free(der);
      der = nullptr;
      len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
    writeSeed(dir, "private-" + type, 0, der, len);
    OPENSSL_free(der);
    der = nullptr;
    len = i2d_PUBKEY(gKeys[i], &der);
    writeSeed(dir, "public-" + type, 1, der, len);
    OPENSSL_free(der);
    der = nullptr;
    if (i == 0) {  // only GOST 2001 keys have parameters of their own
      len = i2d_KeyParams(gKeys[i], &der);
      writeSeed(dir, "params-" + type, 2, der, len);
      OPENSSL_free(der);
    }
    // A session key wrapped for the key itself.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(gKeys[i], nullptr);
    // A 32-byte key whose first three bytes are 1, 2, 3 and the rest zero.
    const unsigned char cek[32] = {1, 2, 3};
    unsigned char wrapped[512];
    size_t wrappedLen = sizeof wrapped;
    if (!ctx || EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_encrypt(ctx, wrapped, &wrappedLen, cek, sizeof cek) != 1)
      std::abort();
    EVP_PKEY_CTX_free(ctx);
    // Selector 9 + i replays against gKeys[i], e.g. i = 1 gives byte 10, and 10 % 12 - 9 picks
    // gKeys[1]; the 2001 output is also stored under selector 5 for the transport structure
    // decoder.
    writeSeed(dir, "transport-" + type, static_cast<unsigned char>(9 + i), wrapped, static_cast<int>(wrappedLen));
    if (i == 0) writeSeed(dir, "transport-structure", 5, wrapped, static_cast<int>(wrappedLen));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadEngineOrAbort();
  for (int i = 0; i < 3; ++i)
    if (!(gKeys[i] = generate(kTypes[i], "A"))) std::abort();
  if (const char* dir = std::getenv("VQ_FUZZ_WRITE_SEEDS")) {
    writeSeeds(dir);
    // Seed writing ends the process before any input is fuzzed.
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte.
  if (size == 0) return 0;
  const unsigned char* p = data + 1;
  const long len = static_cast<long>(size - 1);
  // Any byte value picks a case, e.g. 14 % 12 = 2, the parameter decoder for kTypes[0].
  const unsigned which = data[0] % 12;
  switch (which) {
    case 0:
      use(d2i_AutoPrivateKey(nullptr, &p, len));
      break;
    case 1:
      use(d2i_PUBKEY(nullptr, &p, len));
      break;
    case 2:
    case 3:
    case 4:
      use(d2i_KeyParams(kTypes[which - 2], nullptr, &p, len));
      break;
    case 5:
      decode(d2i_GOST_KEY_TRANSPORT, GOST_KEY_TRANSPORT_free, p, len);
      break;
    case 6:
      decode(d2i_PSKeyTransport_gost, PSKeyTransport_gost_free, p, len);
      break;
    case 7:
      decode(d2i_GOST_CIPHER_PARAMS, GOST_CIPHER_PARAMS_free, p, len);
      // Both decoders see the same bytes, because decode leaves p where it was.
      decode(d2i_GOST2015_CIPHER_PARAMS, GOST2015_CIPHER_PARAMS_free, p, len);
      break;
    case 8:
      decode(d2i_MASKED_GOST_KEY, MASKED_GOST_KEY_free, p, len);
      decode(d2i_GOST_KEY_PARAMS, GOST_KEY_PARAMS_free, p, len);
      break;
    default:
      // Only 9, 10 and 11 reach here, selecting gKeys[0] to gKeys[2].
      decrypt(gKeys[which - 9], p, static_cast<size_t>(len));
      break;
  }
  // Errors left by failed decodes are dropped so the queue does not grow from one input to the
  // next.
  ERR_clear_error();
  return 0;
}
