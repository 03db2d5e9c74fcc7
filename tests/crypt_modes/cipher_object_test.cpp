// The cipher object: argument and state rules of create, init and update as case tables,
// splitting, in-place work, copy, final, key changes and what a failure leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support.h"

using namespace vqtest;

namespace {

// The 28147 cases below depend on kGost having meshing by default. With meshing left at 0, a
// 512-byte section and MGM are both refused, and with meshing set to 1 both are accepted.
constexpr unsigned kGost = 17, kMagma = VQ_CRYPT_CIPHER_MAGMA, kKuz = VQ_CRYPT_CIPHER_KUZNECHIK;

// Every cipher here takes a 32-byte key; the init cases refuse 31 and 33 bytes.
const Bytes kKey(32, 0x5a);

// Returns true for n = 0. The tests use it to check that wiped buffers hold only zeros.
bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(CipherObject, CreateCodes) {
  Context ctx;
  vq_crypt_cipher* c = nullptr;
  // A null context or a null out pointer is refused before the id is looked at.
  EXPECT_EQ(vq_crypt_cipher_create(nullptr, kKuz, &c), VQ_CRYPT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vq_crypt_cipher_create(ctx.get(), kKuz, nullptr), VQ_CRYPT_ERR_BAD_ARGUMENT);
  // Ids that are not supported get code 5, including the neighbours of 16-20.
  for (unsigned id : {0u, 15u, 21u, 33u, 47u, 49u})
    EXPECT_EQ(vq_crypt_cipher_create(ctx.get(), id, &c), 5) << id;
  // After all of these refusals, c still holds null.
  EXPECT_EQ(c, nullptr);

  // With callbacks value-initialised, every callback is null and the context has no random source.
  // Creating a cipher in such a context is refused even though the context itself was created.
  vq_crypt_callbacks none{};
  vq_crypt_ctx* noRng = nullptr;
  ASSERT_EQ(vq_crypt_create(&none, &noRng), 0);
  EXPECT_EQ(vq_crypt_cipher_create(noRng, kKuz, &c), VQ_CRYPT_ERR_RNG_NOT_INITIALIZED);
  vq_crypt_destroy(noRng);
}

// change edits the ECB parameters and the 32-byte key length before init is called, and expected
// is the code that init must return.
struct InitCase {
  const char* name;
  unsigned id;
  std::function<void(vq_crypt_cipher_params&, size_t& keyLen)> change;
  int expected;
};

// Storage the cases point their IVs and associated data into.
const Bytes kIv64(64, 0x01), kIv65(65, 0x01), kNonceTopBit = unhex("80000000000000000000000000000000");
const Bytes kAad(5, 0xaa);

// Value-initialised params leave segment, section, meshing and the aad fields at 0. The IV always
// points at kIv64, so iv_len must not exceed 64.
vq_crypt_cipher_params base(int mode, size_t ivLen) {
  vq_crypt_cipher_params p{};
  p.mode = mode;
  p.iv = kIv64.data();
  p.iv_len = ivLen;
  return p;
}

// This overwrites the whole params, so it must be the first step of each case lambda, or it would
// erase the changes made before it.
void setMode(vq_crypt_cipher_params& p, int mode, size_t ivLen) {
  p = base(mode, ivLen);
}

// Across these cases: Kuznyechik CTR takes an 8-byte IV but not 16, and Magma takes 4. CNT needs
// kGost with an 8-byte IV. The CFB register must be at least one block, and a CBC IV must be whole
// blocks. A Magma segment above 8 is refused. With ACPKM, Magma accepts section 16 and segment 4
// but refuses section 12 and segment 3. Associated data is taken only by MGM, and the MGM nonce
// must have its top bit clear.
const InitCase kInitCases[] = {
    {"key 31 bytes", kKuz, [](auto&, size_t& k) { k = 31; }, 3},
    {"key 33 bytes", kKuz, [](auto&, size_t& k) { k = 33; }, 3},
    {"IV of 64 bytes", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CBC, 64); }, 0},
    {"IV of 65 bytes", kKuz,
     [](auto& p, size_t&) {
       // kIv64 holds only 64 bytes, so the 65-byte case points at its own buffer.
       setMode(p, VQ_CRYPT_MODE_CBC, 64);
       p.iv = kIv65.data();
       p.iv_len = 65;
     },
     3},
    {"CTR without IV", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CTR, 0); }, 3},
    {"CTR with null IV", kKuz,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CTR, 8);
       p.iv = nullptr;
     },
     3},
    {"ECB ignores a null IV", kKuz,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_ECB, 0);
       p.iv = nullptr;
     },
     0},
    {"Kuznyechik CTR, 8-byte IV", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CTR, 8); }, 0},
    {"Kuznyechik CTR, 16-byte IV", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CTR, 16); }, 3},
    {"Magma CTR, 4-byte IV", kMagma, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CTR, 4); }, 0},
    {"CNT, 16-byte IV", kGost, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CNT, 16); }, 3},
    {"CNT, 8-byte IV", kGost, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CNT, 8); }, 0},
    {"CNT on Kuznyechik", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CNT, 8); }, 3},
    {"CFB IV shorter than a block", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CFB, 15); }, 3},
    {"CFB IV of 17 bytes", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CFB, 17); }, 0},
    {"CBC IV not whole blocks", kMagma, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_CBC, 12); }, 3},
    {"OFB IV of two blocks", kMagma, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_OFB, 16); }, 0},
    {"mode 7", kKuz, [](auto& p, size_t&) { setMode(p, 7, 16); }, VQ_CRYPT_ERR_UNSUPPORTED_MODE},
    {"mode -1", kKuz, [](auto& p, size_t&) { setMode(p, -1, 16); }, VQ_CRYPT_ERR_UNSUPPORTED_MODE},
    {"28147 section 512 with default meshing", kGost,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CFB, 8);
       p.section_size = 512;
     },
     3},
    {"28147 section 512 without meshing", kGost,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CFB, 8);
       p.section_size = 512;
       // The case names label meshing = 1 as no meshing. Here it lifts the refusal of section 512
       // that the default gets.
       p.meshing = 1;
     },
     0},
    {"28147 segment 4", kGost,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CFB, 8);
       p.segment_size = 4;
     },
     3},
    {"28147 ACPKM", kGost,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CFB, 8);
       p.meshing = 2;
     },
     3},
    {"Magma segment above n", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CFB, 8);
       p.segment_size = 9;
     },
     3},
    {"Magma CFB segment 3", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CFB, 8);
       p.segment_size = 3;
     },
     0},
    {"Magma ACPKM with CFB", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CFB, 8);
       p.meshing = 2;
     },
     3},
    {"Magma ACPKM section 12", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CTR, 4);
       p.meshing = 2;
       p.section_size = 12;
     },
     3},
    {"Magma ACPKM section 16", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CTR, 4);
       p.meshing = 2;
       p.section_size = 16;
     },
     0},
    {"Magma ACPKM segment 3", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CTR, 4);
       p.meshing = 2;
       p.segment_size = 3;
     },
     3},
    {"Magma ACPKM segment 4", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CTR, 4);
       p.meshing = 2;
       p.segment_size = 4;
     },
     0},
    {"meshing 3 on a cipher", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CTR, 4);
       p.meshing = 3;
     },
     3},
    {"aad pointer with CBC", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_CBC, 8);
       p.aad = kAad.data();
     },
     3},
    {"aad length with ECB", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_ECB, 0);
       // A length with no pointer is refused for ECB too.
       p.aad_len = 5;
     },
     3},
    {"MGM nonce with top bit", kKuz,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_MGM, 16);
       p.iv = kNonceTopBit.data();
     },
     3},
    {"MGM nonce of 8 bytes on Kuznyechik", kKuz, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_MGM, 8); },
     3},
    {"MGM aad length without data", kKuz,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_MGM, 16);
       // In MGM, an aad length with a null pointer is refused.
       p.aad_len = 5;
     },
     3},
    {"MGM with aad", kKuz,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_MGM, 16);
       p.aad = kAad.data();
       p.aad_len = 5;
     },
     0},
    {"MGM aad above 2^29 - 1 on Magma", kMagma,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_MGM, 8);
       p.aad = kAad.data();
       // This is 2^29, one past the limit of 2^29 - 1 that the case name gives.
       p.aad_len = size_t{1} << 29;
     },
     3},
    {"MGM under CryptoPro meshing", kGost, [](auto& p, size_t&) { setMode(p, VQ_CRYPT_MODE_MGM, 8); }, 3},
    {"MGM on 28147 without meshing", kGost,
     [](auto& p, size_t&) {
       setMode(p, VQ_CRYPT_MODE_MGM, 8);
       p.meshing = 1;
     },
     0},
};

