// MAC rules: the codes of init, update and final, the GOST 28147-89 padding rule, key
// changes between blocks, and the output length handling.
#include <gtest/gtest.h>

#include <functional>

#include "support.h"

using namespace vqtest;

namespace {

// The 32-byte kKey serves as the key in every init here, and its first bytes double as message
// data; kIv8 supplies iv bytes whose length each case sets separately.
constexpr unsigned kGost = 17, kMagma = VQ_CRYPT_CIPHER_MAGMA, kKuz = VQ_CRYPT_CIPHER_KUZNECHIK;
const Bytes kKey(32, 0x3c), kIv8(8, 0x01);

// One row of the init table: a cipher id, a change applied to zeroed MAC parameters, and the code
// vq_crypt_mac_init must return.
struct InitCase {
  const char* name;
  unsigned id;
  // Receives a value-initialised vq_crypt_mac_params and sets only the fields the case is about,
  // so every other field stays zero.
  std::function<void(vq_crypt_mac_params&)> change;
  int expected;
};

// The rows show, for example, that master_section 80 is accepted for Magma but refused with 3 for
// Kuznyechik, which accepts 96, and that a 28147 iv must be given with 8 bytes, while Magma
// accepts a 4-byte one.
const InitCase kInitCases[] = {
    {"defaults", kKuz, [](auto&) {}, 0},
    {"meshing 2", kMagma, [](auto& p) { p.meshing = 2; }, 3},
    {"meshing 4", kMagma, [](auto& p) { p.meshing = 4; }, 3},
    {"OMAC-ACPKM on 28147", kGost,
     [](auto& p) {
       p.meshing = 3;
       p.master_section = 40;
     },
     3},
    {"Magma master section 80", kMagma,
     [](auto& p) {
       p.meshing = 3;
       p.master_section = 80;
     },
     0},
    {"Kuznyechik master section 80", kKuz,
     [](auto& p) {
       p.meshing = 3;
       p.master_section = 80;
     },
     3},
    {"Kuznyechik master section 96", kKuz,
     [](auto& p) {
       p.meshing = 3;
       p.master_section = 96;
     },
     0},
    {"master section 0", kMagma, [](auto& p) { p.meshing = 3; }, 3},
    {"ACPKM section not whole blocks", kMagma,
     [](auto& p) {
       p.meshing = 3;
       p.master_section = 40;
       p.section_size = 12;
     },
     3},
    {"28147 section 512, default meshing", kGost, [](auto& p) { p.section_size = 512; }, 3},
    {"28147 section 512, no meshing", kGost,
     [](auto& p) {
       p.section_size = 512;
       p.meshing = 1;
     },
     0},
    {"28147 iv of 4 bytes", kGost,
     [](auto& p) {
       p.iv = kIv8.data();
       p.iv_len = 4;
     },
     3},
    {"28147 iv length without iv", kGost, [](auto& p) { p.iv_len = 8; }, 3},
    {"28147 iv of 8 bytes", kGost,
     [](auto& p) {
       p.iv = kIv8.data();
       p.iv_len = 8;
     },
     0},
    {"Magma ignores a 4-byte iv", kMagma,
     [](auto& p) {
       p.iv = kIv8.data();
       p.iv_len = 4;
     },
     0},
};

// Each row's init code is checked, then a 3-byte update, which succeeds only when the init did: a
// refused init leaves no MAC running, so that update returns 1.
TEST(Mac, InitCodes) {
  Context ctx;
  for (const InitCase& tc : kInitCases) {
    SCOPED_TRACE(tc.name);
    CipherPtr c = makeCipher(ctx.get(), tc.id);
    // p{} zeroes every field, so the "defaults" row tests the all-zero parameters.
    vq_crypt_mac_params p{};
    tc.change(p);
    EXPECT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 32, &p), tc.expected);
    EXPECT_EQ(vq_crypt_mac_update(c.get(), kKey.data(), 3), tc.expected == 0 ? 0 : 1);
  }
  CipherPtr c = makeCipher(ctx.get(), kKuz);
  vq_crypt_mac_params p{};
  // Each argument is made invalid in turn (null cipher, null key, null parameters, a 31-byte key),
  // and every one gives 3.
  EXPECT_EQ(vq_crypt_mac_init(nullptr, kKey.data(), 32, &p), 3);
  EXPECT_EQ(vq_crypt_mac_init(c.get(), nullptr, 32, &p), 3);
  EXPECT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 32, nullptr), 3);
  EXPECT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 31, &p), 3);
}

