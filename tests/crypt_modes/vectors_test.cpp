// Known answers: the GOST R 34.13-2015 examples for Kuznyechik and Magma, GOST 28147-89
// with CryptoPro key meshing, CTR-ACPKM and OMAC-ACPKM.
#include <gtest/gtest.h>

#include "support.h"
#include "vectors.h"

using namespace vqtest;

namespace {

// Ties a record-title prefix to the mode it selects; kModes lists the five modes matched this way.
struct ModeCase {
  const char* titlePrefix;
  int mode;
};

const ModeCase kModes[] = {
    {"ECB mode", VQ_CRYPT_MODE_ECB}, {"CTR mode", VQ_CRYPT_MODE_CTR}, {"OFB mode", VQ_CRYPT_MODE_OFB},
    {"CBC mode", VQ_CRYPT_MODE_CBC}, {"CFB mode", VQ_CRYPT_MODE_CFB},
};

// Encrypts and decrypts every mode example of a GOST R 34.13-2015 file, in one update, in
// updates of 5 bytes (stream modes) or one block (block modes), and in place.
void checkModeExamples(const std::string& file, unsigned id, size_t n) {
  Context ctx;
  // One cipher object serves every record and mode, so each crypt call relies on its init
  // resetting the object's state.
  CipherPtr c = makeCipher(ctx.get(), id);
  int checked = 0;
  for (const Record& r : loadVectors(file)) {
    for (const ModeCase& m : kModes) {
      // rfind(prefix, 0) == 0 is a starts-with test on the record title.
      if (r.title.rfind(m.titlePrefix, 0) != 0) continue;
      SCOPED_TRACE(r.title);
      const Bytes key = r.bytes("key"), pt = r.bytes("plaintext"), ct = r.bytes("ciphertext");
      const Bytes iv = r.has("iv") ? r.bytes("iv") : Bytes{};
      // Meshing is turned off for these examples; records without an iv pass an empty one.
      const vq_crypt_cipher_params p = params(m.mode, iv, VQ_CRYPT_MESHING_NONE);
      const bool blockMode = m.mode == VQ_CRYPT_MODE_ECB || m.mode == VQ_CRYPT_MODE_CBC;
      // Piece 0 is one update. Block modes then run one block per update, and stream modes 5
      // bytes, which splits blocks of 16 or 8 bytes across updates.
      for (size_t piece : {size_t{0}, blockMode ? n : size_t{5}}) {
        EXPECT_EQ(hex(crypt(c.get(), true, key, p, pt, piece)), hex(ct)) << "piece " << piece;
        EXPECT_EQ(hex(crypt(c.get(), false, key, p, ct, piece)), hex(pt)) << "piece " << piece;
      }
      Bytes buf = pt;
      ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), key.data(), 32, &p), 0);
      ASSERT_EQ(vq_crypt_cipher_encrypt_update_in_place(c.get(), buf.data(), buf.size()), 0);
      EXPECT_EQ(hex(buf), hex(ct));
      ++checked;
    }
    if (r.title.rfind("MAC (OMAC1", 0) == 0) {
      SCOPED_TRACE(r.title);
      vq_crypt_mac_params mp{};
      const Bytes full = mac(c.get(), r.bytes("key"), mp, r.bytes("plaintext"));
      // The library returns the full block-length MAC while the file may publish fewer bytes, so
      // only the published length is compared.
      ASSERT_EQ(full.size(), n);
      const Bytes published = r.bytes("mac");
      EXPECT_EQ(hex(Bytes(full.begin(), full.begin() + published.size())), hex(published));
      ++checked;
    }
  }
  // Fewer than six checks means records went unmatched by every title prefix.
  EXPECT_GE(checked, 6);
}

TEST(ModeVectors, Kuznyechik) {
  checkModeExamples("kuznyechik.txt", VQ_CRYPT_CIPHER_KUZNECHIK, 16);
}

TEST(ModeVectors, Magma) {
  checkModeExamples("magma.txt", VQ_CRYPT_CIPHER_MAGMA, 8);
}

// Values under this system's rule for the records marked doubtful (a message of at most
// one block is MACed with a zero block appended, also the empty message).
std::string doubtfulMac(const Record& r) {
  if (r.title.find("0 bytes") != std::string::npos) return "961fce50231eb8ed";
  if (r.title.find("MAC of \"a\"") != std::string::npos) return "a97031c8ad48e29b";
  if (r.title.find("MAC of \"abc\"") != std::string::npos) return "10942cd7dce00767";
  // No value for this record; the caller's ASSERT_FALSE then fails the test.
  return "";
}