// Each case first starts an ECB operation. After a refused init, update returns 1, the same code
// an object that was never initialised gets, so a refusal ends the earlier operation instead of
// leaving it running.
TEST(CipherObject, InitCodesAndTheObjectThatAFailureLeaves) {
  Context ctx;
  for (const InitCase& tc : kInitCases) {
    SCOPED_TRACE(tc.name);
    CipherPtr c = makeCipher(ctx.get(), tc.id);
    // A running operation first, so that a refused init visibly ends it.
    vq_crypt_cipher_params ecb = base(VQ_CRYPT_MODE_ECB, 0);
    ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &ecb), 0);
    vq_crypt_cipher_params p = base(VQ_CRYPT_MODE_ECB, 0);
    size_t keyLen = 32;
    tc.change(p, keyLen);
    EXPECT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), keyLen, &p), tc.expected);
    uint8_t in[16] = {0}, out[16];
    // Sixteen bytes are a whole block for Kuznyechik and two for Magma, so update succeeds in
    // every accepted mode.
    EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), in, out, 16), tc.expected == 0 ? 0 : 1);
    // Only Kuznyechik objects with a valid key length have their key context checked, because the
    // size constant belongs to that cipher. A refused init must leave that context all zero.
    if (tc.expected != 0 && tc.id == kKuz && keyLen == 32) {
      EXPECT_TRUE(allZero(static_cast<uint8_t*>(c->key_context), VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE));
    }
  }
  CipherPtr c = makeCipher(ctx.get(), kKuz);
  vq_crypt_cipher_params p = base(VQ_CRYPT_MODE_ECB, 0);
  // Null cipher, null key and null params each get code 3 from both the encrypt and the decrypt
  // init.
  EXPECT_EQ(vq_crypt_cipher_encrypt_init(nullptr, kKey.data(), 32, &p), 3);
  EXPECT_EQ(vq_crypt_cipher_encrypt_init(c.get(), nullptr, 32, &p), 3);
  EXPECT_EQ(vq_crypt_cipher_decrypt_init(c.get(), kKey.data(), 32, nullptr), 3);
}

