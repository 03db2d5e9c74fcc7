// RFC 4357 diversification and key wrap, KExp15/KImp15: published values, round trips,
// tampering and the argument codes.
#include <gtest/gtest.h>

#include "support.h"
#include "vectors.h"

using namespace vqtest;

namespace {

// Tests the RFC 4357 key diversification and key wrap, and the KExp15/KImp15 key export and
// import. Each exported or wrapped key is checked against published vectors, then imported back,
// and tampered copies must be refused with code 10. RFC 4357 calls take a cipher id; kZ (16) is
// the one used where any accepted id will do, while ids 16 to 20 pass and 21, 32 and 48 are
// refused with 5. The code tests pin the numbers returned: 3 for null arguments, 7 for bad lengths
// or sizes, 5 for an unknown cipher id, and 16 for a context that cannot make cipher objects.
constexpr unsigned kZ = 16;

TEST(KeyWrap, Rfc4357Vectors) {
  Context ctx;
  int checked = 0;
  for (const Record& r : loadVectors("keywrap.txt")) {
    SCOPED_TRACE(r.title);
    const unsigned id = static_cast<unsigned>(r.num("cipher_id"));
    const Bytes kek = r.bytes("kek"), ukm = r.bytes("ukm");
    // A record can carry both a diversification and a wrap, and then counts twice toward the
    // total.
    if (r.has("kek_ukm")) {
      Bytes diversified = kek;
      // Diversification overwrites the 32-byte KEK with the result, so it works on a copy.
      ASSERT_EQ(vq_crypt_diversify4357_in_place(ctx.get(), id, diversified.data(), 32, ukm.data(), 8), 0);
      EXPECT_EQ(hex(diversified), r.str("kek_ukm"));
      ++checked;
    }
    if (!r.has("cek")) continue;
    const Bytes cek = r.bytes("cek");
    // Records titled as the wrap without diversification give the KEK already diversified.
    const bool plain = r.title.find("without diversification") != std::string::npos;
    vq_crypt_wrapped_key w{};
    const int rc =
        plain ? vq_crypt_kexp_28147(ctx.get(), id, kek.data(), 32, cek.data(), 32, ukm.data(), ukm.size(), &w)
              : vq_crypt_wrap_4357(ctx.get(), id, kek.data(), 32, cek.data(), 32, ukm.data(), ukm.size(), &w);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hex(w.encrypted_key, 32), r.str("encrypted_key"));
    EXPECT_EQ(hex(w.mac, 4), r.str("mac"));
    EXPECT_EQ(hex(w.ukm, w.ukm_len), hex(ukm));
    // pmsexp is the 8-byte UKM, the 32-byte encrypted key and the 4-byte MAC joined, 44 bytes in
    // all.
    if (r.has("pmsexp")) {
      EXPECT_EQ(hex(w.ukm, 8) + hex(w.encrypted_key, 32) + hex(w.mac, 4), r.str("pmsexp"));
    }
    uint8_t back[32] = {0};
    EXPECT_EQ(plain ? vq_crypt_kimp_28147(ctx.get(), id, kek.data(), 32, &w, back, sizeof back)
                    : vq_crypt_unwrap_4357(ctx.get(), id, kek.data(), 32, &w, back, sizeof back),
              0);
    EXPECT_EQ(hex(back, 32), hex(cek));
    ++checked;
  }
  EXPECT_EQ(checked, 8);  // 3 diversifications, 5 wraps
}

