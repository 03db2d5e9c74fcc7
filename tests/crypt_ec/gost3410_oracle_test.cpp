// Keys, signatures and VKO against the Debian GOST engine, run as `openssl` in a child
// process: its keys load into ours, each side verifies the other's signatures, and both
// derive the same VKO secret.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "oracle.h"
#include "vq_crypt/gost3410.h"

using vqtest::Bytes;
using vqtest::GostOracle;
using vqtest::TempDir;

namespace {

struct CurveCase {
  int id;
  const char* algorithm;
  const char* paramset;
};

const CurveCase kCases[] = {
    {42, "gost2012_256", "TCA"}, {43, "gost2012_256", "A"}, {44, "gost2012_256", "B"},
    {45, "gost2012_256", "C"},   {74, "gost2012_512", "A"}, {75, "gost2012_512", "B"},
    {76, "gost2012_512", "C"},
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An engine key: its PEM files and its halves in our little-endian forms.
struct EngineKey {
  std::string pem, pub;
  Bytes priv, pubXY;
};

Bytes leFromHex(const std::string& hex, size_t size) {
  std::string padded = std::string(2 * size - hex.size(), '0') + hex;
  return vqtest::reversed(vqtest::unhex(padded));
}

// The hex value after `label` at the start of a line of `openssl pkey -text` output.
std::string field(const std::string& text, const std::string& label) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, label.size(), label) == 0) {
      std::string value;
      for (char ch : line.substr(start + label.size()))
        if (std::isxdigit(static_cast<unsigned char>(ch))) value += static_cast<char>(std::tolower(ch));
      return value;
    }
    pos = end + 1;
  }
  throw std::runtime_error("no " + label + " in: " + text);
}

EngineKey generate(const TempDir& dir, const CurveCase& c, const std::string& name, size_t size) {
  EngineKey k{dir.file(name + ".pem"), dir.file(name + ".pub"), {}, {}};
  GostOracle::run({"genpkey", "-algorithm", c.algorithm, "-pkeyopt", std::string("paramset:") + c.paramset, "-out", k.pem});
  GostOracle::run({"pkey", "-in", k.pem, "-pubout", "-out", k.pub});
  std::string t = text(GostOracle::run({"pkey", "-in", k.pem, "-text", "-noout"}));
  k.priv = leFromHex(field(t, "Private key:"), size);
  k.pubXY = leFromHex(field(t, "X:"), size);
  Bytes y = leFromHex(field(t, "Y:"), size);
  k.pubXY.insert(k.pubXY.end(), y.begin(), y.end());
  return k;
}

int systemRng(void* buf, size_t len) {
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1 ? 0 : 1;
}

class Gost3410Oracle : public ::testing::TestWithParam<CurveCase> {
 protected:
  void SetUp() override {
    if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
    vq_crypt_callbacks cb{systemRng, nullptr, nullptr, nullptr};
    ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_create(&cb, &ctx));
  }
  void TearDown() override { vq_crypt_destroy(ctx); }
  vq_crypt_ec_key* makeKey(const Bytes& priv) {
    vq_crypt_ec_key* k = nullptr;
    EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_key_create(ctx, 1, GetParam().id, &k));
    EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(k, nullptr, 0, priv.data(), priv.size(), 0));
    return k;
  }
  vq_crypt_ctx* ctx = nullptr;
};

TEST_P(Gost3410Oracle, KeysSignaturesAndVkoInteroperate) {
  const CurveCase& c = GetParam();
  size_t size = vq_crypt_ec_get_private_key_size(c.id);
  TempDir dir;
  EngineKey a = generate(dir, c, "a", size), b = generate(dir, c, "b", size);
  vq_crypt_ec_key* key = makeKey(a.priv);

  // The engine's private key gives the engine's public key.
  Bytes pub(2 * size);
  size_t len = pub.size();
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_get_public_key(key, pub.data(), &len));
  EXPECT_EQ(a.pubXY, pub);

  // Ours signs, the engine verifies (it takes the signature as s || r big-endian).
  Bytes digest(size);
  RAND_bytes(digest.data(), static_cast<int>(size));
  dir.write("digest", digest);
  Bytes sig(2 * size);
  len = sig.size();
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_sign(key, digest.data(), size, sig.data(), &len));
  dir.write("ours.sig", vqtest::reversed(sig));
  auto verified = GostOracle::openssl({"pkeyutl", "-verify", "-pubin", "-inkey", a.pub, "-in", dir.file("digest"),
                                      "-sigfile", dir.file("ours.sig")});
  EXPECT_TRUE(verified.ok()) << verified.err;
  EXPECT_NE(std::string::npos, text(verified.out).find("Verified Successfully"));

  // The engine signs, ours verifies with the public half alone.
  GostOracle::run({"pkeyutl", "-sign", "-inkey", a.pem, "-in", dir.file("digest"), "-out", dir.file("engine.sig")});
  Bytes engineSig = vqtest::reversed(dir.read("engine.sig"));
  vq_crypt_ec_key* verifier = nullptr;
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_key_create(ctx, 1, c.id, &verifier));
  ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_ec_set_key_pair(verifier, a.pubXY.data(), a.pubXY.size(), nullptr, 0, 1));
  EXPECT_EQ(VQ_CRYPT_OK, vq_crypt_ec_verify(verifier, digest.data(), size, engineSig.data(), engineSig.size()));
  engineSig[3] ^= 0x10;
  EXPECT_EQ(VQ_CRYPT_ERR_INVALID_SIGNATURE,
            vq_crypt_ec_verify(verifier, digest.data(), size, engineSig.data(), engineSig.size()));

  // VKO with an 8-byte UKM (and, on 512-bit keys, both hash lengths); the engine reads
  // the UKM bytes as a little-endian number, as we do.
  Bytes ukm(8);
  RAND_bytes(ukm.data(), 8);
  ukm[7] |= 1;
  std::string ukmHex = vqtest::hex(ukm);
  std::vector<std::pair<int, std::vector<std::string>>> variants;
  if (size == 32) variants = {{1, {}}};
  else variants = {{1, {"-pkeyopt", "vko:256"}}, {2, {"-pkeyopt", "vko:512"}}};
  for (const auto& [variant, opts] : variants) {
    SCOPED_TRACE(variant);
    std::vector<std::string> args{"pkeyutl", "-derive", "-inkey", a.pem, "-peerkey", b.pub, "-pkeyopt",
                                  "ukmhex:" + ukmHex};
    args.insert(args.end(), opts.begin(), opts.end());
    Bytes expect = GostOracle::run(args);
    Bytes out(64);
    len = out.size();
    ASSERT_EQ(VQ_CRYPT_OK, vq_crypt_vko(variant, key, b.pubXY.data(), b.pubXY.size(), ukm.data(), ukm.size(),
                                        out.data(), &len));
    out.resize(len);
    EXPECT_EQ(expect, out);
  }
  vq_crypt_ec_key_destroy(verifier);
  vq_crypt_ec_key_destroy(key);
}

INSTANTIATE_TEST_SUITE_P(AllCurves, Gost3410Oracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CurveCase>& i) {
                           return "curve" + std::to_string(i.param.id);
                         });

}  // namespace