TEST(CipherObject, UpdateCodesInCheckOrder) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kMagma);
  vq_crypt_cipher_params ecb = base(VQ_CRYPT_MODE_ECB, 0), ctr = base(VQ_CRYPT_MODE_CTR, 4);
  uint8_t buf[64] = {0};
  uint8_t out[64];

  // Not initialised: the state comes before the length.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, out, 0), 1);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(nullptr, buf, out, 8), 3);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &ecb), 0);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, nullptr, 8), 3);
  // Calling decrypt on an operation started for encryption counts as a wrong state.
  EXPECT_EQ(vq_crypt_cipher_decrypt_update(c.get(), buf, out, 8), 1);
  // Twelve bytes is not a multiple of the 8-byte Magma block, so ECB refuses it with 13.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, out, 12), 13);
  // A null input is accepted only when the length is zero.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), nullptr, out, 0), 0);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), nullptr, out, 8), 3);
  // The plain update refuses input and output in the same place, and any partial overlap in either
  // direction, with 15; in-place work must go through the _in_place calls.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, buf, 8), 15);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, buf + 8, 16), 15);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf + 8, buf, 16), 15);
  // The ranges [0,16) and [16,32) touch but do not overlap, so they are accepted.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, buf + 16, 16), 0);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update_in_place(c.get(), nullptr, 8), 3);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update_in_place(c.get(), buf, 12), 13);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update_in_place(nullptr, buf, 8), 3);
  EXPECT_EQ(vq_crypt_cipher_decrypt_update_in_place(c.get(), buf, 8), 1);

  // Stream modes take any length.
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &ctr), 0);
  // CTR is a stream mode, so 12 bytes pass where ECB refused them.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, out, 12), 0);
  vq_crypt_cipher_encrypt_final(c.get());
  // After final the object is idle again, and update reports 1.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, out, 8), 1);

  // MGM refuses a text that would pass its length limit.
  vq_crypt_cipher_params mgm = base(VQ_CRYPT_MODE_MGM, 8);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &mgm), 0);
  // Writes MGM's running total straight into mode_state in host byte order. The trace is 2^29 - 9
  // + 8 = 2^29 - 1, which is still allowed, and zero bytes leave the total there. One more byte
  // would make 2^29, so it is refused with 7.
  const uint64_t nearLimit = (uint64_t{1} << 29) - 9;  // 8 more bytes reach 2^29 - 1
  std::memcpy(c->mode_state + VQ_CRYPT_MGM_TOTAL_LEN, &nearLimit, 8);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, out, 8), 0);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, out, 0), 0);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), buf, out, 1), 7);
}

