// GOST R 34.10 keys, signatures and VKO: published vectors and the behaviour at the edges.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "ec_key.h"
#include "ec_test_util.h"
#include "vectors.h"
#include "vq_crypt/gost3410.h"
#include "vq_crypt/hash.h"

using namespace ectest;
using vqtest::Bytes;
using vqtest::reversed;
using vqtest::unhex;

namespace {

// Random callbacks: a queue of scripted draws, then the system's randomness.
std::vector<Bytes> gDraws;
// Each call takes the oldest scripted draw. A draw whose length differs from the request is still
// removed but reported as failure (1), which scripts exactly one failing callback. With the queue
// empty, the call returns 0 when RAND_bytes succeeds and 1 otherwise. gDraws is global, so draws
// left behind feed the next call anywhere in the binary.
int scriptedRng(void* buf, size_t len) {
  if (!gDraws.empty()) {
    Bytes d = gDraws.front();
    gDraws.erase(gDraws.begin());
    if (d.size() != len) return 1;
    std::memcpy(buf, d.data(), len);
    return 0;
  }
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1 ? 0 : 1;
}

// These deleters let Ctx and Key release the library objects on every exit path, including thrown
// errors and failed assertions.
struct CtxFree {
  void operator()(vq_crypt_ctx* c) const { vq_crypt_destroy(c); }
};
struct KeyFree {
  void operator()(vq_crypt_ec_key* k) const { vq_crypt_ec_key_destroy(k); }
};
using Ctx = std::unique_ptr<vq_crypt_ctx, CtxFree>;
using Key = std::unique_ptr<vq_crypt_ec_key, KeyFree>;

// Defaults to the scripted callback, so draws queued in gDraws reach every key made from this
// context.
Ctx makeCtx(vq_crypt_rng_fn rng = scriptedRng) {
  vq_crypt_callbacks cb{rng, nullptr, nullptr, nullptr};
  vq_crypt_ctx* ctx = nullptr;
  if (vq_crypt_create(&cb, &ctx) != VQ_CRYPT_OK) throw std::runtime_error("vq_crypt_create");
  return Ctx(ctx);
}

// Throws instead of returning null, so a caller never holds an empty Key.
Key makeKey(vq_crypt_ctx* ctx, int curve) {
  vq_crypt_ec_key* key = nullptr;
  if (vq_crypt_ec_key_create(ctx, 1, curve, &key) != VQ_CRYPT_OK) throw std::runtime_error("key_create");
  return Key(key);
}

// The first call, with a null buffer, is a size query that sets len. The second call fills the
// sized buffer.
Bytes publicKey(vq_crypt_ec_key* key) {
  size_t len = 0;
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_public_key(key, nullptr, &len));
  Bytes out(len);
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_public_key(key, out.data(), &len));
  return out;
}

// The buffer holds two digest lengths, r then s. len is not used to resize the result.
Bytes sign(vq_crypt_ec_key* key, const Bytes& digest) {
  size_t len = 2 * digest.size();
  Bytes sig(len);
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_sign(key, digest.data(), digest.size(), sig.data(), &len));
  return sig;
}

// An empty UKM goes in as a null pointer with length 0. The 64-byte buffer fits either output
// length. On success the result is cut to the reported length; on any other code it is emptied, so
// a refused call yields an empty vector.
Bytes vko(int variant, vq_crypt_ec_key* key, const Bytes& peer, const Bytes& ukm, int expectRc = VQ_CRYPT_OK) {
  Bytes out(64);
  size_t len = out.size();
  int rc = vq_crypt_vko(variant, key, peer.data(), peer.size(), ukm.empty() ? nullptr : ukm.data(), ukm.size(),
                        out.data(), &len);
  EXPECT_EQ(expectRc, rc);
  out.resize(rc == VQ_CRYPT_OK ? len : 0);
  return out;
}

// Returns the low `size` bytes of w in little-endian order. For example, size 32 reads four words.
Bytes leOf(const uint64_t* w, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return b;
}

// The test curves of the published signature examples, which no key id names: records
// reducing with OpenSSL's BN, put under a key of the same size.
const uint64_t* testP(int which);
// Reduces a 2n-word value modulo the test curve's p with BN_mod. Which == 256 uses n = 4, and any
// other value uses n = 8. Each instantiation keeps one BN_CTX for the life of the process.
template <int Which>
void bnReduce(const uint64_t* in, uint64_t* out) {
  size_t n = Which == 256 ? 4 : 8;
  static BN_CTX* ctx = BN_CTX_new();
  Bn x = toBn(in, 2 * n), p = toBn(testP(Which), n), r(BN_new());
  BN_mod(r.get(), x.get(), p.get(), ctx);
  Words w = fromBn(r.get(), n);
  std::memcpy(out, w.data(), 8 * n);
}

