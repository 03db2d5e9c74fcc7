// The modes' runs of blocks (ECB, CBC and CFB decryption, counter keystreams) and chains
// (CBC encryption, the MACs) against the same modes written out over the cipher's
// one-block operation: batch edges, chunk edges, in-place work, unaligned buffers, and key
// changes inside a run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support.h"

using namespace vqtest;

namespace {

constexpr unsigned kGost = 17, kMagma = VQ_CRYPT_CIPHER_MAGMA, kKuz = VQ_CRYPT_CIPHER_KUZNECHIK;
// The list covers both block sizes, 16 bytes for Kuznyechik and 8 bytes for Magma and 28147.
const unsigned kCiphers[] = {kKuz, kMagma, kGost};

// The cipher's one-block operations under one key, straight through the object's slots.
class OneBlock {
 public:
  // The key schedule is run directly, and blocks go through the object's encrypt_block and
  // decrypt_block slots, so no mode, batching or key change is involved; a failed schedule throws.
  OneBlock(vq_crypt_ctx* ctx, unsigned id, const Bytes& key) : c_(makeCipher(ctx, id)) {
    if (c_->key_schedule(c_.get(), key.data()) != VQ_CRYPT_OK) throw std::runtime_error("key schedule");
  }
  size_t n() const { return c_->block_size; }
  Bytes enc(const uint8_t* block) const {
    Bytes out(n());
    c_->encrypt_block(c_->key_context, block, out.data());
    return out;
  }
  Bytes dec(const uint8_t* block) const {
    Bytes out(n());
    c_->decrypt_block(c_->key_context, block, out.data());
    return out;
  }

