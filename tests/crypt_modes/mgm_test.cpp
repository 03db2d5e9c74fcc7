// MGM: RFC 9058 ciphertexts and tags (the tag finished here, outside the library, from the
// object's state), and the carry-less and portable multiplications agreeing.
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"
#include "vectors.h"

using namespace vqtest;

namespace {

// Reads an 8-byte word at a byte offset into mode_state. memcpy sidesteps alignment and aliasing,
// and the value keeps the host's byte order.
uint64_t stateWord(const vq_crypt_cipher* c, size_t offset) {
  uint64_t v;
  std::memcpy(&v, c->mode_state + offset, sizeof v);
  return v;
}

// Reference GF(2^n) product of big-endian byte strings, bit by bit from the top.
Bytes gfMul(const Bytes& a, const Bytes& b) {
  const size_t n = a.size();
  Bytes r(n, 0), v = a;
  // The reduction byte is 0x87 for 16-byte blocks and 0x1B for 8-byte blocks.
  const uint8_t poly = n == 16 ? 0x87 : 0x1B;
  // For each bit of b, from the least significant upward, the current v is added into r when the
  // bit is set, and then v is doubled.
  for (size_t i = 0; i < 8 * n; ++i) {
    // bit i of b counting from the least significant end
    if ((b[n - 1 - i / 8] >> (i % 8)) & 1)
      for (size_t j = 0; j < n; ++j) r[j] ^= v[j];
    // The doubling shifts v left one bit across its big-endian bytes; a bit that falls off the top
    // is folded back by XORing the reduction byte into the last byte.
    const bool carry = v[0] & 0x80;
    for (size_t j = 0; j + 1 < n; ++j) v[j] = static_cast<uint8_t>((v[j] << 1) | (v[j + 1] >> 7));
    v[n - 1] = static_cast<uint8_t>(v[n - 1] << 1);
    if (carry) v[n - 1] ^= poly;
  }
  return r;
}

// Encrypts a single block in ECB with a fresh cipher object. It is the block encryption E for both
// the tag finisher and the model.
Bytes ecbBlock(vq_crypt_ctx* ctx, unsigned id, const Bytes& key, const Bytes& block) {
  CipherPtr e = makeCipher(ctx, id);
  return crypt(e.get(), true, key, params(VQ_CRYPT_MODE_ECB), block);
}

// Finishes the tag as R 1323565.1.026-2019 does: the pending block zero-padded, then the
// bit lengths of the associated data and of the text, then E(sum).
Bytes finishTag(vq_crypt_ctx* ctx, const vq_crypt_cipher* c, unsigned id, const Bytes& key) {
  // The counters and partial sum the library keeps in mode_state are read after the last update,
  // and the tag is completed here without calling final.
  const size_t n = c->block_size;
  const uint64_t total = stateWord(c, VQ_CRYPT_MGM_TOTAL_LEN);
  const uint64_t aad = stateWord(c, VQ_CRYPT_MGM_AAD_LEN);
  const uint64_t pending = stateWord(c, VQ_CRYPT_MGM_PENDING_LEN);
  Bytes z(c->mode_state + VQ_CRYPT_MGM_Z, c->mode_state + VQ_CRYPT_MGM_Z + n);
  Bytes sum(c->mode_state + VQ_CRYPT_MGM_SUM, c->mode_state + VQ_CRYPT_MGM_SUM + n);
  // absorb multiplies E(z) by a block, adds the product into sum, and then increments z.
  auto absorb = [&](const Bytes& block) {
    Bytes h = ecbBlock(ctx, id, key, z);
    Bytes prod = gfMul(h, block);
    for (size_t i = 0; i < n; ++i) sum[i] ^= prod[i];
    // Only the left half of z counts: i runs from n/2-1 down to 0, and the carry moves on only
    // while a byte wraps to 0. For example, ffffffff9abcdef0 becomes 000000019abcdef0.
    for (size_t i = n / 2; i-- > 0;)
      if (++z[i] != 0) break;
  };
  // The bytes of an unfinished last block wait in the pending area; they are zero-padded to n and
  // absorbed before the lengths block.
  if (pending != 0) {
    Bytes last(c->mode_state + VQ_CRYPT_MGM_PENDING, c->mode_state + VQ_CRYPT_MGM_PENDING + pending);
    last.resize(n, 0);
    absorb(last);
  }
  // The left half of the lengths block holds the aad's bit length big-endian, and the right half
  // the text's (total minus aad). Each half is n/2 bytes, so for n=8 only the low 32 bits of each
  // length appear.
  Bytes lengths(n, 0);
  // For example, 23 aad bytes within a 65-byte total give bitsA 184 and bitsC 336.
  const uint64_t bitsA = aad * 8, bitsC = (total - aad) * 8;
  for (size_t i = 0; i < n / 2; ++i) {
    const unsigned shift = static_cast<unsigned>(8 * (n / 2 - 1 - i));
    lengths[i] = shift < 64 ? static_cast<uint8_t>(bitsA >> shift) : 0;
    lengths[n / 2 + i] = shift < 64 ? static_cast<uint8_t>(bitsC >> shift) : 0;
  }
  absorb(lengths);
  return ecbBlock(ctx, id, key, sum);
}

vq_crypt_cipher_params mgmParams(const Bytes& nonce, const Bytes& aad) {
  // Meshing is off; an empty aad is passed as a null pointer with length 0.
  vq_crypt_cipher_params p = params(VQ_CRYPT_MODE_MGM, nonce, VQ_CRYPT_MESHING_NONE);
  p.aad = aad.empty() ? nullptr : aad.data();
  p.aad_len = aad.size();
  return p;
}

// Runs MGM over `data` in pieces without final, so that the state can be read.
Bytes runMgm(vq_crypt_cipher* c, bool encrypt, const Bytes& key, const vq_crypt_cipher_params& p,
             const Bytes& data, size_t piece) {
  EXPECT_EQ(encrypt ? vq_crypt_cipher_encrypt_init(c, key.data(), 32, &p)
                    : vq_crypt_cipher_decrypt_init(c, key.data(), 32, &p),
            0);
  Bytes out(data.size());
  // Piece 0 means a single update of the whole data, since a piece of size+1 covers it in one
  // step.
  if (piece == 0) piece = data.size() + 1;
  for (size_t off = 0; off < data.size(); off += piece) {
    // The last piece is cut to what remains; empty data makes no update at all.
    size_t k = std::min(piece, data.size() - off);
    EXPECT_EQ(encrypt ? vq_crypt_cipher_encrypt_update(c, data.data() + off, out.data() + off, k)
                      : vq_crypt_cipher_decrypt_update(c, data.data() + off, out.data() + off, k),
              0);
  }
  return out;
}

// Each record is run through both multiplication paths, the carry-less one only where the
// processor supports it. Update sizes are 0 (whole), 1, 5, 16 and 17, which split 8- and 16-byte
// blocks in different places. Decryption must leave the same state, and so the same tag.
TEST(Mgm, Rfc9058ExamplesBothPathsAnySplit) {
  Context ctx;
  int checked = 0;
  for (const Record& r : loadVectors("mgm.txt")) {
    SCOPED_TRACE(r.title);
    const unsigned id = cipherIdOf(r.str("cipher"));
    const Bytes key = r.bytes("key"), nonce = r.bytes("nonce"), aad = r.bytes("aad");
    const vq_crypt_cipher_params p = mgmParams(nonce, aad);
    CipherPtr c = makeCipher(ctx.get(), id);
    for (uint8_t clmul : {uint8_t{0}, uint8_t{1}}) {
      if (clmul && !vq_crypt_clmul_is_supported()) continue;
      // The context's clmul flag is switched before the runs of each path.
      ctx.get()->clmul = clmul;
      for (size_t piece : {0, 1, 5, 16, 17}) {
        SCOPED_TRACE("clmul " + std::to_string(clmul) + ", piece " + std::to_string(piece));
        EXPECT_EQ(hex(runMgm(c.get(), true, key, p, r.bytes("plaintext"), piece)), r.str("ciphertext"));
        EXPECT_EQ(hex(finishTag(ctx.get(), c.get(), id, key)), r.str("tag"));
        EXPECT_EQ(hex(runMgm(c.get(), false, key, p, r.bytes("ciphertext"), piece)), r.str("plaintext"));
        EXPECT_EQ(hex(finishTag(ctx.get(), c.get(), id, key)), r.str("tag"));
      }
    }
    ++checked;
  }
  // Exactly three records must be read, so a shorter vector file fails the test.
  EXPECT_EQ(checked, 3);
}

// MGM written out block by block over ECB: ciphertext and tag of (nonce, aad, text).
std::pair<Bytes, Bytes> modelMgm(vq_crypt_ctx* ctx, unsigned id, const Bytes& key, const Bytes& nonce,
                                 const Bytes& aad, const Bytes& text) {
  // Y starts as E(nonce) and Z as E(nonce with its top bit set). Keystream block i is E(Y), and
  // the right half of Y is incremented after each block. The aad and then the ciphertext are
  // absorbed in zero-padded blocks, each multiplied by E(Z), with Z's left half incremented in
  // turn. The lengths block comes last, and the tag is E(sum).
  const size_t n = nonce.size();
  Bytes y = nonce, z = nonce;
  z[0] |= 0x80;
  z = ecbBlock(ctx, id, key, z);
  y = ecbBlock(ctx, id, key, y);
  // inc increments the n/2 bytes starting at from as one big-endian number, so no carry leaves the
  // half.
  auto inc = [n](Bytes& v, size_t from) {
    for (size_t i = from + n / 2; i-- > from;)
      if (++v[i] != 0) break;
  };
  Bytes c(text.size()), sum(n, 0);
  for (size_t off = 0; off < text.size(); off += n) {
    const Bytes ks = ecbBlock(ctx, id, key, y);
    inc(y, n / 2);
    for (size_t i = off; i < std::min(off + n, text.size()); ++i) c[i] = text[i] ^ ks[i - off];
  }
  auto absorb = [&](const Bytes& data) {
    for (size_t off = 0; off < data.size(); off += n) {
      Bytes block(data.begin() + static_cast<long>(off),
                  data.begin() + static_cast<long>(std::min(off + n, data.size())));
      block.resize(n, 0);
      const Bytes prod = gfMul(ecbBlock(ctx, id, key, z), block);
      inc(z, 0);
      for (size_t i = 0; i < n; ++i) sum[i] ^= prod[i];
    }
  };
  absorb(aad);
  absorb(c);
  Bytes lengths(n, 0);
  // The bit lengths are written from the least significant byte leftward within each half. For
  // example, 1100 aad bytes are 8800 bits, or 0x2260, so the left half ends 22 60.
  for (size_t i = 0; i < 8 && i < n / 2; ++i) {
    lengths[n / 2 - 1 - i] = static_cast<uint8_t>((aad.size() * 8) >> (8 * i));
    lengths[n - 1 - i] = static_cast<uint8_t>((text.size() * 8) >> (8 * i));
  }
  absorb(lengths);
  return {c, ecbBlock(ctx, id, key, sum)};
}

TEST(Mgm, LongTextsMatchABlockByBlockModel) {
  Context ctx;
  for (unsigned id : {VQ_CRYPT_CIPHER_KUZNECHIK, VQ_CRYPT_CIPHER_MAGMA}) {
    CipherPtr c = makeCipher(ctx.get(), id);
    const size_t n = c->block_size;
    // 1100 and 1333 bytes are multiples of neither 8 nor 16, so both the aad and the text end in
    // partial blocks.
    const Bytes key = randomBytes(32), aad = randomBytes(1100), text = randomBytes(1333);
    Bytes nonce = randomBytes(n);
    // Clearing the top bit keeps the inputs for Y (the nonce) and Z (the nonce with the top bit
    // set) distinct.
    nonce[0] &= 0x7F;
    const auto [ct, tag] = modelMgm(ctx.get(), id, key, nonce, aad, text);
    const vq_crypt_cipher_params p = mgmParams(nonce, aad);
    for (uint8_t clmul : {uint8_t{0}, uint8_t{1}}) {
      if (clmul && !vq_crypt_clmul_is_supported()) continue;
      ctx.get()->clmul = clmul;
      // Piece 0 is a single update; 600 and 45 cut blocks at different points.
      for (size_t piece : {0, 600, 45}) {
        SCOPED_TRACE("cipher " + std::to_string(id) + ", clmul " + std::to_string(clmul) + ", piece " +
                     std::to_string(piece));
        EXPECT_EQ(hex(runMgm(c.get(), true, key, p, text, piece)), hex(ct));
        EXPECT_EQ(hex(finishTag(ctx.get(), c.get(), id, key)), hex(tag));
        EXPECT_EQ(hex(runMgm(c.get(), false, key, p, ct, piece)), hex(text));
        EXPECT_EQ(hex(finishTag(ctx.get(), c.get(), id, key)), hex(tag));
      }
    }
  }
}

TEST(Mgm, CarrylessAndPortablePathsAgreeOnRandomData) {
  if (!vq_crypt_clmul_is_supported()) GTEST_SKIP() << "no carry-less multiplication on this processor";
  Context ctx;
  for (unsigned id : {VQ_CRYPT_CIPHER_KUZNECHIK, VQ_CRYPT_CIPHER_MAGMA}) {
    CipherPtr c = makeCipher(ctx.get(), id);
    const size_t n = c->block_size;
    for (int round = 0; round < 20; ++round) {
      // Over 20 rounds the aad grows from 0 to 133 bytes and the data from 1 to 1844 bytes.
      const Bytes key = randomBytes(32), aad = randomBytes(static_cast<size_t>(round) * 7);
      Bytes nonce = randomBytes(n);
      nonce[0] &= 0x7F;
      const Bytes data = randomBytes(static_cast<size_t>(round) * 97 + 1);  // up to several batches
      const vq_crypt_cipher_params p = mgmParams(nonce, aad);
      Bytes sums[2], outs[2];
      for (uint8_t clmul : {uint8_t{0}, uint8_t{1}}) {
        ctx.get()->clmul = clmul;
        outs[clmul] = runMgm(c.get(), true, key, p, data, 0);
        // Only the multiplication feeds the sum, so comparing SUM after the same input checks the
        // carry-less path against the portable one.
        sums[clmul].assign(c->mode_state + VQ_CRYPT_MGM_SUM, c->mode_state + VQ_CRYPT_MGM_SUM + n);
      }
      EXPECT_EQ(hex(outs[0]), hex(outs[1]));
      EXPECT_EQ(hex(sums[0]), hex(sums[1])) << "cipher " << id << " round " << round;
    }
  }
}

TEST(Mgm, CountersWrapWithinTheirHalves) {
  // Counters about to wrap cannot be reached through a nonce, so they are set in the state
  // and two blocks are run: Y counts in its right half, Z in its left half.
  Context ctx;
  // Each case starts the counting half of Y and of Z at all ones. After two blocks that half has
  // wrapped to 0 and counted to 1, while the other half is unchanged.
  struct {
    unsigned id;
    const char *y, *z, *yAfter, *zAfter;
  } cases[] = {
      {VQ_CRYPT_CIPHER_MAGMA, "12345678ffffffff", "ffffffff9abcdef0", "1234567800000001", "000000019abcdef0"},
      {VQ_CRYPT_CIPHER_KUZNECHIK, "0123456789abcdefffffffffffffffff", "ffffffffffffffff0123456789abcdef",
       "0123456789abcdef0000000000000001", "00000000000000010123456789abcdef"},
  };
  for (const auto& tc : cases) {
    CipherPtr c = makeCipher(ctx.get(), tc.id);
    const size_t n = c->block_size;
    const Bytes key(32, 0x11), nonce(n, 0x01), y = unhex(tc.y), z = unhex(tc.z);
    const vq_crypt_cipher_params p = mgmParams(nonce, {});
    // Init derives Y and Z from the nonce, so they are overwritten only after it.
    ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), key.data(), 32, &p), 0);
    std::memcpy(c->mode_state + VQ_CRYPT_MGM_Y, y.data(), n);
    std::memcpy(c->mode_state + VQ_CRYPT_MGM_Z, z.data(), n);
    // The expected values show that Y advanced once for each of the two keystream blocks and Z
    // once for each absorbed block.
    Bytes in(2 * n, 0), out(2 * n);
    ASSERT_EQ(vq_crypt_cipher_encrypt_update(c.get(), in.data(), out.data(), 2 * n), 0);
    EXPECT_EQ(hex(c->mode_state + VQ_CRYPT_MGM_Y, n), tc.yAfter);
    EXPECT_EQ(hex(c->mode_state + VQ_CRYPT_MGM_Z, n), tc.zAfter);
  }
}

}  // namespace