// Each hex string is left-padded with zeros to 2·size digits, reversed into little-endian bytes,
// and ORed into words, which is why the record is zeroed first. The cofactor is 1 and doubling
// uses the default routine.
vq_crypt_ec_curve curveFromHex(size_t size, const char* p, const char* a, const char* b, const char* q,
                               const char* gx, const char* gy, vq_crypt_ec_reduce_fn reduce) {
  vq_crypt_ec_curve c;
  std::memset(&c, 0, sizeof c);
  auto set = [&](uint64_t* dst, const char* hex) {
    Bytes le = reversed(unhex(std::string(size * 2 - std::strlen(hex), '0') + hex));
    for (size_t i = 0; i < size; ++i) dst[i / 8] |= static_cast<uint64_t>(le[i]) << (8 * (i % 8));
  };
  set(c.p, p);
  set(c.a, a);
  set(c.b, b);
  set(c.q, q);
  set(c.gx, gx);
  set(c.gy, gy);
  c.size = size;
  c.words = size / 8;
  // q_bits is the real bit length of q, so a q whose top bits are zero gives fewer than 8·size
  // bits.
  c.q_bits = static_cast<unsigned>(BN_num_bits(toBn(c.q, c.words).get()));
  c.cofactor = 1;
  c.reduce = reduce;
  c.dbl = vq_crypt_ec_jacobian_double_default;
  return c;
}

// Built during static initialization from hex. reduce points at the BN-based reducer of the same
// size.
const vq_crypt_ec_curve kTest256 = curveFromHex(
    32, "8000000000000000000000000000000000000000000000000000000000000431", "7",
    "5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e",
    "8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3", "2",
    "08e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8", bnReduce<256>);

const vq_crypt_ec_curve kTest512 = curveFromHex(
    64,
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15df1d852741af4704a0458047e80e4546d35b8336fac224dd"
    "81664bbf528be6373",
    "7",
    "1cff0806a31116da29d8cfa54e57eb748bc5f377e49400fdd788b649eca1ac4361834013b2ad7322480a89ca58e0cf74bc9e540c2add6897f"
    "ad0a3084f302adc",
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15da82f2d7ecb1dbac719905c5eecc423f1d86e25edbe23c595d"
    "644aaf187e6e6df",
    "24d19cc64572ee30f396bf6ebbfd7a6c5213b3b3d7057cc825f91093a68cd762fd60611262cd838dc6b60aa7eee804e28bc849977fac33b4b"
    "530f1b120248a9a",
    "2bb312a43bd2ce6e0d020613c857acddcfbf061e91e5f2c3f32447c259f39b2c83ab156d77f1496bf7eb3351e1ee4e43dc1a18b91b24640b6"
    "dbb92cb1add371e",
    bnReduce<512>);

// Defined after the records; bnReduce reaches it only at call time.
const uint64_t* testP(int which) { return which == 256 ? kTest256.p : kTest512.p; }

// A key on a project curve or on a test curve named by a vector record.
Key keyFor(vq_crypt_ctx* ctx, const vqtest::Record& r) {
  // A missing project_curve_id reads as "none". Any value not starting with "none" is parsed as a
  // key id and used directly.
  const std::string id = r.has("project_curve_id") ? r.str("project_curve_id") : "none";
  size_t size = r.has("size") ? static_cast<size_t>(r.num("size")) : 0;
  if (id.rfind("none", 0) != 0) return makeKey(ctx, std::stoi(id));
  // Without a size field, a curve name containing "512" selects 64 bytes, and any other name
  // selects 32.
  if (size == 0) size = r.str("curve").find("512") != std::string::npos ? 64 : 32;
  // The key is created on a project curve of the same size and then pointed at the test record, so
  // sizes and buffers agree with the record.
  Key key = makeKey(ctx, size == 32 ? 43 : 74);
  key->curve = size == 32 ? &kTest256 : &kTest512;
  return key;
}