// segment, meshing and section left at 0 keep each cipher's default.
struct SplitCase {
  const char* name;
  unsigned id;
  int mode;
  size_t ivLen;
  size_t segment;
  int meshing;
  size_t section;
};

// m is the IV length and n the block size. For Magma (n = 8), m = 24 is 3n and m = 19 is 2n + 3.
const SplitCase kSplitCases[] = {
    {"Kuznyechik CTR", kKuz, VQ_CRYPT_MODE_CTR, 8, 0, 0, 0},
    {"Kuznyechik CTR s=5", kKuz, VQ_CRYPT_MODE_CTR, 8, 5, 0, 0},
    {"Kuznyechik CTR-ACPKM s=4", kKuz, VQ_CRYPT_MODE_CTR, 8, 4, 2, 64},
    {"Magma OFB m=3n s=3", kMagma, VQ_CRYPT_MODE_OFB, 24, 3, 0, 0},
    {"Magma CFB m=2n+3 s=3", kMagma, VQ_CRYPT_MODE_CFB, 19, 3, 0, 0},
    {"Kuznyechik CFB m=2n", kKuz, VQ_CRYPT_MODE_CFB, 32, 0, 0, 0},
    {"28147 CFB with meshing", kGost, VQ_CRYPT_MODE_CFB, 8, 0, 0, 0},
    {"28147 CNT with meshing", kGost, VQ_CRYPT_MODE_CNT, 8, 0, 0, 0},
    {"Magma CNT", kMagma, VQ_CRYPT_MODE_CNT, 8, 0, 0, 0},
    {"Kuznyechik MGM", kKuz, VQ_CRYPT_MODE_MGM, 16, 0, 0, 0},
    {"Magma CBC m=2n", kMagma, VQ_CRYPT_MODE_CBC, 16, 0, 0, 0},
};

