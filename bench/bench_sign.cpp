// GOST R 34.10 signatures, verifications and VKO derivations per second on every curve.
// Ours signs with a generated key through vq_crypt_ec_sign, verifies with a public-only
// key and derives with vq_crypt_vko (Streebog-256, 8-byte UKM) against a second key's
// public half; the reference signs, verifies and derives through EVP with the Debian
// GOST engine's keys, in the child process only (the engine is never loaded where our
// code runs).

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

#include "bench.h"
#include "plugin_folder.h"
#include "vq_crypt/gost3410.h"

namespace {

// Adapts RAND_bytes to the callback's convention of 0 for success and 1 for failure; the length is
// narrowed to int before the call.
int rng(void* buf, size_t len) { return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1 ? 0 : 1; }

// Holds a library context, a signing key with a generated pair, and a verifying key built only
// from the signer's public point, plus a 0x5a-filled digest and a signature buffer shared by the
// sign and verify loops.
struct Ours {
  vq_crypt_ctx* ctx = nullptr;
  vq_crypt_ec_key* signer = nullptr;
  vq_crypt_ec_key* verifier = nullptr;
  std::vector<uint8_t> digest, sig;

  // The digest is as long as the curve's private key and the signature buffer twice that; for a
  // 32-byte key, that is a 32-byte digest and a 64-byte signature.
  explicit Ours(int curve) {
    vq_crypt_callbacks cb{rng, nullptr, nullptr, nullptr};
    size_t size = vq_crypt_ec_get_private_key_size(curve);
    digest.assign(size, 0x5a);
    sig.assign(2 * size, 0);
    std::vector<uint8_t> pub(2 * size);
    size_t len = pub.size();
    // The chain stops at the first step that fails, so later handles stay null; the verifier is
    // set from the public point with no private part.
    if (vq_crypt_create(&cb, &ctx) != VQ_CRYPT_OK || vq_crypt_ec_key_create(ctx, 1, curve, &signer) != VQ_CRYPT_OK ||
        vq_crypt_ec_generate_key_pair(signer) != VQ_CRYPT_OK ||
        vq_crypt_ec_get_public_key(signer, pub.data(), &len) != VQ_CRYPT_OK ||
        vq_crypt_ec_key_create(ctx, 1, curve, &verifier) != VQ_CRYPT_OK ||
        vq_crypt_ec_set_key_pair(verifier, pub.data(), pub.size(), nullptr, 0, 1) != VQ_CRYPT_OK) {
      std::fprintf(stderr, "key setup failed for curve %d\n", curve);
      return;
    }
    // One signature is made here so that oursVerify starts from a signature over the same digest;
    // its result is not checked, and a bad signature shows up there as verify failures.
    len = sig.size();
    vq_crypt_ec_sign(signer, digest.data(), digest.size(), sig.data(), &len);
  }
  ~Ours() {
    vq_crypt_ec_key_destroy(signer);
    vq_crypt_ec_key_destroy(verifier);
    vq_crypt_destroy(ctx);
  }
  // Callers treat a null verifier as failed setup and report -1.
  bool ok() const { return verifier != nullptr; }
};

// Returns -1 if setup failed, otherwise signatures per second; len is reset on each call because
// signing writes back the length it produced.
double oursSign(int curve) {
  Ours o(curve);
  if (!o.ok()) return -1;
  return vqbench::rate([&] {
    size_t len = o.sig.size();
    vq_crypt_ec_sign(o.signer, o.digest.data(), o.digest.size(), o.sig.data(), &len);
  });
}

// Any nonzero return from verify counts as a failure, and a single failure turns the whole figure
// into -1 instead of a rate.
double oursVerify(int curve) {
  Ours o(curve);
  if (!o.ok()) return -1;
  int failures = 0;
  double r = vqbench::rate([&] {
    failures += vq_crypt_ec_verify(o.verifier, o.digest.data(), o.digest.size(), o.sig.data(), o.sig.size()) != 0;
  });
  return failures ? -1 : r;
}

// Reference: the Debian GOST engine in this (child) process.
struct Reference {
  ENGINE* engine = nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* sctx = nullptr;
  std::vector<uint8_t> digest, sig;