TEST(KeyWrap, Rfc4357RoundTripsAndTampering) {
  Context ctx;
  // Every cipher id from 16 to 20 is accepted by wrap and unwrap.
  for (unsigned id = 16; id <= 20; ++id) {
    SCOPED_TRACE(id);
    const Bytes kek = randomBytes(32), cek = randomBytes(32), ukm = randomBytes(8);
    vq_crypt_wrapped_key w{};
    ASSERT_EQ(vq_crypt_wrap_4357(ctx.get(), id, kek.data(), 32, cek.data(), 32, ukm.data(), 8, &w), 0);
    uint8_t back[32];
    ASSERT_EQ(vq_crypt_unwrap_4357(ctx.get(), id, kek.data(), 32, &w, back, sizeof back), 0);
    EXPECT_EQ(hex(back, 32), hex(cek));
    for (int field = 0; field < 3; ++field) {
      vq_crypt_wrapped_key bad = w;
      if (field == 0) bad.mac[1] ^= 0x01;
      if (field == 1) bad.encrypted_key[20] ^= 0x80;
      if (field == 2) bad.ukm[3] ^= 0x10;
      // back is filled with 0xee first, so a zero result shows that unwrap cleared it rather than
      // leaving it as it was.
      std::fill(back, back + 32, 0xee);
      // Flipping a bit in the MAC, the encrypted key or the UKM each gives 10, because the UKM
      // also feeds the KEK diversification and the MAC.
      EXPECT_EQ(vq_crypt_unwrap_4357(ctx.get(), id, kek.data(), 32, &bad, back, sizeof back), 10) << field;
      EXPECT_EQ(hex(back, 32), std::string(64, '0')) << "the decrypted key is zeroed";
    }
  }
}

TEST(KeyWrap, Rfc4357Codes) {
  Context ctx;
  const Bytes kek(32, 1), key(32, 2), ukm(17, 3);
  vq_crypt_wrapped_key w{};
  uint8_t out[32];
  // kexp_28147 keeps the whole UKM (8 to 16 bytes) but MACs with its first 8.
  EXPECT_EQ(vq_crypt_kexp_28147(ctx.get(), kZ, kek.data(), 32, key.data(), 32, ukm.data(), 16, &w), 0);
  EXPECT_EQ(w.ukm_len, 16u);
  vq_crypt_wrapped_key w8{};
  ASSERT_EQ(vq_crypt_kexp_28147(ctx.get(), kZ, kek.data(), 32, key.data(), 32, ukm.data(), 8, &w8), 0);
  EXPECT_EQ(hex(w.mac, 4), hex(w8.mac, 4));
  // The UKM must be 8 to 16 bytes: 7 and 17 are refused with 7, as is a 31-byte KEK.
  EXPECT_EQ(vq_crypt_kexp_28147(ctx.get(), kZ, kek.data(), 32, key.data(), 32, ukm.data(), 7, &w), 7);
  EXPECT_EQ(vq_crypt_kexp_28147(ctx.get(), kZ, kek.data(), 32, key.data(), 32, ukm.data(), 17, &w), 7);
  EXPECT_EQ(vq_crypt_kexp_28147(ctx.get(), kZ, kek.data(), 31, key.data(), 32, ukm.data(), 8, &w), 7);
  EXPECT_EQ(vq_crypt_kexp_28147(ctx.get(), 32, kek.data(), 32, key.data(), 32, ukm.data(), 8, &w), 5);
  EXPECT_EQ(vq_crypt_kexp_28147(ctx.get(), 21, kek.data(), 32, key.data(), 32, ukm.data(), 8, &w), 5);
  EXPECT_EQ(vq_crypt_kexp_28147(ctx.get(), kZ, kek.data(), 32, nullptr, 32, ukm.data(), 8, &w), 3);
  // The output buffer must hold all 32 bytes; 31 is refused.
  EXPECT_EQ(vq_crypt_kimp_28147(ctx.get(), kZ, kek.data(), 32, &w8, out, 31), 7);
  EXPECT_EQ(vq_crypt_kimp_28147(ctx.get(), kZ, kek.data(), 32, &w8, out, 32), 0);
  EXPECT_EQ(vq_crypt_wrap_4357(ctx.get(), kZ, nullptr, 32, key.data(), 32, ukm.data(), 8, &w), 3);
  // wrap_4357 takes exactly 8 UKM bytes, unlike kexp_28147, so 16 is refused.
  EXPECT_EQ(vq_crypt_wrap_4357(ctx.get(), kZ, kek.data(), 32, key.data(), 32, ukm.data(), 16, &w), 7);
  // This relies on the failed calls since the first export leaving w as that export wrote it, with
  // a 16-byte UKM that unwrap_4357 refuses.
  EXPECT_EQ(vq_crypt_unwrap_4357(ctx.get(), kZ, kek.data(), 32, &w, out, 32), 7) << "ukm_len 16";
  EXPECT_EQ(vq_crypt_unwrap_4357(ctx.get(), kZ, kek.data(), 32, nullptr, out, 32), 3);
  Bytes k = kek;
  EXPECT_EQ(vq_crypt_diversify4357_in_place(ctx.get(), 48, k.data(), 32, ukm.data(), 8), 5);
  EXPECT_EQ(vq_crypt_diversify4357_in_place(ctx.get(), kZ, k.data(), 32, ukm.data(), 9), 7);
  EXPECT_EQ(vq_crypt_diversify4357_in_place(nullptr, kZ, k.data(), 32, ukm.data(), 8), 3);

  // A context that cannot make cipher objects makes the diversification fail, not pass
  // with a key that was never diversified.
  vq_crypt_callbacks none{};
  vq_crypt_ctx* noRng = nullptr;
  ASSERT_EQ(vq_crypt_create(&none, &noRng), 0);
  EXPECT_EQ(vq_crypt_diversify4357_in_place(noRng, kZ, k.data(), 32, ukm.data(), 8), 16);
  EXPECT_EQ(vq_crypt_wrap_4357(noRng, kZ, kek.data(), 32, key.data(), 32, ukm.data(), 8, &w), 16);
  vq_crypt_destroy(noRng);
}