 private:
  CipherPtr c_;
};

// CBC over an m-byte register (m a multiple of n), written out block by block.
Bytes modelCbc(const OneBlock& e, bool encrypt, const Bytes& iv, const Bytes& data) {
  const size_t n = e.n();
  // r is the m-byte register (the iv's size). Each block uses r's first n bytes, which are then
  // dropped, and the ciphertext block is appended: the output when encrypting, the input when
  // decrypting. So m/n chains interleave; for m=2n, block 0 uses iv[0..n), block 1 uses iv[n..2n),
  // and block 2 uses ciphertext block 0. data must be whole blocks.
  Bytes r = iv, out;
  for (size_t off = 0; off < data.size(); off += n) {
    Bytes x(data.begin() + off, data.begin() + off + n), y;
    if (encrypt) {
      for (size_t i = 0; i < n; ++i) x[i] ^= r[i];
      y = e.enc(x.data());
    } else {
      y = e.dec(x.data());
      for (size_t i = 0; i < n; ++i) y[i] ^= r[i];
    }
    r.erase(r.begin(), r.begin() + n);
    const Bytes& feed = encrypt ? y : x;
    r.insert(r.end(), feed.begin(), feed.end());
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// CFB decryption with s = n over an m-byte register.
Bytes modelCfbDecrypt(const OneBlock& e, const Bytes& iv, const Bytes& data) {
  const size_t n = e.n();
  Bytes r = iv, out;
  for (size_t off = 0; off < data.size(); off += n) {
    const size_t k = std::min(n, data.size() - off);
    // The keystream is E of the register's first n bytes; the register then drops n bytes and
    // takes the ciphertext segment.
    const Bytes y = e.enc(r.data());
    for (size_t i = 0; i < k; ++i) out.push_back(static_cast<uint8_t>(data[off + i] ^ y[i]));
    r.erase(r.begin(), r.begin() + n);
    r.insert(r.end(), data.begin() + off, data.begin() + off + k);
    // After a short last segment, the resize pads the register back to m with zeros; nothing uses
    // it afterwards.
    r.resize(iv.size());
  }
  return out;
}

// The GOST 28147-89 counter mode without key changes: N3 + C2, N4 + C1 modulo 2^32 - 1.
Bytes modelCnt(const OneBlock& e, const Bytes& iv, const Bytes& data) {
  // E(iv) is split into two little-endian 32-bit words: n3 from bytes 0-3 and n4 from bytes 4-7.
  const Bytes s = e.enc(iv.data());
  uint32_t n3 = 0, n4 = 0;
  for (int i = 3; i >= 0; --i) {
    n3 = n3 << 8 | s[i];
    n4 = n4 << 8 | s[4 + i];
  }
  Bytes out;
  for (size_t off = 0; off < data.size(); off += 8) {
    // n3 wraps naturally modulo 2^32.
    n3 += 0x01010101;
    const uint64_t sum = uint64_t{n4} + 0x01010104;
    // A sum of 2^32 or more has 0xFFFFFFFF taken off. For example, n4 = 0xFEFEFEFC gives a sum of
    // 0x100000000, so n4 becomes 1.
    n4 = static_cast<uint32_t>(sum >= 0x100000000 ? sum - 0xFFFFFFFF : sum);
    uint8_t block[8];
    for (int i = 0; i < 4; ++i) {
      block[i] = static_cast<uint8_t>(n3 >> (8 * i));
      block[4 + i] = static_cast<uint8_t>(n4 >> (8 * i));
    }
    const Bytes y = e.enc(block);
    for (size_t i = 0; i < 8 && off + i < data.size(); ++i) out.push_back(static_cast<uint8_t>(data[off + i] ^ y[i]));
  }
  return out;
}

// OMAC of GOST R 34.13-2015 without key changes.
Bytes modelOmac(const OneBlock& e, const Bytes& data) {
  const size_t n = e.n();
  // This doubles a block: a left shift by one bit across its big-endian bytes, with 0x87 (16-byte)
  // or 0x1B (8-byte) XORed into the last byte when the top bit was set.
  auto shifted = [n](Bytes k) {
    const uint8_t carry = k[0] >> 7;
    for (size_t i = 0; i + 1 < n; ++i) k[i] = static_cast<uint8_t>(k[i] << 1 | k[i + 1] >> 7);
    k[n - 1] = static_cast<uint8_t>(k[n - 1] << 1 ^ (carry ? (n == 16 ? 0x87 : 0x1B) : 0));
    return k;
  };
  Bytes k = shifted(e.enc(Bytes(n, 0).data()));
  // The last block is never empty unless the data is. For example, with n=8, 16 bytes give one
  // chained block and a full last block under k1. 17 bytes give two chained blocks and a 1-byte
  // last block padded under k2. Empty data pads 80 00 ... under k2.
  const size_t full = data.empty() ? 0 : (data.size() - 1) / n;
  Bytes acc(n, 0);
  for (size_t b = 0; b < full; ++b) {
    for (size_t i = 0; i < n; ++i) acc[i] ^= data[b * n + i];
    acc = e.enc(acc.data());
  }
  Bytes last(data.begin() + full * n, data.end());
  if (last.size() < n) {
    last.push_back(0x80);
    last.resize(n, 0);
    k = shifted(k);
  }
  for (size_t i = 0; i < n; ++i) acc[i] ^= last[i] ^ k[i];
  return e.enc(acc.data());
}

// Runs one init and the updates of `pieces` bytes (cycled) over `data`, in place in a
// buffer that starts `offset` bytes past an aligned address.
Bytes runInPlace(vq_crypt_cipher* c, bool encrypt, const Bytes& key, const vq_crypt_cipher_params& p,
                 const Bytes& data, size_t offset, std::initializer_list<size_t> pieces) {
  EXPECT_EQ(encrypt ? vq_crypt_cipher_encrypt_init(c, key.data(), 32, &p)
                    : vq_crypt_cipher_decrypt_init(c, key.data(), 32, &p),
            0);
  // The 16-byte alignment plus a non-zero offset makes the update pointers deliberately unaligned.
  alignas(16) uint8_t storage[4200];
  if (data.size() + offset > sizeof storage) throw std::length_error("test data too long");
  uint8_t* buf = storage + offset;
  if (!data.empty()) std::memcpy(buf, data.data(), data.size());
  size_t off = 0;
  // The pieces cycle until the data ends; {5n, n}, for example, gives 5n, n, 5n, n and so on, with
  // the last piece cut to what remains.
  for (auto it = pieces.begin(); off < data.size(); ++it) {
    if (it == pieces.end()) it = pieces.begin();
    const size_t k = std::min(*it, data.size() - off);
    EXPECT_EQ(encrypt ? vq_crypt_cipher_encrypt_update_in_place(c, buf + off, k)
                      : vq_crypt_cipher_decrypt_update_in_place(c, buf + off, k),
              0);
    off += k;
  }
  return Bytes(buf, buf + data.size());
}

std::string name(unsigned id) {
  return id == kKuz ? "Kuznyechik" : id == kMagma ? "Magma" : "28147";
}

TEST(RunPaths, EcbMatchesTheOneBlockOperationAtEveryRunLength) {
  Context ctx;
  const Bytes key = randomBytes(32);
  for (unsigned id : kCiphers) {
    const OneBlock e(ctx.get(), id, key);
    const size_t n = e.n();
    CipherPtr c = makeCipher(ctx.get(), id);
    // Meshing is off, so the one-block model under a single key stays valid for every cipher.
    const auto p = params(VQ_CRYPT_MODE_ECB, {}, VQ_CRYPT_MESHING_NONE);
    // Runs of 1 to 9 blocks cover every remainder of the 4-block interleave; 67 and 130
    // blocks cross it many times.
    for (size_t blocks : {1, 2, 3, 4, 5, 7, 8, 9, 67, 130}) {
      SCOPED_TRACE(name(id) + ", " + std::to_string(blocks) + " blocks");
      const Bytes data = randomBytes(blocks * n);
      Bytes enc, dec;
      for (size_t b = 0; b < blocks; ++b) {
        const Bytes y = e.enc(data.data() + b * n), x = e.dec(data.data() + b * n);
        enc.insert(enc.end(), y.begin(), y.end());
        dec.insert(dec.end(), x.begin(), x.end());
      }
      // Each run is checked four ways: one update each way, then in place at offset 3 in pieces of
      // 5n and n, and at offset 1 in pieces of 3n.
      EXPECT_EQ(hex(crypt(c.get(), true, key, p, data)), hex(enc));
      EXPECT_EQ(hex(crypt(c.get(), false, key, p, data)), hex(dec));
      EXPECT_EQ(hex(runInPlace(c.get(), true, key, p, data, 3, {5 * n, n})), hex(enc));
      EXPECT_EQ(hex(runInPlace(c.get(), false, key, p, data, 1, {3 * n})), hex(dec));
    }
  }
}

TEST(RunPaths, CbcWithOneAndSeveralChainsAcrossChunkEdges) {
  Context ctx;
  const Bytes key = randomBytes(32);
  for (unsigned id : kCiphers) {
    const OneBlock e(ctx.get(), id, key);
    const size_t n = e.n();
    CipherPtr c = makeCipher(ctx.get(), id);
    // 150 blocks of 8 or 16 bytes pass several 512-byte chunks of the batched decryption.
    const Bytes data = randomBytes(150 * n);
    // chains sets the register to m = chains*n; 64/n gives 4 chains for 16-byte blocks and 8 for
    // 8-byte blocks.
    for (size_t chains : {size_t{1}, size_t{2}, size_t{3}, 64 / n}) {
      SCOPED_TRACE(name(id) + ", m = " + std::to_string(chains) + "n");
      const Bytes iv = randomBytes(chains * n);
      const auto p = params(VQ_CRYPT_MODE_CBC, iv, VQ_CRYPT_MESHING_NONE);
      const Bytes ct = modelCbc(e, true, iv, data);
      // The model's decryption is checked against its own encryption first, so that a model error
      // shows up as such.
      ASSERT_EQ(hex(modelCbc(e, false, iv, ct)), hex(data));
      EXPECT_EQ(hex(crypt(c.get(), true, key, p, data)), hex(ct));
      // Updates of 7n and 37n bytes cut the data at points that do not line up with the batches.
      EXPECT_EQ(hex(crypt(c.get(), true, key, p, data, 7 * n)), hex(ct));
      EXPECT_EQ(hex(crypt(c.get(), false, key, p, ct)), hex(data));
      EXPECT_EQ(hex(crypt(c.get(), false, key, p, ct, 37 * n)), hex(data));
      EXPECT_EQ(hex(runInPlace(c.get(), true, key, p, data, 5, {n, 40 * n})), hex(ct));
      EXPECT_EQ(hex(runInPlace(c.get(), false, key, p, ct, 5, {n, 40 * n, 3 * n})), hex(data));
    }
  }
}

TEST(RunPaths, CfbDecryptionInWholeBlocksAndAfterPartialSegments) {
  Context ctx;
  const Bytes key = randomBytes(32);
  for (unsigned id : kCiphers) {
    const OneBlock e(ctx.get(), id, key);
    const size_t n = e.n();
    CipherPtr c = makeCipher(ctx.get(), id);
    // 150n+5 bytes end in a 5-byte partial segment.
    const Bytes ct = randomBytes(150 * n + 5);
    for (size_t regBlocks : {1, 2, 4}) {
      SCOPED_TRACE(name(id) + ", m = " + std::to_string(regBlocks) + "n");
      const Bytes iv = randomBytes(regBlocks * n);
      const auto p = params(VQ_CRYPT_MODE_CFB, iv, VQ_CRYPT_MESHING_NONE);
      const Bytes pt = modelCfbDecrypt(e, iv, ct);
      EXPECT_EQ(hex(crypt(c.get(), false, key, p, ct)), hex(pt));
      // Partial segments between the runs: the register must be completed first.
      EXPECT_EQ(hex(crypt(c.get(), false, key, p, ct, 5)), hex(pt));
      EXPECT_EQ(hex(runInPlace(c.get(), false, key, p, ct, 7, {13, 600, 1})), hex(pt));
      // Encryption in 11-byte updates must rebuild ct from the model's plaintext.
      EXPECT_EQ(hex(crypt(c.get(), true, key, p, pt, 11)), hex(ct));
    }
  }
}

TEST(RunPaths, CounterKeystreamsAcrossBatchEdgesInPlaceAndUnaligned) {
  Context ctx;
  const Bytes key = randomBytes(32);
  const Bytes data = randomBytes(2900);
  // Update sizes that end inside a keystream block, inside a batch and on a batch edge.
  const std::initializer_list<size_t> pieces = {3, 509, 512, 1, 1100};
  for (unsigned id : kCiphers) {
    const OneBlock e(ctx.get(), id, key);
    const size_t n = e.n();
    CipherPtr c = makeCipher(ctx.get(), id);
    SCOPED_TRACE(name(id));
    // The CNT mode is run only for the 8-byte ciphers.
    if (n == 8) {
      const Bytes iv = randomBytes(8);
      const auto p = params(VQ_CRYPT_MODE_CNT, iv, VQ_CRYPT_MESHING_NONE);
      const Bytes expected = modelCnt(e, iv, data);
      EXPECT_EQ(hex(crypt(c.get(), true, key, p, data)), hex(expected));
      EXPECT_EQ(hex(runInPlace(c.get(), true, key, p, data, 1, pieces)), hex(expected));
    }
    // CTR with the counter 40 blocks short of a carry out of its low word.
    Bytes iv = randomBytes(n / 2);
    const auto p = params(VQ_CRYPT_MODE_CTR, iv, VQ_CRYPT_MESHING_NONE);
    Bytes expected;
    {
      // The model counter is the n/2-byte iv followed by n/2 zero bytes, incremented after each
      // block as one big-endian n-byte number.
      Bytes ctr = iv;
      ctr.resize(n, 0);
      for (size_t off = 0; off < data.size(); off += n) {
        const Bytes y = e.enc(ctr.data());
        for (size_t i = 0; i < n && off + i < data.size(); ++i)
          expected.push_back(static_cast<uint8_t>(data[off + i] ^ y[i]));
        for (size_t i = n; i-- > 0;)
          if (++ctr[i] != 0) break;
      }
    }
    EXPECT_EQ(hex(crypt(c.get(), true, key, p, data)), hex(expected));
    // CTR decryption is the same transform as encryption, so it must produce the same bytes.
    EXPECT_EQ(hex(runInPlace(c.get(), false, key, p, data, 3, pieces)), hex(expected));
  }
}

TEST(RunPaths, CarryOutOfTheCounterLowWordInsideABatch) {
  Context ctx;
  const Bytes key = randomBytes(32);
  for (unsigned id : {kKuz, kMagma}) {
    SCOPED_TRACE(name(id));
    const OneBlock e(ctx.get(), id, key);
    const size_t n = e.n();
    CipherPtr c = makeCipher(ctx.get(), id);
    // The carry runs through the IV half too: 12 FF .. FF.
    Bytes iv(n / 2, 0xFF);
    iv[0] = 0x12;
    const Bytes data = randomBytes(64 * n);
    const auto p = params(VQ_CRYPT_MODE_CTR, iv, VQ_CRYPT_MESHING_NONE);
    ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), key.data(), 32, &p), 0);
    // Move the counter to 5 blocks before its low half wraps, as a long stream would.
    for (size_t i = n / 2; i < n; ++i) c->mode_state[i] = 0xFF;
    c->mode_state[n - 1] = 0xFB;
    Bytes ctr(c->mode_state, c->mode_state + n), expected;
    for (size_t off = 0; off < data.size(); off += n) {
      const Bytes y = e.enc(ctr.data());
      for (size_t i = 0; i < n; ++i) expected.push_back(static_cast<uint8_t>(data[off + i] ^ y[i]));
      for (size_t i = n; i-- > 0;)
        if (++ctr[i] != 0) break;
    }
    Bytes out(data.size());
    ASSERT_EQ(vq_crypt_cipher_encrypt_update(c.get(), data.data(), out.data(), out.size()), 0);
    EXPECT_EQ(hex(out), hex(expected));
    // After 64 blocks the object's counter must equal the model's counter.
    EXPECT_EQ(hex(Bytes(c->mode_state, c->mode_state + n)), hex(ctr));
  }
}