  // The signature buffer gets 16 bytes beyond twice the size, for example 80 bytes when size is
  // 32.
  Reference(int nid, const char* paramset, size_t size) : digest(size, 0x5a), sig(2 * size + 16) {
    engine = vqbench::debianGostEngine();
    if (!engine) return;
    // The signing context is made only from a generated key, so the message also covers failed key
    // generation.
    pkey = generate(nid, paramset);
    if (pkey) sctx = EVP_PKEY_CTX_new(pkey, engine);
    if (!sctx) std::fprintf(stderr, "GOST engine key generation failed\n");
  }
  // Returns a new key for nid with the named paramset, or null if the context, keygen init,
  // paramset control or keygen fails; the keygen context is always freed.
  EVP_PKEY* generate(int nid, const char* paramset) const {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(nid, engine);
    if (kctx && EVP_PKEY_keygen_init(kctx) > 0 && EVP_PKEY_CTX_ctrl_str(kctx, "paramset", paramset) > 0)
      EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    return key;
  }
  ~Reference() {
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_free(pkey);
    // Engine teardown runs only when an engine was obtained.
    if (engine) {
      ENGINE_finish(engine);
      ENGINE_free(engine);
    }
  }
};

double referenceSign(int nid, const char* paramset, size_t size) {
  Reference r(nid, paramset, size);
  if (!r.sctx || EVP_PKEY_sign_init(r.sctx) <= 0) return -1;
  return vqbench::rate([&] {
    size_t len = r.sig.size();
    EVP_PKEY_sign(r.sctx, r.sig.data(), &len, r.digest.data(), r.digest.size());
  });
}

// Signs once with the same context and then re-initialises it for verification; len keeps the
// length the signature actually has, so verify checks those bytes and not the whole buffer.
double referenceVerify(int nid, const char* paramset, size_t size) {
  Reference r(nid, paramset, size);
  size_t len = r.sig.size();
  if (!r.sctx || EVP_PKEY_sign_init(r.sctx) <= 0 ||
      EVP_PKEY_sign(r.sctx, r.sig.data(), &len, r.digest.data(), r.digest.size()) <= 0 ||
      EVP_PKEY_verify_init(r.sctx) <= 0)
    return -1;
  int failures = 0;
  double rate = vqbench::rate([&] {
    failures += EVP_PKEY_verify(r.sctx, r.sig.data(), len, r.digest.data(), r.digest.size()) != 1;
  });
  return failures ? -1 : rate;
}

// Two independent key sets: the derivation uses o's private key with peer's public point, which is
// 64 bytes for a 32-byte curve and 128 for a 64-byte one, into a 32-byte output.
double oursVko(int curve) {
  Ours o(curve), peer(curve);
  if (!o.ok() || !peer.ok()) return -1;
  std::vector<uint8_t> pub(2 * o.digest.size()), out(32);
  size_t len = pub.size();
  // Fetching the public point once keeps its cost out of the timed loop.
  if (vq_crypt_ec_get_public_key(peer.signer, pub.data(), &len) != VQ_CRYPT_OK) return -1;
  const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int failures = 0;
  double r = vqbench::rate([&] {
    size_t outLen = out.size();
    failures += vq_crypt_vko(1, o.signer, pub.data(), pub.size(), ukm, sizeof ukm, out.data(), &outLen) != 0;
  });
  return failures ? -1 : r;
}

// The peer key uses the same nid and paramset as the local key; the output buffer holds 64 bytes,
// and len is reset on each call because derive writes back the length.
double referenceVko(int nid, const char* paramset, size_t size) {
  Reference r(nid, paramset, size);
  if (!r.sctx) return -1;
  EVP_PKEY* peer = r.generate(nid, paramset);
  unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> out(64);
  bool ready = peer && EVP_PKEY_derive_init(r.sctx) > 0 && EVP_PKEY_derive_set_peer(r.sctx, peer) > 0;
  EVP_PKEY_free(peer);  // the context holds its own reference
  if (!ready) return -1;
  int failures = 0;
  double rate = vqbench::rate([&] {
    size_t len = out.size();
    // The engine takes the UKM per derivation.
    failures += EVP_PKEY_CTX_ctrl(r.sctx, -1, -1, EVP_PKEY_CTRL_SET_IV, sizeof ukm, ukm) <= 0 ||
                EVP_PKEY_derive(r.sctx, out.data(), &len) <= 0;
  });
  return failures ? -1 : rate;
}

// The GOST R 34.10-2012 key types the reference uses for the 32-byte and 64-byte cases.
constexpr int k256 = NID_id_GostR3410_2012_256;
constexpr int k512 = NID_id_GostR3410_2012_512;

}  // namespace