TEST(Gost3410Vectors, PublishedSignatures) {
  Ctx ctx = makeCtx();
  int count = 0;
  for (const auto& r : vqtest::loadVectors("gostr3410.txt")) {
    if (r.fields.empty()) continue;  // the file's header
    SCOPED_TRACE(r.title);
    Key key = keyFor(ctx.get(), r);
    Bytes pub = r.bytes("public_key"), priv = r.bytes("private_key"), digest = r.bytes("digest"),
          sig = r.bytes("signature");
    // The public key is the private key's point, and the pair passes the full check.
    ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, priv.data(), priv.size(), 0));
    EXPECT_EQ(pub, publicKey(key.get()));
    // Some published keys are not reduced modulo q: the full check refuses them.
    Bn d(BN_lebin2bn(priv.data(), static_cast<int>(priv.size()), nullptr)), q = toBn(key->curve->q, key->curve->words);
    // BN_lebin2bn reads the private key little-endian, as the library does.
    bool inRange = BN_cmp(d.get(), q.get()) < 0;
    EXPECT_EQ(inRange ? VQ_CRYPT_OK : VQ_CRYPT_ERR_INVALID_KEY,
              vq_crypt_ec_set_key_pair(key.get(), pub.data(), pub.size(), priv.data(), priv.size(), 1));
    // Both halves are stored without checks, so signing and verifying below run even for an
    // unreduced private key.
    ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(key.get(), pub.data(), pub.size(), priv.data(), priv.size(), 0));
    if (r.has("k_le")) {
      // A draw of 0 is refused; the example's k, drawn with 8 more bytes, is used next.
      Bytes k = r.bytes("k_le");
      // The nonce draw is 8 bytes longer than the field size, so the example k is padded with 8
      // zero bytes, which leaves its value unchanged.
      k.resize(k.size() + 8, 0);
      // There are two draws. The all-zero one is refused, and the retry takes the example k, so
      // the signature must equal the published one byte for byte.
      gDraws = {Bytes(k.size(), 0), k};
      EXPECT_EQ(sig, sign(key.get(), digest));
      // Clearing drops any draw that signing did not consume, so it cannot reach the next record.
      gDraws.clear();
    }
    Key verifier = keyFor(ctx.get(), r);
    ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(verifier.get(), pub.data(), pub.size(), nullptr, 0, 1));
    EXPECT_EQ(VQ_CRYPT_OK,
              vq_crypt_ec_verify(verifier.get(), digest.data(), digest.size(), sig.data(), sig.size()));
    // The flipped bits are the lowest bit of r and a bit in the middle of the signature. For a
    // 64-byte signature these are bit 259 (bit 3 of the first byte of s) and bit 503 (the top bit
    // of the second-to-last byte).
    for (size_t bit : {size_t{0}, sig.size() * 4 + 3, sig.size() * 8 - 9}) {
      Bytes bad = sig;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_EQ(VQ_CRYPT_ERR_INVALID_SIGNATURE,
                vq_crypt_ec_verify(verifier.get(), digest.data(), digest.size(), bad.data(), bad.size()));
    }
    Bytes otherDigest = digest;
    // Changing one bit in the digest's first byte must also make the published signature fail.
    otherDigest[0] ^= 1;
    EXPECT_EQ(VQ_CRYPT_ERR_INVALID_SIGNATURE,
              vq_crypt_ec_verify(verifier.get(), otherDigest.data(), otherDigest.size(), sig.data(), sig.size()));
    // Our own signature with a fresh nonce verifies too.
    Bytes own = sign(key.get(), digest);
    EXPECT_EQ(VQ_CRYPT_OK,
              vq_crypt_ec_verify(verifier.get(), digest.data(), digest.size(), own.data(), own.size()));
    ++count;
  }
  // The file must yield exactly nine signature records, so a dropped or unparsed record fails
  // here.
  EXPECT_EQ(9, count);
}

TEST(Gost3410Vectors, PublishedVkoAndKegAgreements) {
  Ctx ctx = makeCtx();
  int count = 0;
  for (const auto& r : vqtest::loadVectors("vko.txt")) {
    if (r.fields.empty()) continue;  // the file's header
    SCOPED_TRACE(r.title);
    Key a = keyFor(ctx.get(), r);
    if (r.has("keg")) {
      // Key export generation: the VKO UKM is the first 16 bytes of H read big-endian.
      Bytes priv = r.bytes("private_key"), peer = r.bytes("peer_public_key");
      Bytes h = r.bytes("ukm");
      Bytes ukm = reversed(Bytes(h.begin(), h.begin() + 16));
      ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(a.get(), nullptr, 0, priv.data(), priv.size(), 0));
      EXPECT_EQ(r.bytes("public_key_own"), publicKey(a.get()));
      // 256-bit keys compare the variant-1 agreement with the vko field. 512-bit keys compare the
      // variant-2 agreement with the keg field.
      if (a->curve->size == 32) EXPECT_EQ(r.bytes("vko"), vko(1, a.get(), peer, ukm));
      else EXPECT_EQ(r.bytes("keg"), vko(2, a.get(), peer, ukm));
      ++count;
      continue;
    }
    // The record names the variant, and its UKM bytes are passed exactly as read.
    int variant = static_cast<int>(r.num("variant"));
    Bytes privA = r.bytes("private_key_a"), pubB = r.bytes("public_key_b"), ukm = r.bytes("ukm");
    ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(a.get(), nullptr, 0, privA.data(), privA.size(), 0));
    EXPECT_EQ(r.bytes("public_key_a"), publicKey(a.get()));
    EXPECT_EQ(r.bytes("vko"), vko(variant, a.get(), pubB, ukm));
    // When B's private key is present, B's side must reach the same secret using A's public key.
    if (r.has("private_key_b")) {
      Key b = keyFor(ctx.get(), r);
      Bytes privB = r.bytes("private_key_b");
      ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(b.get(), nullptr, 0, privB.data(), privB.size(), 0));
      EXPECT_EQ(pubB, publicKey(b.get()));
      EXPECT_EQ(r.bytes("vko"), vko(variant, b.get(), r.bytes("public_key_a"), ukm));
    }
    ++count;
  }
  // Seven records in all, counting both kinds.
  EXPECT_EQ(7, count);
}

