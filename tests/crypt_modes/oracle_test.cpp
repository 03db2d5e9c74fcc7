// Random cross-checks against the Debian GOST engine, run as `openssl` in a child process.
#include <gtest/gtest.h>

#include "oracle.h"
#include "support.h"

using namespace vqtest;

namespace {

// Cipher ids 16 to 20 map to the parameter-set names passed to the engine; any other id gives an
// empty string, the same as the default argument of engineEnc and engineMac.
const char* paramsetOf(unsigned id) {
  switch (id) {
    case 16:
      return "id-tc26-gost-28147-param-Z";
    case 17:
      return "id-Gost28147-89-CryptoPro-A-ParamSet";
    case 18:
      return "id-Gost28147-89-CryptoPro-B-ParamSet";
    case 19:
      return "id-Gost28147-89-CryptoPro-C-ParamSet";
    case 20:
      return "id-Gost28147-89-CryptoPro-D-ParamSet";
    default:
      return "";
  }
}

Bytes engineEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                const std::string& paramset = "") {
  // -nopad keeps the engine from adding padding, so the output length equals the input length; -iv
  // is added only when an iv is given, which ECB never is.
  std::vector<std::string> args{"enc", "-" + cipher, "-K", hex(key), "-nopad"};
  if (!iv.empty()) {
    args.push_back("-iv");
    args.push_back(hex(iv));
  }
  return GostOracle::run(args, data, paramset);
}

Bytes engineMac(const std::string& mac, const Bytes& key, const Bytes& data,
                const std::string& paramset = "") {
  // The key goes in as a hexkey option, and -binary makes the engine return the raw MAC bytes.
  return GostOracle::run({"dgst", "-mac", mac, "-macopt", "hexkey:" + hex(key), "-binary"}, data, paramset);
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

class EngineCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test of the fixture is skipped when the engine is not available, rather than failing.
    if (!GostOracle::available()) GTEST_SKIP() << "the GOST engine is not installed";
  }
  // Encrypts with the engine and with us, and decrypts the engine's output with us.
  void compare(unsigned id, const std::string& engineCipher, const vq_crypt_cipher_params& p,
               const Bytes& ourIv, const Bytes& engineIv, size_t length, const std::string& paramset = "") {
    // ourIv and engineIv are kept apart because CTR takes a half-block iv here, while the engine
    // gets that iv followed by zero bytes.
    SCOPED_TRACE(engineCipher + " on cipher " + std::to_string(id) + ", " + std::to_string(length) +
                 " bytes");
    const Bytes key = randomBytes(32), data = randomBytes(length);
    // held is a copy, so the iv pointer is set without touching the caller's p; ourIv must stay
    // alive through both crypt calls.
    vq_crypt_cipher_params held = p;
    held.iv = ourIv.empty() ? nullptr : ourIv.data();
    held.iv_len = ourIv.size();
    CipherPtr c = makeCipher(ctx_.get(), id);
    const Bytes theirs = engineEnc(engineCipher, key, engineIv, data, paramset);
    const bool blockMode = p.mode == VQ_CRYPT_MODE_ECB || p.mode == VQ_CRYPT_MODE_CBC;
    // ECB and CBC are encrypted in 336-byte updates, a whole number of 8- and of 16-byte blocks
    // (42 and 21). Other modes use 333, so their updates split blocks. The engine's output is then
    // decrypted in one update.
    EXPECT_EQ(hex(crypt(c.get(), true, key, held, data, blockMode ? 336 : 333)), hex(theirs));
    EXPECT_EQ(hex(crypt(c.get(), false, key, held, theirs)), hex(data));
  }
  Context ctx_;
};

TEST_F(EngineCrossCheck, Gost28147CfbWithKeyMeshingAndCbcForEveryParamset) {
  // Ids 16 to 20 are each run with their own parameter set. The 3077 CFB bytes cross the 1024-byte
  // key changes three times and end in a partial block, while CBC uses 3072, whole blocks only.
  for (unsigned id = 16; id <= 20; ++id) {
    const Bytes iv = randomBytes(8);
    compare(id, "gost89", params(VQ_CRYPT_MODE_CFB), iv, iv, 3077, paramsetOf(id));
    // The engine's CBC never changes its key, so it is compared with meshing switched off.
    compare(id, "gost89-cbc", params(VQ_CRYPT_MODE_CBC, {}, VQ_CRYPT_MESHING_NONE), iv, iv, 3072,
            paramsetOf(id));
  }
}