// Each case pairs our curve number with a reference key type, paramset and size: 42 to 45 go with
// the 256-bit TCA, A, B and C sets at 32 bytes, and 74 to 76 go with the 512-bit A, B and C sets
// at 64 bytes.
VQ_BENCH(sign_curve42, "ops/s", [] { return oursSign(42); }, [] { return referenceSign(k256, "TCA", 32); });
VQ_BENCH(sign_curve43, "ops/s", [] { return oursSign(43); }, [] { return referenceSign(k256, "A", 32); });
VQ_BENCH(sign_curve44, "ops/s", [] { return oursSign(44); }, [] { return referenceSign(k256, "B", 32); });
VQ_BENCH(sign_curve45, "ops/s", [] { return oursSign(45); }, [] { return referenceSign(k256, "C", 32); });
VQ_BENCH(sign_curve74, "ops/s", [] { return oursSign(74); }, [] { return referenceSign(k512, "A", 64); });
VQ_BENCH(sign_curve75, "ops/s", [] { return oursSign(75); }, [] { return referenceSign(k512, "B", 64); });
VQ_BENCH(sign_curve76, "ops/s", [] { return oursSign(76); }, [] { return referenceSign(k512, "C", 64); });
// The verify cases use the same curve-to-paramset pairing as the sign cases.
VQ_BENCH(verify_curve42, "ops/s", [] { return oursVerify(42); }, [] { return referenceVerify(k256, "TCA", 32); });
VQ_BENCH(verify_curve43, "ops/s", [] { return oursVerify(43); }, [] { return referenceVerify(k256, "A", 32); });
VQ_BENCH(verify_curve44, "ops/s", [] { return oursVerify(44); }, [] { return referenceVerify(k256, "B", 32); });
VQ_BENCH(verify_curve45, "ops/s", [] { return oursVerify(45); }, [] { return referenceVerify(k256, "C", 32); });
VQ_BENCH(verify_curve74, "ops/s", [] { return oursVerify(74); }, [] { return referenceVerify(k512, "A", 64); });
VQ_BENCH(verify_curve75, "ops/s", [] { return oursVerify(75); }, [] { return referenceVerify(k512, "B", 64); });
VQ_BENCH(verify_curve76, "ops/s", [] { return oursVerify(76); }, [] { return referenceVerify(k512, "C", 64); });
// The VKO cases pair curves the same way again; the size passed to the reference only sets its
// digest and signature buffers.
VQ_BENCH(vko_curve42, "ops/s", [] { return oursVko(42); }, [] { return referenceVko(k256, "TCA", 32); });
VQ_BENCH(vko_curve43, "ops/s", [] { return oursVko(43); }, [] { return referenceVko(k256, "A", 32); });
VQ_BENCH(vko_curve44, "ops/s", [] { return oursVko(44); }, [] { return referenceVko(k256, "B", 32); });
VQ_BENCH(vko_curve45, "ops/s", [] { return oursVko(45); }, [] { return referenceVko(k256, "C", 32); });
VQ_BENCH(vko_curve74, "ops/s", [] { return oursVko(74); }, [] { return referenceVko(k512, "A", 64); });
VQ_BENCH(vko_curve75, "ops/s", [] { return oursVko(75); }, [] { return referenceVko(k512, "B", 64); });
VQ_BENCH(vko_curve76, "ops/s", [] { return oursVko(76); }, [] { return referenceVko(k512, "C", 64); });