// Each case encrypts the whole 2600 bytes in one call, then again in pieces. The piece results and
// the piecewise decryption must match the one-call result; MGM is not decrypted here.
TEST(CipherObject, SplitUpdatesInPlaceAndCopiesGiveOneResult) {
  Context ctx;
  const Bytes data = randomBytes(2600);
  Bytes iv = randomBytes(64);
  // Bit 7 of byte 0 is cleared because MGM refuses a nonce with its top bit set.
  iv[0] &= 0x7F;  // a valid MGM nonce
  for (const SplitCase& tc : kSplitCases) {
    SCOPED_TRACE(tc.name);
    CipherPtr c = makeCipher(ctx.get(), tc.id);
    const size_t n = c->block_size;
    const vq_crypt_cipher_params p =
        params(tc.mode, Bytes(iv.begin(), iv.begin() + tc.ivLen), tc.meshing, tc.section, tc.segment);
    // `params` keeps a pointer: hold the IV for the whole case.
    const Bytes ivHeld(iv.begin(), iv.begin() + tc.ivLen);
    vq_crypt_cipher_params ph = p;
    ph.iv = ivHeld.data();
    const Bytes whole = crypt(c.get(), true, kKey, ph, data);
    const bool blockMode = tc.mode == VQ_CRYPT_MODE_CBC;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, n * 3}) {
      // Only CBC needs whole blocks. For Magma CBC, pieces of 1 and 7 are skipped, while 1000 =
      // 125 * 8 and 24 both run.
      if (blockMode && piece % n != 0) continue;
      EXPECT_EQ(hex(crypt(c.get(), true, kKey, ph, data, piece)), hex(whole)) << "piece " << piece;
      if (tc.mode != VQ_CRYPT_MODE_MGM) {
        EXPECT_EQ(hex(crypt(c.get(), false, kKey, ph, whole, piece)), hex(data)) << "piece " << piece;
      }
    }
    // In place, and a copy taken half-way continues like the source.
    Bytes buf = data;
    ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &ph), 0);
    // 1296 is 162 Magma blocks for CBC. The odd 1301 splits the stream modes in the middle of a
    // block or segment, so the copy must also carry the part-used keystream.
    const size_t half = blockMode ? 1296 : 1301;
    ASSERT_EQ(vq_crypt_cipher_encrypt_update_in_place(c.get(), buf.data(), half), 0);
    vq_crypt_cipher* copy = nullptr;
    // The source and its copy continue from the same point, and both must produce the tail of
    // whole.
    ASSERT_EQ(vq_crypt_cipher_copy(c.get(), &copy), 0);
    CipherPtr copyHeld(copy);
    Bytes rest(buf.begin() + half, buf.end());
    ASSERT_EQ(vq_crypt_cipher_encrypt_update_in_place(c.get(), buf.data() + half, buf.size() - half), 0);
    ASSERT_EQ(vq_crypt_cipher_encrypt_update_in_place(copy, rest.data(), rest.size()), 0);
    EXPECT_EQ(hex(buf), hex(whole));
    EXPECT_EQ(hex(rest), hex(Bytes(whole.begin() + half, whole.end())));
  }
}

TEST(CipherObject, CopyArguments) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kMagma);
  // With *out already pointing at the source, copy returns 3.
  vq_crypt_cipher* out = c.get();
  EXPECT_EQ(vq_crypt_cipher_copy(c.get(), &out), 3);
  EXPECT_EQ(vq_crypt_cipher_copy(nullptr, &out), 3);
  EXPECT_EQ(vq_crypt_cipher_copy(c.get(), nullptr), 3);
}

// kGost meshes by default. In this data the key changes once the first 1024 bytes are done: 1048
// bytes in one call give a count of 1, as do 1000 + 24 bytes before any byte of the next section.
// The split result must also equal the one-call result.
TEST(CipherObject, CryptoProMeshingChangesTheKeyAtTheSectionEnd) {
  Context ctx;
  CipherPtr a = makeCipher(ctx.get(), kGost), b = makeCipher(ctx.get(), kGost);
  const Bytes iv(8, 0x42), data = randomBytes(1048);
  const vq_crypt_cipher_params p = params(VQ_CRYPT_MODE_CFB, iv);
  Bytes one(1048), two(1048);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(a.get(), kKey.data(), 32, &p), 0);
  ASSERT_EQ(vq_crypt_cipher_encrypt_update(a.get(), data.data(), one.data(), 1048), 0);
  EXPECT_EQ(a->key_change_counter, 1u);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(b.get(), kKey.data(), 32, &p), 0);
  ASSERT_EQ(vq_crypt_cipher_encrypt_update(b.get(), data.data(), two.data(), 1000), 0);
  EXPECT_EQ(b->key_change_counter, 0u);
  ASSERT_EQ(vq_crypt_cipher_encrypt_update(b.get(), data.data() + 1000, two.data() + 1000, 24), 0);
  EXPECT_EQ(b->key_change_counter, 1u) << "the key changes as soon as the section is complete";
  ASSERT_EQ(vq_crypt_cipher_encrypt_update(b.get(), data.data() + 1024, two.data() + 1024, 24), 0);
  EXPECT_EQ(hex(one), hex(two));

  // Without meshing and a section of 512 nothing changes.
  const vq_crypt_cipher_params none = params(VQ_CRYPT_MODE_CFB, iv, VQ_CRYPT_MESHING_NONE, 512);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(a.get(), kKey.data(), 32, &none), 0);
  ASSERT_EQ(vq_crypt_cipher_encrypt_update(a.get(), data.data(), one.data(), 1048), 0);
  EXPECT_EQ(a->key_change_counter, 0u);
}