// The codes of update and final are checked outside and inside a MAC run, together with final's
// length protocol for a 16-byte Kuznyechik MAC.
TEST(Mac, UpdateAndFinalCodes) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kKuz);
  uint8_t out[32];
  size_t len = sizeof out;
  // No MAC running: a 0-byte update still succeeds, anything else is refused.
  EXPECT_EQ(vq_crypt_mac_update(c.get(), nullptr, 0), 0);
  EXPECT_EQ(vq_crypt_mac_update(c.get(), kKey.data(), 1), 1);
  EXPECT_EQ(vq_crypt_mac_final(c.get(), out, &len), 1);
  const Bytes iv(8, 0);
  // A CTR encryption set up on the object is not a MAC run: a 1-byte MAC update is still refused
  // with 1, and a 0-byte one still passes.
  const vq_crypt_cipher_params ctr = params(VQ_CRYPT_MODE_CTR, iv);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &ctr), 0);
  EXPECT_EQ(vq_crypt_mac_update(c.get(), kKey.data(), 1), 1);
  EXPECT_EQ(vq_crypt_mac_update(c.get(), kKey.data(), 0), 0);

  vq_crypt_mac_params p{};
  ASSERT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 32, &p), 0);
  // The object runs one operation at a time, so after mac_init an encryption update on it returns
  // 1.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), kKey.data(), out, 16), 1)
      << "no encryption while a MAC runs";
  EXPECT_EQ(vq_crypt_mac_update(nullptr, kKey.data(), 1), 3);
  EXPECT_EQ(vq_crypt_mac_update(c.get(), nullptr, 1), 3);
  // 20 bytes are more than one 16-byte block, so final has both chained and pending data to
  // finish.
  ASSERT_EQ(vq_crypt_mac_update(c.get(), kKey.data(), 20), 0);
  EXPECT_EQ(vq_crypt_mac_final(nullptr, out, &len), 3);
  EXPECT_EQ(vq_crypt_mac_final(c.get(), out, nullptr), 3);
  len = 0;
  // A length query: a null output buffer with len 0 succeeds and reports the MAC size, 16.
  EXPECT_EQ(vq_crypt_mac_final(c.get(), nullptr, &len), 0);
  EXPECT_EQ(len, 16u);
  len = 0;
  // A non-null buffer declared 0 bytes long is refused with 7, yet len is still set to the needed
  // 16.
  EXPECT_EQ(vq_crypt_mac_final(c.get(), out, &len), 7);
  EXPECT_EQ(len, 16u);
  // A len larger than needed is accepted and reduced to 16.
  len = 100;
  ASSERT_EQ(vq_crypt_mac_final(c.get(), out, &len), 0) << "size queries and refusals leave the MAC running";
  EXPECT_EQ(len, 16u);
  const Bytes full(out, out + 16);
  // The successful final ended the run, so a second final returns 1.
  EXPECT_EQ(vq_crypt_mac_final(c.get(), out, &len), 1);

  // A shorter wanted length gives the leading bytes.
  ASSERT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 32, &p), 0);
  ASSERT_EQ(vq_crypt_mac_update(c.get(), kKey.data(), 20), 0);
  len = 4;
  ASSERT_EQ(vq_crypt_mac_final(c.get(), out, &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(hex(out, 4), hex(full.data(), 4));
}

// A message of at most one 8-byte block is MACed as if it were zero-padded to two blocks: 8 bytes
// give the same MAC as those 8 followed by 8 zeros, and the empty message the same MAC as 16 zero
// bytes.
TEST(Mac, Gost28147ShortMessagesGetAZeroBlock) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kGost);
  vq_crypt_mac_params p{};
  const Bytes block = unhex("0102030405060708");
  Bytes withZero = block;
  withZero.resize(16, 0);
  EXPECT_EQ(hex(mac(c.get(), kKey, p, block)), hex(mac(c.get(), kKey, p, withZero)));
  EXPECT_EQ(hex(mac(c.get(), kKey, p, {})), hex(mac(c.get(), kKey, p, Bytes(16, 0))));
  // A 5-byte message is zero-filled to the 8-byte block first, so it equals its explicit 8-byte
  // form.
  EXPECT_EQ(hex(mac(c.get(), kKey, p, unhex("0102030405"))),
            hex(mac(c.get(), kKey, p, unhex("0102030405000000"))));
  // Two blocks are not padded further.
  EXPECT_NE(hex(mac(c.get(), kKey, p, withZero)), hex(mac(c.get(), kKey, p, Bytes(24, 0))));
}