TEST(Gost3410Keys, SizesAndCreation) {
  struct {
    int id;
    size_t size;
  } sizes[] = {{41, 0}, {42, 32}, {45, 32}, {46, 0}, {73, 0}, {74, 64}, {76, 64}, {77, 0}};
  // Ids on either side of 42–45 and 74–76 report size 0; ids inside those ranges report their
  // size.
  for (const auto& s : sizes) EXPECT_EQ(s.size, vq_crypt_ec_get_private_key_size(s.id)) << s.id;
  Ctx ctx = makeCtx();
  vq_crypt_ec_key* key = nullptr;
  // With algorithm 2 the error is BAD_ALG, even for the unknown id 46. With algorithm 1 the same
  // id gives INVALID_PARAMSET.
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ALG, vq_crypt_ec_key_create(ctx.get(), 2, 46, &key));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_PARAMSET, vq_crypt_ec_key_create(ctx.get(), 1, 46, &key));
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_key_create(nullptr, 1, 43, &key));
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_key_create(ctx.get(), 1, 43, nullptr));
  // None of the failed calls writes a key through the output pointer.
  EXPECT_EQ(nullptr, key);
  Key k = makeKey(ctx.get(), 76);
  EXPECT_EQ(76, vq_crypt_ec_get_params(k.get()));
  // A null key reports parameter set 0.
  EXPECT_EQ(0, vq_crypt_ec_get_params(nullptr));
  // A key with neither half refuses even size queries, with NOT_INITIALIZED.
  size_t len = 99;
  EXPECT_EQ(VQ_CRYPT_ERR_NOT_INITIALIZED, vq_crypt_ec_get_public_key(k.get(), nullptr, &len));
  EXPECT_EQ(VQ_CRYPT_ERR_NOT_INITIALIZED, vq_crypt_ec_get_private_key(k.get(), nullptr, &len));
  vq_crypt_ec_key_destroy(nullptr);
}

class Gost3410Curve : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ctx = makeCtx();
    key = makeKey(ctx.get(), GetParam());
    c = ec_get_group(GetParam());
    size = c->size;
  }
  // Returns -G as x || y in little-endian halves: same x, with y replaced by p - gy.
  Bytes minusG() const {
    Bn p = toBn(c->p, c->words), y = toBn(c->gy, c->words);
    BN_sub(y.get(), p.get(), y.get());
    Words ny = fromBn(y.get(), c->words);
    Bytes out = leOf(c->gx, size), yb = leOf(ny.data(), size);
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
  }
  // Returns G as x || y, each half `size` little-endian bytes, the same layout as public keys.
  Bytes G() const {
    Bytes out = leOf(c->gx, size), yb = leOf(c->gy, size);
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
  }
  Ctx ctx;
  Key key;
  const vq_crypt_ec_curve* c = nullptr;
  size_t size = 0;
};

TEST_P(Gost3410Curve, GeneratedKeysSignVerifyAndAgree) {
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(key.get()));
  // Generation stores only the private half. The public half is filled in later, when first
  // needed.
  EXPECT_EQ(VQ_CRYPT_EC_HAS_PRIVATE, key->flags.load());
  Bytes digest(size);
  RAND_bytes(digest.data(), static_cast<int>(digest.size()));
  Bytes sig = sign(key.get(), digest);
  // Verification with a private-only key computes and stores the public half first.
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_verify(key.get(), digest.data(), size, sig.data(), sig.size()));
  EXPECT_EQ(VQ_CRYPT_EC_HAS_PRIVATE | VQ_CRYPT_EC_HAS_PUBLIC, key->flags.load());
  Bytes pub = publicKey(key.get());
  Key peer = makeKey(ctx.get(), GetParam());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(peer.get()));
  Bytes peerPub = publicKey(peer.get());
  Bytes ukm = unhex("0102030405060708");
  // Variant 1 is used on 256-bit curves and variant 2 on 512-bit curves. Each side's result with
  // the other's public key must match.
  int variant = size == 32 ? 1 : 2;
  EXPECT_EQ(vko(variant, key.get(), peerPub, ukm), vko(variant, peer.get(), pub, ukm));
  // A peer key equal to the own public point is accepted.
  EXPECT_EQ(size == 32 ? 32u : 64u, vko(variant, key.get(), pub, ukm).size());
}