TEST(CipherObject, CounterArithmetic) {
  Context ctx;
  // CNT: N3 + C2 modulo 2^32, N4 + C1 modulo 2^32 - 1.
  struct {
    // The expected values trace as N3: 0 + 0x01010101, and 0xFFFFFFFF + 0x01010101 = 0x1_01010100,
    // which wraps to 0x01010100. For N4: 0xFEFEFEFC + 0x01010104 = 2^32, which reduces modulo 2^32
    // - 1 to 1, while 0xFFFFFFFF stays unreduced.
    uint32_t n3, n4, n3After, n4After;
  } cnt[] = {{0, 0xFEFEFEFB, 0x01010101, 0xFFFFFFFF},
             {0xFFFFFFFF, 0xFEFEFEFC, 0x01010100, 0x00000001},
             {0x12345678, 0x00000000, 0x13355779, 0x01010104}};
  CipherPtr g = makeCipher(ctx.get(), kGost);
  const Bytes iv(8, 0);
  const vq_crypt_cipher_params p = params(VQ_CRYPT_MODE_CNT, iv);
  for (const auto& tc : cnt) {
    ASSERT_EQ(vq_crypt_cipher_encrypt_init(g.get(), kKey.data(), 32, &p), 0);
    // The registers are overwritten after init, at offsets 0 and 4. One byte of output must step
    // each of them once.
    std::memcpy(g->mode_state, &tc.n3, 4);  // little-endian registers on this platform
    std::memcpy(g->mode_state + 4, &tc.n4, 4);
    uint8_t in = 0, out;
    ASSERT_EQ(vq_crypt_cipher_encrypt_update(g.get(), &in, &out, 1), 0);
    uint32_t n3, n4;
    std::memcpy(&n3, g->mode_state, 4);
    std::memcpy(&n4, g->mode_state + 4, 4);
    EXPECT_EQ(n3, tc.n3After);
    EXPECT_EQ(n4, tc.n4After);
  }
  // CTR carries across the whole block, into the IV half.
  CipherPtr k = makeCipher(ctx.get(), kKuz);
  const Bytes ctrIv = unhex("00000000000000ff");
  const vq_crypt_cipher_params cp = params(VQ_CRYPT_MODE_CTR, ctrIv);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(k.get(), kKey.data(), 32, &cp), 0);
  // The IV fills the high half of the 16-byte counter, and the low half is forced to all ones. One
  // block later the low half wraps to zero and the carry turns the last IV byte from ff into 00
  // with a 01 before it.
  std::memset(k->mode_state + 8, 0xFF, 8);
  uint8_t in[16] = {0}, out[16];
  ASSERT_EQ(vq_crypt_cipher_encrypt_update(k.get(), in, out, 16), 0);
  EXPECT_EQ(hex(k->mode_state, 16), "00000000000001000000000000000000");
}

TEST(CipherObject, FinalWipesTheWholeModeState) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kKuz);
  Bytes nonce(16, 0x01);
  const Bytes aad(40, 0x33);
  vq_crypt_cipher_params p = params(VQ_CRYPT_MODE_MGM, nonce, VQ_CRYPT_MESHING_NONE);
  p.aad = aad.data();
  p.aad_len = aad.size();
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &p), 0);
  // 21 bytes are one Kuznyechik block plus 5 pending bytes, and the 40 bytes of aad are two and a
  // half blocks.
  uint8_t data[21] = {1}, out[21];
  ASSERT_EQ(vq_crypt_cipher_encrypt_update(c.get(), data, out, sizeof data), 0);
  // This first makes sure bytes 64-87 hold data, so the wipe check below covers more than a
  // prefix.
  ASSERT_FALSE(allZero(c->mode_state + 64, 24)) << "MGM keeps its pending block past byte 64";
  vq_crypt_cipher_encrypt_final(c.get());
  EXPECT_TRUE(allZero(c->mode_state, sizeof c->mode_state));
  EXPECT_TRUE(allZero(c->keystream, sizeof c->keystream));
  EXPECT_TRUE(allZero(static_cast<uint8_t*>(c->key_context), VQ_CRYPT_KUZNECHIK_KEY_CONTEXT_SIZE));
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), data, out, sizeof data), 1);
  // Only checks that the call returns when given null.
  vq_crypt_cipher_decrypt_final(nullptr);
}