TEST(KeyWrap, DiversificationWithAZeroUkm) {
  // Each of the eight steps encrypts the KEK in CFB under itself with IV = 0 || sum of its words.
  Context ctx;
  // With a zero UKM, the model below folds all eight key words into one sum in the IV's second
  // half and leaves the first half at 0.
  const Bytes kek = randomBytes(32), ukm(8, 0);
  Bytes expected = kek;
  for (int step = 0; step < 8; ++step) {
    uint32_t sum = 0;
    // The words are read little-endian, and the uint32_t sum wraps modulo 2^32.
    for (int j = 0; j < 8; ++j)
      sum += static_cast<uint32_t>(expected[4 * j]) | static_cast<uint32_t>(expected[4 * j + 1]) << 8 |
             static_cast<uint32_t>(expected[4 * j + 2]) << 16 |
             static_cast<uint32_t>(expected[4 * j + 3]) << 24;
    Bytes iv(8, 0);
    // The sum goes into iv[4..7] little-endian, so a sum of 0x01020304 gives the bytes 04 03 02
    // 01.
    for (int b = 0; b < 4; ++b) iv[4 + b] = static_cast<uint8_t>(sum >> (8 * b));
    CipherPtr c = makeCipher(ctx.get(), kZ);
    // The current key is both the cipher key and the plaintext. Meshing is off, and each step
    // feeds its output into the next step.
    expected = crypt(c.get(), true, expected, params(VQ_CRYPT_MODE_CFB, iv, VQ_CRYPT_MESHING_NONE), expected);
  }
  Bytes k = kek;
  ASSERT_EQ(vq_crypt_diversify4357_in_place(ctx.get(), kZ, k.data(), 32, ukm.data(), 8), 0);
  EXPECT_EQ(hex(k), hex(expected));
}