TEST_P(Gost3410Curve, KeyPairChecks) {
  Bytes q = leOf(c->q, size), qm1 = q, zero(size, 0);
  qm1[0] -= 1;  // q is odd
  Bytes g = G(), mg = minusG();
  // With checks on, G and -G are refused as public keys, and 0 and q are refused as private keys.
  // q - 1 passes.
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_KEY, vq_crypt_ec_set_key_pair(key.get(), g.data(), g.size(), nullptr, 0, 1));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_KEY, vq_crypt_ec_set_key_pair(key.get(), mg.data(), mg.size(), nullptr, 0, 1));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_KEY, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, zero.data(), size, 1));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_KEY, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, q.data(), size, 1));
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, qm1.data(), size, 1));
  EXPECT_EQ(mg, publicKey(key.get()));  // (q - 1) G = -G

  // Arguments and lengths.
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_set_key_pair(nullptr, g.data(), g.size(), nullptr, 0, 0));
  // Giving neither half, a public length with a null buffer, or a null public buffer with a
  // private length are all BAD_ARGUMENT.
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, nullptr, 0, 0));
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_set_key_pair(key.get(), nullptr, 2 * size, qm1.data(), size, 0));
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_set_key_pair(key.get(), g.data(), g.size(), nullptr, size, 0));
  // A public key one byte short of 2·size and a private key one byte too long are INVALID_LENGTH.
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH, vq_crypt_ec_set_key_pair(key.get(), g.data(), g.size() - 1, nullptr, 0, 0));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, qm1.data(), size + 1, 0));

  // A mismatching pair is refused and leaves the key as it was.
  Key other = makeKey(ctx.get(), GetParam());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(other.get()));
  Bytes otherPub = publicKey(other.get());
  Bytes two(size, 0);
  two[0] = 2;
  // The scalar 2 does not produce the other key's public point, so the checked call refuses the
  // pair.
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_KEY,
            vq_crypt_ec_set_key_pair(key.get(), otherPub.data(), otherPub.size(), two.data(), size, 1));
  Bytes priv(size);
  size_t len = priv.size();
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_private_key(key.get(), priv.data(), &len));
  // The key still holds q - 1 and -G from before the refused call.
  EXPECT_EQ(qm1, priv);
  EXPECT_EQ(mg, publicKey(key.get()));

  // A private half alone drops the stored public half, which follows the new scalar.
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, two.data(), size, 0));
  // After a new private half is set, only the private flag remains.
  EXPECT_EQ(VQ_CRYPT_EC_HAS_PRIVATE, key->flags.load());
  Key viaG = makeKey(ctx.get(), GetParam());
  Bytes one(size, 0);
  one[0] = 1;
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(viaG.get(), nullptr, 0, one.data(), size, 1));
  EXPECT_EQ(g, publicKey(viaG.get()));
  // pub2 is computed from the scalar 2, so it must differ from G, which the scalar 1 produced.
  Bytes pub2 = publicKey(key.get());
  EXPECT_NE(g, pub2);
  // A public half alone makes a public-only key.
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(key.get(), pub2.data(), pub2.size(), nullptr, 0, 1));
  EXPECT_EQ(VQ_CRYPT_EC_HAS_PUBLIC, key->flags.load());
  // The private half is gone, so even a size query for it fails.
  EXPECT_EQ(VQ_CRYPT_ERR_NOT_INITIALIZED, vq_crypt_ec_get_private_key(key.get(), nullptr, &len));
}

// A private half set without checks may exceed q, even 2^(bits of q): it acts as d mod q
// everywhere, so its public half matches its own signatures.
TEST_P(Gost3410Curve, UncheckedPrivateHalfActsModuloQ) {
  // All-ones is 2^(8·size) - 1, which is above any q that fits in size bytes. The expected public
  // half comes from OpenSSL using d mod q.
  Bytes big(size, 0xff);
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(key.get(), nullptr, 0, big.data(), size, 0));
  BnCtx bctx(BN_CTX_new());
  Group group = makeGroup(c, bctx.get());
  Bn d(BN_lebin2bn(big.data(), static_cast<int>(size), nullptr)), q = toBn(c->q, c->words);
  BN_nnmod(d.get(), d.get(), q.get(), bctx.get());
  Point expect(EC_POINT_new(group.get()));
  EC_POINT_mul(group.get(), expect.get(), d.get(), nullptr, nullptr, bctx.get());
  vq_crypt_ec_affine e = toAffine(group.get(), expect.get(), c->words, bctx.get());
  Bytes pub = leOf(e.x, size), ey = leOf(e.y, size);
  pub.insert(pub.end(), ey.begin(), ey.end());
  EXPECT_EQ(pub, publicKey(key.get()));
  // A separate verifier holding only the OpenSSL-derived public half must accept this signature.
  Bytes digest(size, 0x33);
  Bytes sig = sign(key.get(), digest);
  Key verifier = makeKey(ctx.get(), GetParam());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(verifier.get(), pub.data(), pub.size(), nullptr, 0, 1));
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_verify(verifier.get(), digest.data(), size, sig.data(), sig.size()));
}