// CryptoPro key meshing (RFC 4357, 2.3.2) and ACPKM written out: the new key, and for
// CryptoPro the register's first block encrypted under it.
Bytes nextKey(const OneBlock& e, bool cryptoPro) {
  // The CryptoPro branch decrypts these fixed 32 bytes block by block under the current key. The
  // ACPKM branch instead encrypts the bytes 0x80 to 0x9F: two blocks for n=16, four for n=8.
  static const Bytes c = unhex("6900722264c904238d3adb9646e92ac418feac9400ed0712c086dcc2ef4ca92b");
  Bytes d(32);
  for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(0x80 + i);
  Bytes key;
  for (size_t off = 0; off < 32; off += e.n()) {
    const Bytes k = cryptoPro ? e.dec(c.data() + off) : e.enc(d.data() + off);
    key.insert(key.end(), k.begin(), k.end());
  }
  return key;
}

TEST(RunPaths, KeyChangesAtSectionEndsInsideRuns) {
  Context ctx;
  const Bytes key0 = randomBytes(32), iv = randomBytes(8), data = randomBytes(3 * 1024 + 77);
  // 28147 CNT, CFB and CBC change the key every 1024 bytes and re-encrypt the register's
  // first block; updates of 700 and 333 bytes put the section ends inside runs.
  for (int mode : {VQ_CRYPT_MODE_CNT, VQ_CRYPT_MODE_CFB, VQ_CRYPT_MODE_CBC}) {
    SCOPED_TRACE("28147 mode " + std::to_string(mode));
    // CBC needs whole blocks, so it takes 3*1024+72 = 3144 bytes (393 blocks), while CNT and CFB
    // keep the 77-byte tail.
    const size_t len = mode == VQ_CRYPT_MODE_CBC ? 3 * 1024 + 72 : data.size();
    const Bytes msg(data.begin(), data.begin() + len);
    Bytes key = key0, expected;
    auto e = std::make_unique<OneBlock>(ctx.get(), kGost, key);
    // CNT's register starts as E(iv) and then holds the counter words.
    Bytes r = mode == VQ_CRYPT_MODE_CNT ? e->enc(iv.data()) : iv;
    for (size_t off = 0; off < len; off += 8) {
      // At every 1024-byte mark (each 128 blocks) the key is replaced by nextKey, and the register
      // is encrypted under the new key.
      if (off != 0 && off % 1024 == 0) {
        key = nextKey(*e, true);
        e = std::make_unique<OneBlock>(ctx.get(), kGost, key);
        r = e->enc(r.data());
      }
      const size_t k = std::min<size_t>(8, len - off);
      Bytes y;
      if (mode == VQ_CRYPT_MODE_CNT) {
        uint32_t n3 = 0, n4 = 0;
        for (int i = 3; i >= 0; --i) {
          n3 = n3 << 8 | r[i];
          n4 = n4 << 8 | r[4 + i];
        }
        n3 += 0x01010101;
        const uint64_t sum = uint64_t{n4} + 0x01010104;
        n4 = static_cast<uint32_t>(sum >= 0x100000000 ? sum - 0xFFFFFFFF : sum);
        for (int i = 0; i < 4; ++i) {
          r[i] = static_cast<uint8_t>(n3 >> (8 * i));
          r[4 + i] = static_cast<uint8_t>(n4 >> (8 * i));
        }
        y = e->enc(r.data());
        for (size_t i = 0; i < k; ++i) y[i] ^= msg[off + i];
      } else if (mode == VQ_CRYPT_MODE_CFB) {
        y = e->enc(r.data());
        for (size_t i = 0; i < k; ++i) y[i] ^= msg[off + i];
        // In CFB the register becomes the ciphertext block; the CBC branch below does the same.
        r = y;
      } else {
        Bytes x(msg.begin() + off, msg.begin() + off + 8);
        for (size_t i = 0; i < 8; ++i) x[i] ^= r[i];
        y = e->enc(x.data());
        r = y;
      }
      expected.insert(expected.end(), y.begin(), y.begin() + k);
    }
    CipherPtr c = makeCipher(ctx.get(), kGost);
    const auto p = params(mode, iv);
    EXPECT_EQ(hex(crypt(c.get(), true, key0, p, msg)), hex(expected));
    const std::initializer_list<size_t> pieces = {700, 333};
    // 696 and 336 are multiples of 8 close to 700 and 333, so CBC updates stay in whole blocks.
    const std::initializer_list<size_t> blockPieces = {696, 336};
    const bool block = mode == VQ_CRYPT_MODE_CBC;
    EXPECT_EQ(hex(runInPlace(c.get(), true, key0, p, msg, 1, block ? blockPieces : pieces)), hex(expected));
    EXPECT_EQ(hex(crypt(c.get(), false, key0, p, expected)), hex(msg));
    EXPECT_EQ(hex(runInPlace(c.get(), false, key0, p, expected, 3, block ? blockPieces : pieces)), hex(msg));
  }
  // CTR-ACPKM: a new key every section, the counter runs on.
  for (unsigned id : {kKuz, kMagma}) {
    SCOPED_TRACE(name(id) + " CTR-ACPKM");
    auto e = std::make_unique<OneBlock>(ctx.get(), id, key0);
    // A section of 13 blocks is 208 bytes for Kuznyechik and 104 for Magma, and neither divides
    // 1024.
    const size_t n = e->n(), section = 13 * n;
    Bytes ctr(iv.begin(), iv.begin() + n / 2), expected;
    ctr.resize(n, 0);
    for (size_t off = 0; off < data.size(); off += n) {
      // Each new section takes nextKey under the current key, while the counter runs on without a
      // reset.
      if (off != 0 && off % section == 0) e = std::make_unique<OneBlock>(ctx.get(), id, nextKey(*e, false));
      const Bytes y = e->enc(ctr.data());
      for (size_t i = 0; i < n && off + i < data.size(); ++i)
        expected.push_back(static_cast<uint8_t>(data[off + i] ^ y[i]));
      for (size_t i = n; i-- > 0;)
        if (++ctr[i] != 0) break;
    }
    CipherPtr c = makeCipher(ctx.get(), id);
    const Bytes ivHalf(iv.begin(), iv.begin() + n / 2);  // `params` keeps a pointer to it
    const auto p = params(VQ_CRYPT_MODE_CTR, ivHalf, VQ_CRYPT_MESHING_ACPKM, section);
    EXPECT_EQ(hex(crypt(c.get(), true, key0, p, data)), hex(expected));
    EXPECT_EQ(hex(runInPlace(c.get(), false, key0, p, data, 2, {700, 333})), hex(expected));
  }
}