TEST(ModeVectors, Gost28147WithKeyMeshing) {
  Context ctx;
  int checked = 0;
  for (const Record& r : loadVectors("gost28147.txt")) {
    if (!r.has("cipher_id")) continue;  // the GOST R 34.11-94 test S-box has no cipher id
    SCOPED_TRACE(r.title);
    Bytes pt;
    if (r.has("plaintext_zero_bytes")) {
      if (r.num("plaintext_zero_bytes") > (16 << 20)) continue;  // the multi-GiB records take minutes
      pt.assign(static_cast<size_t>(r.num("plaintext_zero_bytes")), 0);
    } else {
      pt = r.bytes("plaintext");
    }
    // A cipher object is made per record because records name different cipher ids.
    CipherPtr c = makeCipher(ctx.get(), static_cast<unsigned>(r.num("cipher_id")));
    const Bytes key = r.bytes("key");
    if (r.has("mac")) {
      std::string expected = r.title.find("DOUBTFUL") != std::string::npos ? doubtfulMac(r) : r.str("mac");
      ASSERT_FALSE(expected.empty());
      vq_crypt_mac_params mp{};
      Bytes got = mac(c.get(), key, mp, pt);
      // Only as many hex digits as the expected value has are compared, so a shortened published
      // MAC still matches.
      EXPECT_EQ(hex(got).substr(0, expected.size()), expected);
      // Pieces of 7 bytes straddle the 8-byte blocks. With 0 or 1 byte, the split would equal the
      // single update already checked.
      if (pt.size() > 1) {
        EXPECT_EQ(hex(mac(c.get(), key, mp, pt, 7)).substr(0, expected.size()), expected) << "in pieces";
      }
      ++checked;
      continue;
    }
    // The mode is read from the title: " CFB" or " CNT", and anything else is taken as ECB.
    int mode = r.title.find(" CFB") != std::string::npos   ? VQ_CRYPT_MODE_CFB
               : r.title.find(" CNT") != std::string::npos ? VQ_CRYPT_MODE_CNT
                                                           : VQ_CRYPT_MODE_ECB;
    const Bytes iv = r.has("iv") ? r.bytes("iv") : Bytes{};
    // Unlike the R 34.13 examples, the default meshing is kept here.
    const vq_crypt_cipher_params p = params(mode, iv);
    Bytes ct = crypt(c.get(), true, key, p, pt);
    // Records that publish only the last 16 ciphertext bytes skip the pieced run and the
    // decryption.
    if (r.has("ciphertext_last16")) {
      EXPECT_EQ(hex(Bytes(ct.end() - 16, ct.end())), r.str("ciphertext_last16"));
    } else {
      EXPECT_EQ(hex(ct), r.str("ciphertext"));
      // Stream modes are also run in 3-byte pieces, which cross block boundaries.
      if (mode != VQ_CRYPT_MODE_ECB) {
        EXPECT_EQ(hex(crypt(c.get(), true, key, p, pt, 3)), r.str("ciphertext"));
      }
      EXPECT_EQ(hex(crypt(c.get(), false, key, p, ct)), hex(pt));
    }
    ++checked;
  }
  EXPECT_GE(checked, 20);
}

TEST(ModeVectors, CtrAcpkm) {
  Context ctx;
  int checked = 0;
  for (const Record& r : loadVectors("acpkm.txt")) {
    // Only records with both a section size and a ciphertext are CTR-ACPKM cases; the key-material
    // and MAC records in the same file are skipped.
    if (!r.has("section") || !r.has("ciphertext")) continue;
    SCOPED_TRACE(r.title);
    CipherPtr c = makeCipher(ctx.get(), cipherIdOf(r.str("cipher")));
    const Bytes iv = r.bytes("iv");
    const vq_crypt_cipher_params p =
        params(VQ_CRYPT_MODE_CTR, iv, VQ_CRYPT_MESHING_ACPKM, static_cast<size_t>(r.num("section")));
    // Pieces of 1, 7 and 33 bytes fall across block boundaries; both directions must give the
    // published value for every split.
    for (size_t piece : {0, 1, 7, 33}) {
      EXPECT_EQ(hex(crypt(c.get(), true, r.bytes("key"), p, r.bytes("plaintext"), piece)),
                r.str("ciphertext"));
      EXPECT_EQ(hex(crypt(c.get(), false, r.bytes("key"), p, r.bytes("ciphertext"), piece)),
                r.str("plaintext"));
    }
    ++checked;
  }
  // Exactly two records must qualify.
  EXPECT_EQ(checked, 2);
}

TEST(ModeVectors, AcpkmMasterKeyStream) {
  // ACPKM-Master is CTR-ACPKM over zero bytes with an all-0xff IV half.
  Context ctx;
  for (const Record& r : loadVectors("acpkm.txt")) {
    if (!r.has("key_material")) continue;
    CipherPtr c = makeCipher(ctx.get(), cipherIdOf(r.str("cipher")));
    const Bytes iv = r.bytes("iv");
    const vq_crypt_cipher_params p =
        params(VQ_CRYPT_MODE_CTR, iv, VQ_CRYPT_MESHING_ACPKM, static_cast<size_t>(r.num("master_section")));
    // CTR over zero bytes yields the key stream itself, compared with the published key material
    // in 16-byte updates.
    Bytes zeros(static_cast<size_t>(r.num("length")), 0);
    EXPECT_EQ(hex(crypt(c.get(), true, r.bytes("key"), p, zeros, 16)), r.str("key_material"));
  }
}

TEST(ModeVectors, OmacAcpkm) {
  Context ctx;
  int checked = 0;
  for (const Record& r : loadVectors("acpkm.txt")) {
    if (!r.has("mac")) continue;
    SCOPED_TRACE(r.title);
    CipherPtr c = makeCipher(ctx.get(), cipherIdOf(r.str("cipher")));
    vq_crypt_mac_params mp{};
    mp.meshing = VQ_CRYPT_MESHING_OMAC_ACPKM;
    mp.section_size = static_cast<size_t>(r.num("section"));
    mp.master_section = static_cast<size_t>(r.num("master_section"));
    // The MAC must not depend on how the message is split: one update, single bytes, 5-byte pieces
    // and 16-byte pieces.
    for (size_t piece : {0, 1, 5, 16})
      EXPECT_EQ(hex(mac(c.get(), r.bytes("key"), mp, r.bytes("message"), piece)), r.str("mac")) << piece;
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

}  // namespace