// Always fails. The test swaps it into the object so that the next key change fails.
int failingSchedule(vq_crypt_cipher*, const uint8_t*) {
  return VQ_CRYPT_ERR_INTERNAL;
}

TEST(CipherObject, AFailedKeyChangeLeavesTheObjectUnusable) {
  Context ctx;
  CipherPtr c = makeCipher(ctx.get(), kMagma);
  const Bytes iv(4, 0x07);
  const vq_crypt_cipher_params p = params(VQ_CRYPT_MODE_CTR, iv, VQ_CRYPT_MESHING_ACPKM, 16);
  ASSERT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &p), 0);
  const vq_crypt_key_schedule_fn real = c->key_schedule;
  c->key_schedule = failingSchedule;
  uint8_t in[40] = {0}, out[40];
  // With ACPKM sections of 16, the first 10 bytes need no new key, but the next 10 cross byte 16
  // and trigger the failing schedule.
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), in, out, 10), 0);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), in, out, 10), VQ_CRYPT_ERR_INTERNAL);
  // The failure resets the state to 0, so later updates get 1.
  EXPECT_EQ(c->state, 0u);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), in, out, 1), 1);
  // A key schedule that fails at init leaves it idle as well.
  EXPECT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &p), VQ_CRYPT_ERR_INTERNAL);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), in, out, 1), 1);
  c->key_schedule = real;
  // With the real schedule restored, 40 bytes cross two section ends without error.
  EXPECT_EQ(vq_crypt_cipher_encrypt_init(c.get(), kKey.data(), 32, &p), 0);
  EXPECT_EQ(vq_crypt_cipher_encrypt_update(c.get(), in, out, 40), 0);
}

TEST(CipherObject, DestroyWipesEverythingItReleases) {
  vq_crypt_ctx* ctx = makeAuditedContext();
  for (unsigned id : {kGost, kMagma, kKuz}) {
    vq_crypt_cipher* c = nullptr;
    ASSERT_EQ(vq_crypt_cipher_create(ctx, id, &c), 0);
    vq_crypt_mac_params mp{};
    if (id != kGost) {
      // For Magma and Kuznyechik the MAC sets up a sub-cipher, so destroy also has to wipe that
      // sub-cipher's buffers. The master section is the 32-byte key plus one block.
      mp.meshing = VQ_CRYPT_MESHING_OMAC_ACPKM;  // with a sub-cipher
      mp.master_section = 32 + c->block_size;
    }
    ASSERT_EQ(vq_crypt_mac_init(c, kKey.data(), 32, &mp), 0);
    ASSERT_EQ(vq_crypt_mac_update(c, kKey.data(), 32), 0);
    // Only the releases made during destroy are audited, and every one of them must be zeroed.
    auditReleases(true);
    vq_crypt_cipher_destroy(c);
    auditReleases(false);
    EXPECT_EQ(dirtyReleases(), 0) << "cipher " << id;
  }
  vq_crypt_destroy(ctx);
}

}  // namespace