TEST(RunPaths, MacChainsMatchTheBlockByBlockTransform) {
  Context ctx;
  const Bytes key = randomBytes(32), iv = randomBytes(8);
  // section and master go into section_size and master_section. The ACPKM rows use sections of 5
  // Magma blocks and 4 Kuznyechik blocks.
  struct Case {
    const char* name;
    unsigned id;
    int meshing;
    size_t section, master;
    bool iv;
  } cases[] = {
      {"28147, key change every 1024 bytes", kGost, VQ_CRYPT_MESHING_DEFAULT, 0, 0, false},
      {"28147 with an iv, no key change", kGost, VQ_CRYPT_MESHING_NONE, 0, 0, true},
      {"Magma OMAC", kMagma, VQ_CRYPT_MESHING_DEFAULT, 0, 0, false},
      {"Kuznyechik OMAC", kKuz, VQ_CRYPT_MESHING_NONE, 0, 0, false},
      {"Magma OMAC-ACPKM", kMagma, VQ_CRYPT_MESHING_OMAC_ACPKM, 40, 80, false},
      {"Kuznyechik OMAC-ACPKM", kKuz, VQ_CRYPT_MESHING_OMAC_ACPKM, 64, 96, false},
  };
  const Bytes data = randomBytes(3100);
  for (const Case& tc : cases) {
    CipherPtr c = makeCipher(ctx.get(), tc.id);
    vq_crypt_mac_params p{};
    p.meshing = tc.meshing;
    p.section_size = tc.section;
    p.master_section = tc.master;
    if (tc.iv) {
      p.iv = iv.data();
      p.iv_len = 8;
    }
    const OneBlock e(ctx.get(), tc.id, key);
    // The lengths sit on either side of 8- and 16-byte block edges and of the 1024-byte mark.
    for (size_t len : {0, 1, 8, 9, 16, 17, 1023, 1024, 1025, 1032, 2049, 3100}) {
      SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(len) + " bytes");
      const Bytes msg(data.begin(), data.begin() + len);
      // whole is the MAC from a single update; updates of 1 and 100 bytes must give the same MAC.
      const Bytes whole = mac(c.get(), key, p, msg);
      // Byte-sized updates take every block through the pending block, one at a time.
      EXPECT_EQ(hex(mac(c.get(), key, p, msg, 1)), hex(whole));
      EXPECT_EQ(hex(mac(c.get(), key, p, msg, 100)), hex(whole));
      // Only rows without 28147 and without ACPKM are checked against modelOmac. That includes
      // Magma with default meshing, which must then match the model with no key change.
      if (tc.id != kGost && tc.meshing != VQ_CRYPT_MESHING_OMAC_ACPKM) {
        EXPECT_EQ(hex(modelOmac(e, msg)), hex(whole));
      }
    }
  }
}

}  // namespace