TEST_F(EngineCrossCheck, Gost28147CounterModeWithKeyMeshing) {
  // The engine's CNT ciphers come with fixed parameter sets: CryptoPro-A and Z.
  const Bytes iv = randomBytes(8);
  // No parameter-set name is passed, because these engine ciphers fix their own.
  compare(17, "gost89-cnt", params(VQ_CRYPT_MODE_CNT), iv, iv, 3077);
  compare(16, "gost89-cnt-12", params(VQ_CRYPT_MODE_CNT), iv, iv, 3077);
}

TEST_F(EngineCrossCheck, KuznyechikModes) {
  const Bytes iv16 = randomBytes(16), iv8 = randomBytes(8);
  const unsigned kuz = VQ_CRYPT_CIPHER_KUZNECHIK;
  // ECB takes no iv, so both ivs are empty.
  compare(kuz, "kuznyechik-ecb", params(VQ_CRYPT_MODE_ECB), {}, {}, 1024);
  compare(kuz, "kuznyechik-cbc", params(VQ_CRYPT_MODE_CBC), iv16, iv16, 1024);
  compare(kuz, "kuznyechik-cfb", params(VQ_CRYPT_MODE_CFB), iv16, iv16, 1001);
  compare(kuz, "kuznyechik-ofb", params(VQ_CRYPT_MODE_OFB), iv16, iv16, 1001);
  compare(kuz, "kuznyechik-ctr", params(VQ_CRYPT_MODE_CTR), iv8, concat(iv8, Bytes(8, 0)), 1001);
  // The length of 3*4096+77 bytes ends 77 bytes past a multiple of 4096.
  compare(kuz, "kuznyechik-ctr-acpkm", params(VQ_CRYPT_MODE_CTR, {}, VQ_CRYPT_MESHING_ACPKM), iv8,
          concat(iv8, Bytes(8, 0)), 3 * 4096 + 77);
}

TEST_F(EngineCrossCheck, MagmaModes) {
  const Bytes iv8 = randomBytes(8), iv4 = randomBytes(4);
  const unsigned magma = VQ_CRYPT_CIPHER_MAGMA;
  compare(magma, "magma-cbc", params(VQ_CRYPT_MODE_CBC), iv8, iv8, 1024);
  compare(magma, "magma-ctr", params(VQ_CRYPT_MODE_CTR), iv4, concat(iv4, Bytes(4, 0)), 1001);
  compare(magma, "magma-ctr-acpkm", params(VQ_CRYPT_MODE_CTR, {}, VQ_CRYPT_MESHING_ACPKM), iv4,
          concat(iv4, Bytes(4, 0)), 3 * 1024 + 77);
}

// outLen is how many leading bytes are compared. Ours is asked for with a length of up to 100 and
// compared only on its first outLen bytes.
TEST_F(EngineCrossCheck, Macs) {
  struct {
    const char* engineMac;
    unsigned id;
    size_t outLen;
  } macs[] = {{"gost-mac", 17, 4}, {"gost-mac-12", 16, 4}, {"magma-mac", 32, 8}, {"kuznyechik-mac", 48, 16}};
  for (const auto& m : macs) {
    CipherPtr c = makeCipher(ctx_.get(), m.id);
    // The engine gives 0 for an empty GOST 28147-89 MAC, where this system MACs two zero blocks.
    const bool gost = m.id < 32;
    // The lengths sit on either side of the 8- and 16-byte block edges and of 1024 bytes.
    for (size_t len : {size_t{0}, size_t{1}, size_t{8}, size_t{15}, size_t{16}, size_t{17}, size_t{1024},
                       size_t{1032}, size_t{1033}, size_t{3000}}) {
      // The empty message is skipped only for the 28147 MACs.
      if (gost && len == 0) continue;
      SCOPED_TRACE(std::string(m.engineMac) + ", " + std::to_string(len) + " bytes");
      const Bytes key = randomBytes(32), data = randomBytes(len);
      const Bytes theirs = engineMac(m.engineMac, key, data);
      vq_crypt_mac_params p{};
      const Bytes ours = mac(c.get(), key, p, data, 100);
      ASSERT_GE(theirs.size(), m.outLen);
      EXPECT_EQ(hex(Bytes(ours.begin(), ours.begin() + static_cast<long>(m.outLen))),
                hex(Bytes(theirs.begin(), theirs.begin() + static_cast<long>(m.outLen))));
    }
  }
}

}  // namespace