// 1025 bytes are 128 full blocks plus 1 byte. Block 129 is incomplete, so no key change happens
// yet. The next 8 bytes complete block 129 and leave 1 byte of block 130, so block 129 is
// processed past the 1024-byte mark and the counter reaches 1.
TEST(Mac, KeyChangesOnlyWhenAFurtherBlockComes) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kGost);
  vq_crypt_mac_params p{};
  const Bytes data(1100, 0x11);
  ASSERT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 32, &p), 0);
  ASSERT_EQ(vq_crypt_mac_update(c.get(), data.data(), 1025), 0);
  // key_change_counter is read straight from the object to count the key changes made so far.
  EXPECT_EQ(c->key_change_counter, 0u) << "block 129 is still pending";
  ASSERT_EQ(vq_crypt_mac_update(c.get(), data.data(), 8), 0);
  EXPECT_EQ(c->key_change_counter, 1u);

  // With meshing off, 1100 bytes cross the 1024-byte mark with no key change, so the counter stays
  // 0.
  p.meshing = VQ_CRYPT_MESHING_NONE;
  ASSERT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 32, &p), 0);
  ASSERT_EQ(vq_crypt_mac_update(c.get(), data.data(), data.size()), 0);
  EXPECT_EQ(c->key_change_counter, 0u);
  // With and without meshing the MACs of a long message differ.
  vq_crypt_mac_params meshed{};
  // p has meshing none, while meshed is all-zero (default meshing), so the two MACs of the same
  // 1100 bytes must differ.
  EXPECT_NE(hex(mac(c.get(), kKey, p, data)), hex(mac(c.get(), kKey, meshed, data)));
}

// A copy taken 111 bytes into an OMAC-ACPKM run is checked; 111 is a multiple of neither the
// 16-byte block nor the 32-byte section. The copy must carry the state, including a non-null
// sub_cipher, so that finishing on the copy gives the one-shot MAC of all 300 bytes.
TEST(Mac, CopyOfAnOmacAcpkmMacContinuesLikeTheSource) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kKuz);
  vq_crypt_mac_params p{};
  p.meshing = VQ_CRYPT_MESHING_OMAC_ACPKM;
  p.section_size = 32;
  p.master_section = 96;
  const Bytes data = randomBytes(300);
  const Bytes whole = mac(c.get(), kKey, p, data);
  ASSERT_EQ(vq_crypt_mac_init(c.get(), kKey.data(), 32, &p), 0);
  ASSERT_EQ(vq_crypt_mac_update(c.get(), data.data(), 111), 0);
  vq_crypt_cipher* copy = nullptr;
  ASSERT_EQ(vq_crypt_cipher_copy(c.get(), &copy), 0);
  // held owns the copy, so it is released when the test ends, even if an ASSERT returns early.
  CipherPtr held(copy);
  ASSERT_NE(copy->sub_cipher, nullptr);
  ASSERT_EQ(vq_crypt_mac_update(copy, data.data() + 111, data.size() - 111), 0);
  uint8_t out[16];
  size_t len = sizeof out;
  ASSERT_EQ(vq_crypt_mac_final(copy, out, &len), 0);
  EXPECT_EQ(hex(out, len), hex(whole));
}

}  // namespace