TEST_P(Gost3410Curve, SignAndVerifyEdges) {
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(key.get()));
  Bytes digest(size, 0x5a);
  size_t len = 0;
  // Size query, short buffer, wrong digest length.
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_sign(key.get(), digest.data(), size, nullptr, &len));
  EXPECT_EQ(2 * size, len);
  Bytes sig(2 * size);
  len = sig.size() - 1;
  // A buffer one byte short fails, and len comes back with the needed length.
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH, vq_crypt_ec_sign(key.get(), digest.data(), size, sig.data(), &len));
  EXPECT_EQ(2 * size, len);
  Bytes d32(32, 1);
  if (size == 64) {
    // A 512-bit key refuses a 32-byte digest. 256-bit keys skip this case.
    EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH, vq_crypt_ec_sign(key.get(), d32.data(), 32, sig.data(), &len));
  }
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_sign(key.get(), nullptr, size, sig.data(), &len));
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_sign(key.get(), digest.data(), size, sig.data(), nullptr));

  // A digest that is 0 modulo q is signed as 1, and verifies both ways.
  Bytes q = leOf(c->q, size), one(size, 0);
  one[0] = 1;
  // q as a digest is 0 modulo q and is signed as if it were 1, so the same signature verifies for
  // both q and 1.
  Bytes sigQ = sign(key.get(), q);
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_verify(key.get(), q.data(), size, sigQ.data(), sigQ.size()));
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_verify(key.get(), one.data(), size, sigQ.data(), sigQ.size()));

  // r or s outside [1, q - 1] fails before the digest is used.
  Bytes zero(size, 0), good = sign(key.get(), digest);
  // The signature's first half is r and its second half is s.
  Bytes rHalf(good.begin(), good.begin() + size), sHalf(good.begin() + size, good.end());
  // Each pair puts 0 or q in one position and keeps the other half valid.
  for (const auto& [r, s] : std::vector<std::pair<Bytes, Bytes>>{{zero, sHalf}, {rHalf, zero}, {q, sHalf}, {rHalf, q}}) {
    Bytes bad = r;
    bad.insert(bad.end(), s.begin(), s.end());
    EXPECT_EQ(VQ_CRYPT_ERR_INVALID_SIGNATURE, vq_crypt_ec_verify(key.get(), digest.data(), size, bad.data(), bad.size()));
  }
  // A signature only `size` bytes long, and a digest one byte short, are both INVALID_LENGTH.
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH, vq_crypt_ec_verify(key.get(), digest.data(), size, good.data(), size));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH,
            vq_crypt_ec_verify(key.get(), digest.data(), size - 1, good.data(), good.size()));
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT, vq_crypt_ec_verify(key.get(), digest.data(), size, nullptr, good.size()));

  // Keys without the needed half, contexts without random callbacks.
  Key empty = makeKey(ctx.get(), GetParam());
  // An empty key cannot verify (NOT_INITIALIZED) and cannot sign (INVALID_KEY).
  EXPECT_EQ(VQ_CRYPT_ERR_NOT_INITIALIZED, vq_crypt_ec_verify(empty.get(), digest.data(), size, good.data(), good.size()));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_KEY, vq_crypt_ec_sign(empty.get(), digest.data(), size, sig.data(), &len));
  // In a context with every callback null, generation and signing fail because they need
  // randomness. Verification succeeds with only the copied private half.
  vq_crypt_callbacks none{nullptr, nullptr, nullptr, nullptr};
  vq_crypt_ctx* bare = nullptr;
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_create(&none, &bare));
  Ctx bareCtx(bare);
  Key noRng = makeKey(bare, GetParam());
  EXPECT_EQ(VQ_CRYPT_ERR_RNG_NOT_INITIALIZED, vq_crypt_ec_generate_key_pair(noRng.get()));
  Bytes priv(size);
  len = priv.size();
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_private_key(key.get(), priv.data(), &len));
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(noRng.get(), nullptr, 0, priv.data(), size, 0));
  len = sig.size();
  EXPECT_EQ(VQ_CRYPT_ERR_RNG_NOT_INITIALIZED, vq_crypt_ec_sign(noRng.get(), digest.data(), size, sig.data(), &len));
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_verify(noRng.get(), digest.data(), size, good.data(), good.size()));

  // A failing callback: 4, and a failed generation leaves the key empty.
  gDraws = {Bytes(size + 1)};  // wrong length: the scripted callback reports failure
  EXPECT_EQ(VQ_CRYPT_ERR_RNG, vq_crypt_ec_sign(key.get(), digest.data(), size, sig.data(), &len));
  gDraws = {Bytes(size + 1)};
  // A failed generation clears the flags, so a key that held a pair before is left empty.
  EXPECT_EQ(VQ_CRYPT_ERR_RNG, vq_crypt_ec_generate_key_pair(key.get()));
  EXPECT_EQ(0u, key->flags.load());
  EXPECT_EQ(VQ_CRYPT_ERR_NOT_INITIALIZED, vq_crypt_ec_get_private_key(key.get(), nullptr, &len));
}