TEST(KeyExport15, PublishedExportsAndImports) {
  Context ctx;
  int checked = 0;
  for (const Record& r : loadVectors("kexp15.txt")) {
    SCOPED_TRACE(r.title);
    const unsigned id = cipherIdOf(r.str("cipher"));
    const Bytes mk = r.bytes("mac_key"), ek = r.bytes("enc_key"), key = r.bytes("key"), iv = r.bytes("iv");
    size_t len = 0;
    // A null output pointer asks only for the export length, which is written to len.
    ASSERT_EQ(vq_crypt_kexp_15(ctx.get(), id, mk.data(), 32, ek.data(), 32, key.data(), 32, iv.data(),
                               iv.size(), nullptr, &len),
              0);
    ASSERT_EQ(len, r.bytes("export").size());
    Bytes out(len);
    ASSERT_EQ(vq_crypt_kexp_15(ctx.get(), id, mk.data(), 32, ek.data(), 32, key.data(), 32, iv.data(),
                               iv.size(), out.data(), &len),
              0);
    EXPECT_EQ(hex(out), r.str("export"));
    uint8_t back[32] = {0};
    ASSERT_EQ(vq_crypt_kimp_15(ctx.get(), id, mk.data(), 32, ek.data(), 32, out.data(), out.size(), iv.data(),
                               iv.size(), back, sizeof back),
              0);
    EXPECT_EQ(hex(back, 32), hex(key));
    // A flipped bit in the tag part, or in the key part, is refused and nothing is written.
    for (size_t pos : {out.size() - 1, size_t{3}}) {
      Bytes bad = out;
      bad[pos] ^= 0x01;
      uint8_t untouched[32];
      // 0xa5 is only a sentinel. Unlike unwrap_4357, which zeroes its output, kimp_15 must leave
      // the buffer exactly as it was.
      std::fill(untouched, untouched + 32, 0xa5);
      EXPECT_EQ(vq_crypt_kimp_15(ctx.get(), id, mk.data(), 32, ek.data(), 32, bad.data(), bad.size(),
                                 iv.data(), iv.size(), untouched, sizeof untouched),
                10);
      EXPECT_EQ(hex(untouched, 32), hex(Bytes(32, 0xa5)));
    }
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

TEST(KeyExport15, Codes) {
  Context ctx;
  const Bytes k(32, 7), iv(8, 1);
  uint8_t out[48];
  size_t len = 48;
  const unsigned magma = VQ_CRYPT_CIPHER_MAGMA, kuz = VQ_CRYPT_CIPHER_KUZNECHIK;
  // Magma takes a 4-byte IV and Kuznechik an 8-byte one, so 8 bytes with Magma is refused with 7.
  EXPECT_EQ(
      vq_crypt_kexp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 8, out, &len),
      7);
  // Cipher id 16 is accepted by the RFC 4357 calls but refused here with 5.
  EXPECT_EQ(
      vq_crypt_kexp_15(ctx.get(), 16, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 4, out, &len), 5);
  EXPECT_EQ(
      vq_crypt_kexp_15(ctx.get(), kuz, k.data(), 32, k.data(), 31, k.data(), 32, iv.data(), 8, out, &len), 7);
  EXPECT_EQ(
      vq_crypt_kexp_15(ctx.get(), kuz, nullptr, 32, k.data(), 32, k.data(), 32, iv.data(), 8, out, &len), 3);
  EXPECT_EQ(
      vq_crypt_kexp_15(ctx.get(), kuz, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 8, out, nullptr),
      3);
  // The length is stored before it is compared with the capacity.
  len = 47;
  EXPECT_EQ(
      vq_crypt_kexp_15(ctx.get(), kuz, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 8, out, &len), 7);
  // 48 is the Kuznechik export length, written back even though the 47-byte capacity was too
  // small.
  EXPECT_EQ(len, 48u);
  len = 4;
  EXPECT_EQ(vq_crypt_kexp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 4,
                             nullptr, &len),
            0);
  // A Magma export is 40 bytes, 8 fewer than Kuznechik, and out holds it.
  EXPECT_EQ(len, 40u);
  ASSERT_EQ(
      vq_crypt_kexp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 4, out, &len),
      0);
  uint8_t back[32];
  // Import refuses a 39-byte export, a 31-byte output buffer and an 8-byte Magma IV, all with 7,
  // and cipher id 17 with 5. Only the exact arguments that produced out succeed.
  EXPECT_EQ(vq_crypt_kimp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, out, 39, iv.data(), 4, back, 32),
            7);
  EXPECT_EQ(vq_crypt_kimp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, out, 40, iv.data(), 4, back, 31),
            7);
  EXPECT_EQ(vq_crypt_kimp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, out, 40, iv.data(), 8, back, 32),
            7);
  EXPECT_EQ(vq_crypt_kimp_15(ctx.get(), 17, k.data(), 32, k.data(), 32, out, 40, iv.data(), 4, back, 32), 5);
  EXPECT_EQ(
      vq_crypt_kimp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, nullptr, 40, iv.data(), 4, back, 32), 3);
  EXPECT_EQ(vq_crypt_kimp_15(ctx.get(), magma, k.data(), 32, k.data(), 32, out, 40, iv.data(), 4, back, 32),
            0);
}

}  // namespace