namespace {

// GOST R 34.13-2015 stream modes with any s and m, written out over single-block ECB of the
// same cipher: R is the m-byte register, s the bytes used of each keystream block.
Bytes modelEncrypt(vq_crypt_ctx* ctx, unsigned id, int mode, const Bytes& key, const Bytes& iv, size_t s,
                   const Bytes& data) {
  // Each keystream block is a single-block ECB encryption under the same key.
  CipherPtr ecb = makeCipher(ctx, id);
  const size_t n = ecb->block_size;
  auto E = [&](const Bytes& block) {
    return crypt(ecb.get(), true, key, params(VQ_CRYPT_MODE_ECB, {}, VQ_CRYPT_MESHING_NONE), block);
  };
  Bytes r = iv, out;
  // A CTR IV fills the high part of the counter, and the rest starts at zero: 4 + 4 bytes for
  // Magma, 8 + 8 for Kuznyechik.
  if (mode == VQ_CRYPT_MODE_CTR) r.resize(n, 0);
  for (size_t off = 0; off < data.size(); off += s) {
    // The last segment may be short: 301 bytes with s = 3 end in a single byte.
    const size_t k = std::min(s, data.size() - off);
    const Bytes y = E(Bytes(r.begin(), r.begin() + static_cast<long>(n)));
    Bytes c(k);
    for (size_t i = 0; i < k; ++i) c[i] = static_cast<uint8_t>(data[off + i] ^ y[i]);
    out.insert(out.end(), c.begin(), c.end());
    if (mode == VQ_CRYPT_MODE_CTR) {
      // The counter is incremented big-endian, once per segment, with the carry running left.
      for (size_t i = n; i-- > 0;)
        if (++r[i] != 0) break;
    } else {
      // The register drops its leftmost shift bytes and takes feed on the right. For Magma CFB
      // with m = 19 and s = 3 it goes 19 to 16 and back to 19. The resize changes the length only
      // after a short final segment, and that register is never used again.
      const Bytes feed = mode == VQ_CRYPT_MODE_CFB ? c : y;  // OFB feeds the whole block back
      const size_t shift = mode == VQ_CRYPT_MODE_CFB ? s : n;
      r.erase(r.begin(), r.begin() + static_cast<long>(shift));
      r.insert(r.end(), feed.begin(), feed.end());
      r.resize(iv.size());
    }
  }
  return out;
}

TEST(CipherObject, StreamModesWithAnySegmentAndRegisterFollowTheStandard) {
  Context ctx;
  struct {
    unsigned id;
    int mode;
    size_t ivLen, segment;
  } cases[] = {
      {VQ_CRYPT_CIPHER_MAGMA, VQ_CRYPT_MODE_CFB, 8, 1},
      {VQ_CRYPT_CIPHER_MAGMA, VQ_CRYPT_MODE_CFB, 19, 3},
      {VQ_CRYPT_CIPHER_KUZNECHIK, VQ_CRYPT_MODE_CFB, 40, 7},
      {VQ_CRYPT_CIPHER_KUZNECHIK, VQ_CRYPT_MODE_CFB, 32, 16},
      {VQ_CRYPT_CIPHER_MAGMA, VQ_CRYPT_MODE_OFB, 24, 3},
      {VQ_CRYPT_CIPHER_KUZNECHIK, VQ_CRYPT_MODE_OFB, 48, 16},
      {VQ_CRYPT_CIPHER_MAGMA, VQ_CRYPT_MODE_CTR, 4, 5},
      {VQ_CRYPT_CIPHER_KUZNECHIK, VQ_CRYPT_MODE_CTR, 8, 9},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("cipher " + std::to_string(tc.id) + " mode " + std::to_string(tc.mode) + " m " +
                 std::to_string(tc.ivLen) + " s " + std::to_string(tc.segment));
    // 301 bytes is not a multiple of any of these segment sizes, so every case ends on a partial
    // segment.
    const Bytes key = randomBytes(32), iv = randomBytes(tc.ivLen), data = randomBytes(301);
    CipherPtr c = makeCipher(ctx.get(), tc.id);
    const vq_crypt_cipher_params p = params(tc.mode, iv, VQ_CRYPT_MESHING_NONE, 0, tc.segment);
    const Bytes expected = modelEncrypt(ctx.get(), tc.id, tc.mode, key, iv, tc.segment, data);
    EXPECT_EQ(hex(crypt(c.get(), true, key, p, data)), hex(expected));
    // The 4-byte and 11-byte pieces split segments at varying points, yet must match the one-call
    // model.
    EXPECT_EQ(hex(crypt(c.get(), true, key, p, data, 4)), hex(expected));
    EXPECT_EQ(hex(crypt(c.get(), false, key, p, expected, 11)), hex(data));
  }
}

}  // namespace