TEST_P(Gost3410Curve, VkoEdges) {
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(key.get()));
  Key peer = makeKey(ctx.get(), GetParam());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(peer.get()));
  Bytes peerPub = publicKey(peer.get());
  // For each variant: the expected return code and output length on 256-bit and on 512-bit curves,
  // with length 0 where the call fails.
  struct {
    int variant;
    int rc256, rc512;
    size_t len256, len512;
  } variants[] = {{0, VQ_CRYPT_OK, VQ_CRYPT_ERR_BAD_ARGUMENT, 32, 0},
                  {1, VQ_CRYPT_OK, VQ_CRYPT_OK, 32, 32},
                  {2, VQ_CRYPT_ERR_BAD_ARGUMENT, VQ_CRYPT_OK, 0, 64},
                  {3, VQ_CRYPT_OK, VQ_CRYPT_ERR_BAD_ARGUMENT, 32, 0},
                  {4, VQ_CRYPT_ERR_BAD_ALG, VQ_CRYPT_ERR_BAD_ALG, 0, 0}};
  Bytes ukm = unhex("0102030405060708");
  for (const auto& v : variants) {
    SCOPED_TRACE(v.variant);
    int rc = size == 32 ? v.rc256 : v.rc512;
    size_t len = 0;
    // A null output buffer is a size query. On success it must report the length given in the
    // table.
    EXPECT_EQ(rc, vq_crypt_vko(v.variant, key.get(), peerPub.data(), peerPub.size(), ukm.data(), ukm.size(), nullptr,
                               &len));
    if (rc == VQ_CRYPT_OK) {
      EXPECT_EQ(size == 32 ? v.len256 : v.len512, len);
    }
    // The helper returns an empty vector on failure, which matches the 0 lengths in the table.
    EXPECT_EQ(size == 32 ? v.len256 : v.len512, vko(v.variant, key.get(), peerPub, ukm, rc).size());
  }
  int variant = 1;
  // An empty UKM is 1; a UKM longer than `size` and an all-zero UKM are refused.
  EXPECT_EQ(vko(variant, key.get(), peerPub, Bytes{1}), vko(variant, key.get(), peerPub, Bytes{}));
  Bytes ukmLe = unhex("0807060504030201"), padded = ukmLe;
  padded.resize(size, 0);
  // The UKM is read little-endian, so zero bytes appended up to size leave its value unchanged.
  EXPECT_EQ(vko(variant, key.get(), peerPub, ukmLe), vko(variant, key.get(), peerPub, padded));
  // A UKM of size + 1 bytes is too long. Eight zero bytes make a zero UKM, which is refused.
  vko(variant, key.get(), peerPub, Bytes(size + 1, 1), VQ_CRYPT_ERR_INVALID_LENGTH);
  vko(variant, key.get(), peerPub, Bytes(8, 0), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // A short output buffer gets the needed length.
  Bytes out(16);
  size_t len = out.size();
  // Variant 1 needs 32 bytes, so the 16-byte buffer fails and len is set to 32.
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH,
            vq_crypt_vko(variant, key.get(), peerPub.data(), peerPub.size(), nullptr, 0, out.data(), &len));
  EXPECT_EQ(32u, len);
  // A null UKM with a nonzero length is BAD_ARGUMENT. A peer key one byte short is INVALID_LENGTH.
  EXPECT_EQ(VQ_CRYPT_ERR_BAD_ARGUMENT,
            vq_crypt_vko(variant, key.get(), peerPub.data(), peerPub.size(), nullptr, 3, out.data(), &len));
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH,
            vq_crypt_vko(variant, key.get(), peerPub.data(), peerPub.size() - 1, nullptr, 0, out.data(), &len));
  // Peers that are not valid public keys.
  vko(variant, key.get(), minusG(), ukm, VQ_CRYPT_ERR_INVALID_KEY);
  vko(variant, key.get(), G(), ukm, VQ_CRYPT_ERR_INVALID_KEY);
  Bytes offCurve = peerPub;
  // Flipping the low bit of y's first byte moves the point off the curve.
  offCurve[size] ^= 1;
  vko(variant, key.get(), offCurve, ukm, VQ_CRYPT_ERR_INVALID_KEY);
  Key publicOnly = makeKey(ctx.get(), GetParam());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(publicOnly.get(), peerPub.data(), peerPub.size(), nullptr, 0, 1));
  // A key without a private half cannot take part in an agreement.
  vko(variant, publicOnly.get(), peerPub, ukm, VQ_CRYPT_ERR_NOT_INITIALIZED);
}

// The agreed point is cofactor x UKM x d x peer; on the cofactor-4 curves the peer's part
// of small order does not enter it.
TEST_P(Gost3410Curve, VkoCofactorAndSubgroup) {
  BnCtx bctx(BN_CTX_new());
  Group group = makeGroup(c, bctx.get());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(key.get()));
  Bytes priv(size);
  size_t len = priv.size();
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_private_key(key.get(), priv.data(), &len));
  Key peer = makeKey(ctx.get(), GetParam());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(peer.get()));
  Bytes peerPub = publicKey(peer.get()), ukm = unhex("1d80603c8544c727");
  // K = (cofactor x UKM x d mod q) x peer computed by OpenSSL, hashed over x || y.
  Bn d(BN_lebin2bn(priv.data(), static_cast<int>(size), nullptr)), u(BN_lebin2bn(ukm.data(), 8, nullptr));
  Bn q = toBn(c->q, c->words), k(BN_new()), h(BN_new());
  BN_set_word(h.get(), c->cofactor);
  // k = d · UKM · cofactor mod q, the scalar the agreed point must use.
  BN_mod_mul(k.get(), d.get(), u.get(), q.get(), bctx.get());
  BN_mod_mul(k.get(), k.get(), h.get(), q.get(), bctx.get());
  vq_crypt_ec_affine pa;
  vq_crypt_ec_init_affine_point(c, &pa, peerPub.data(), peerPub.data() + size);
  Point peerPt = fromAffine(group.get(), pa, c->words, bctx.get()), shared(EC_POINT_new(group.get()));
  EC_POINT_mul(group.get(), shared.get(), nullptr, peerPt.get(), k.get(), bctx.get());
  vq_crypt_ec_affine sa = toAffine(group.get(), shared.get(), c->words, bctx.get());
  Bytes xy = leOf(sa.x, size), sy = leOf(sa.y, size);
  xy.insert(xy.end(), sy.begin(), sy.end());
  int variant = size == 32 ? 1 : 2;
  Bytes expect(variant == 2 ? 64 : 32);
  // The expected output hashes x || y with the hash of the same variant: 32 bytes for variant 1
  // and 64 for variant 2.
  vq_crypt_hash_single(variant, xy.data(), xy.size(), expect.data());
  EXPECT_EQ(expect, vko(variant, key.get(), peerPub, ukm));
  // With cofactor 1, every curve point lies in the subgroup, so the test ends here.
  if (c->cofactor == 1) return;
  // T = q R for a curve point R outside the subgroup has order 2 or 4. The peer P + T
  // agrees on the same key as P (its part of small order is cleared); T alone is refused.
  Bn p = toBn(c->p, c->words), a = toBn(c->a, c->words), b = toBn(c->b, c->words);
  for (int tries = 0; tries < 64; ++tries) {
    Bn x(BN_new()), rhs(BN_new()), y(BN_new());
    BN_rand_range(x.get(), p.get());
    // rhs = (x² + a)·x + b = x³ + ax + b mod p. An x with no square root is skipped and another is
    // drawn.
    BN_mod_sqr(rhs.get(), x.get(), p.get(), bctx.get());
    BN_mod_add(rhs.get(), rhs.get(), a.get(), p.get(), bctx.get());
    BN_mod_mul(rhs.get(), rhs.get(), x.get(), p.get(), bctx.get());
    BN_mod_add(rhs.get(), rhs.get(), b.get(), p.get(), bctx.get());
    if (!BN_mod_sqrt(y.get(), rhs.get(), p.get(), bctx.get())) {
      ERR_clear_error();
      continue;
    }
    Point r(EC_POINT_new(group.get())), t(EC_POINT_new(group.get())), mixed(EC_POINT_new(group.get()));
    ASSERT_TRUE(EC_POINT_set_affine_coordinates(group.get(), r.get(), x.get(), y.get(), bctx.get()));
    EC_POINT_mul(group.get(), t.get(), nullptr, r.get(), q.get(), bctx.get());
    // If q·R is at infinity, R lies in the subgroup, so another x is drawn.
    if (EC_POINT_is_at_infinity(group.get(), t.get())) continue;
    EC_POINT_add(group.get(), mixed.get(), peerPt.get(), t.get(), bctx.get());
    auto bytesOf = [&](const EC_POINT* pt) {
      vq_crypt_ec_affine af = toAffine(group.get(), pt, c->words, bctx.get());
      Bytes out = leOf(af.x, size), oy = leOf(af.y, size);
      out.insert(out.end(), oy.begin(), oy.end());
      return out;
    };
    // P + T must give the same secret as P, because the cofactor multiple clears T. T alone must
    // be refused.
    EXPECT_EQ(expect, vko(variant, key.get(), bytesOf(mixed.get()), ukm));
    vko(variant, key.get(), bytesOf(t.get()), ukm, VQ_CRYPT_ERR_INVALID_KEY);
    return;
  }
  // If 64 draws give no point outside the subgroup, the test fails.
  FAIL() << "no point outside the subgroup found";
}

TEST_P(Gost3410Curve, SizeQueriesAndSharedPublicHalf) {
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_generate_key_pair(key.get()));
  size_t len = 0;
  // A size query for the private half reports size.
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_private_key(key.get(), nullptr, &len));
  EXPECT_EQ(size, len);
  Bytes priv(size - 1);
  len = priv.size();
  // A buffer one byte short fails and reports size.
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH, vq_crypt_ec_get_private_key(key.get(), priv.data(), &len));
  EXPECT_EQ(size, len);
  // A size query for the public key of a private-only key computes and stores it.
  len = 0;
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_public_key(key.get(), nullptr, &len));
  EXPECT_EQ(2 * size, len);
  // The size query itself stored the public half, as the flags show.
  EXPECT_EQ(VQ_CRYPT_EC_HAS_PRIVATE | VQ_CRYPT_EC_HAS_PUBLIC, key->flags.load());
  Bytes expect = publicKey(key.get()), shortBuf(2 * size - 1);
  len = shortBuf.size();
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_LENGTH, vq_crypt_ec_get_public_key(key.get(), shortBuf.data(), &len));
  EXPECT_EQ(2 * size, len);

  // Many readers of one private-only key: the public half is computed once, consistently.
  Bytes privFull(size);
  len = size;
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_private_key(key.get(), privFull.data(), &len));
  // A second key with the same private half and no public half, so the threads race to compute its
  // public half.
  Key shared = makeKey(ctx.get(), GetParam());
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(shared.get(), nullptr, 0, privFull.data(), size, 0));
  Bytes digest(size, 7);
  // Signed with key, whose private half equals shared's, so every verification must pass.
  Bytes sig = sign(key.get(), digest);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Odd threads verify. Even threads read the public half and compare it with the value taken
      // from key.
      if (t % 2) {
        if (vq_crypt_ec_verify(shared.get(), digest.data(), size, sig.data(), sig.size()) != VQ_CRYPT_OK) ++failures;
      } else {
        Bytes out(2 * size);
        size_t l = out.size();
        if (vq_crypt_ec_get_public_key(shared.get(), out.data(), &l) != VQ_CRYPT_OK || out != expect) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  // Any failed call or mismatching public half is counted, and none may occur.
  EXPECT_EQ(0, failures.load());
}

// One instance per id in kCurveIds, each named by its id.
INSTANTIATE_TEST_SUITE_P(AllCurves, Gost3410Curve, ::testing::ValuesIn(kCurveIds),
                         [](const ::testing::TestParamInfo<int>& i) { return "curve" + std::to_string(i.param); });

}  // namespace
