// CTR-ACPKM-OMAC and KExp15 through EVP, and CMS content encryption with the engine's
// ciphers read by the Debian GOST engine's openssl cms (and the other way round).

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "evp_engine.h"
#include "oracle.h"
#include "vectors.h"

namespace {

using namespace vqtest;

// Registering EvpEngineEnvironment from a namespace-scope initialiser makes gtest run its SetUp
// before the first test of the binary. gtest takes ownership of the object, and the pointer is
// kept only so the call has a variable to initialise.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new EvpEngineEnvironment);

// Tag and IV lengths are in bytes. They size the tag buffers and give the one-off lengths that the
// control checks probe with.
struct OmacCase {
  const char* name;
  int tag_len;
  int iv_len;
};
// kOmac[0] must stay the Kuznyechik entry, because the unprotected-attribute test picks it by
// index. The section check below tells the two entries apart by the 8-byte tag.
const OmacCase kOmac[] = {{"kuznyechik-ctr-acpkm-omac", 16, 16}, {"magma-ctr-acpkm-omac", 8, 12}};

// The ciphertext is as long as the plaintext (the first test checks this), and the tag travels
// beside it rather than appended to it.
struct Sealed {
  Bytes cipher;
  Bytes tag;
};

// Encrypts with the given update sizes, then reads the tag from the same context, so the tag
// covers everything fed through cipherRun. An empty piece list is passed on unchanged.
Sealed seal(const OmacCase& c, const Bytes& key, const Bytes& iv, const Bytes& plain,
            std::vector<size_t> pieces = {}) {
  CipherCtx ctx = cipherCtx(c.name, key, iv, true);
  Sealed s;
  s.cipher = cipherRun(ctx.get(), plain, pieces);
  s.tag.resize(static_cast<size_t>(c.tag_len));
  // EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in functions returning
  // void.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, c.tag_len, s.tag.data()), 1);
  return s;
}

// The expected tag is installed before any ciphertext is fed. The result is the ok flag of
// cipherRun, and *plain is overwritten even when the check fails.
bool open(const OmacCase& c, const Bytes& key, const Bytes& iv, const Sealed& s, Bytes* plain) {
  CipherCtx ctx = cipherCtx(c.name, key, iv, false);
  // Copied because the control takes a non-const pointer while s is const.
  Bytes tag = s.tag;
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, c.tag_len, tag.data()), 1);
  bool ok = false;
  *plain = cipherRun(ctx.get(), s.cipher, {5, 100}, &ok);
  // The fixed split {5, 100} makes decryption cross update boundaries that differ from the
  // encryption's {7, 64}.
  return ok;
}

// For each cipher and length, the same plaintext is sealed twice, split and whole; the result is
// opened, then opened again with one tag bit or one ciphertext bit flipped.
TEST(OmacCipher, SealsAndOpensWithTheTagAndRefusesAChangedOne) {
  for (const OmacCase& c : kOmac) {
    // 0 seals an empty message (a tag over nothing), 16 is one Kuznyechik block, and 8193 is one
    // byte past the 8192-byte section that the Magma entry reports below.
    for (size_t len : {size_t{0}, size_t{1}, size_t{16}, size_t{1000}, size_t{8193}}) {
      const Bytes key = randomBytes(32), iv = randomBytes(static_cast<size_t>(c.iv_len)),
                  plain = randomBytes(len);
      // {7, 64} puts the update boundaries off any block multiple.
      const Sealed s = seal(c, key, iv, plain, {7, 64});
      EXPECT_EQ(s.cipher.size(), len);
      // Split updates give the same result.
      const Sealed whole = seal(c, key, iv, plain);
      EXPECT_TRUE(same(whole.cipher, s.cipher));
      EXPECT_TRUE(same(whole.tag, s.tag)) << c.name << " " << len;
      Bytes opened;
      EXPECT_TRUE(open(c, key, iv, s, &opened)) << c.name << " " << len;
      EXPECT_TRUE(same(opened, plain));
      Sealed bad = s;
      // Flips the low bit of the first tag byte.
      bad.tag[0] ^= 1;
      EXPECT_FALSE(open(c, key, iv, bad, &opened)) << c.name << " " << len;
      // An empty message has no ciphertext byte to change, so only the tag case runs for length 0.
      if (len) {
        bad = s;
        // For length 1000 this changes the top bit of byte 500.
        bad.cipher[len / 2] ^= 0x80;
        EXPECT_FALSE(open(c, key, iv, bad, &opened)) << c.name << " " << len;
      }
      // The refused opens leave errors queued; clearing them keeps each iteration independent of
      // the last.
      ERR_clear_error();
    }
  }
}

// A tag one byte short on get, or one byte long on set, is refused with 0 rather than truncated or
// padded.
TEST(OmacCipher, TagControlsCheckTheLength) {
  for (const OmacCase& c : kOmac) {
    CipherCtx ctx = cipherCtx(c.name, randomBytes(32), randomBytes(static_cast<size_t>(c.iv_len)), true);
    unsigned char tag[32] = {};
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, c.tag_len - 1, tag), 0);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, c.tag_len + 1, tag), 0);
    int t = 0;
    // With a zero length, the TLS AAD control writes the tag length into the int it is given.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_TLS1_AAD, 0, &t), 1);
    EXPECT_EQ(t, c.tag_len);
    size_t section = 0;
    // With a non-null pointer, KEY_MESH reports the current section length. Here that is the CMS
    // value from the start (8192 for Magma, 262144 for Kuznyechik), while plain CTR-ACPKM starts
    // from the TLS value.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_KEY_MESH, 0, &section), 1);
    EXPECT_EQ(section, c.tag_len == 8 ? 8192u : 262144u);
    ERR_clear_error();
  }
}

// The copy is taken right after key and IV are set, before any data goes in. The source is freed
// before the copy is used, so the copy must carry all of its own state.
TEST(OmacCipher, CopyBeforeDataSealsAlike) {
  for (const OmacCase& c : kOmac) {
    const Bytes key = randomBytes(32), iv = randomBytes(static_cast<size_t>(c.iv_len)),
                plain = randomBytes(300);
    const Sealed ref = seal(c, key, iv, plain);
    CipherCtx src = cipherCtx(c.name, key, iv, true);
    CipherCtx copy(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_CIPHER_CTX_copy(copy.get(), src.get()), 1);
    // Freeing the source first shows that the copy does not reach into the source's memory.
    src.reset();
    EXPECT_TRUE(same(cipherRun(copy.get(), plain), ref.cipher));
    Bytes tag(static_cast<size_t>(c.tag_len));
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(copy.get(), EVP_CTRL_AEAD_GET_TAG, c.tag_len, tag.data()), 1);
    EXPECT_TRUE(same(tag, ref.tag));
  }
}

// pop_free frees each attribute and then the stack itself.
struct AttrsFree {
  void operator()(STACK_OF(X509_ATTRIBUTE) * s) const { sk_X509_ATTRIBUTE_pop_free(s, X509_ATTRIBUTE_free); }
};
using Attrs = std::unique_ptr<STACK_OF(X509_ATTRIBUTE), AttrsFree>;

TEST(OmacCipher, TagTravelsAsTheUnprotectedAttribute) {
  // Index 0 is the Kuznyechik entry, which is why the IV here is 16 bytes.
  const OmacCase& c = kOmac[0];
  const Bytes key = randomBytes(32), iv = randomBytes(16), plain = randomBytes(50);
  CipherCtx enc = cipherCtx(c.name, key, iv, true);
  const Bytes sealed = cipherRun(enc.get(), plain);
  Attrs attrs(sk_X509_ATTRIBUTE_new_null());
  // On an encrypting context, argument 1 makes the control append the tag as one attribute to the
  // given stack.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_PROCESS_UNPROTECTED, 1, attrs.get()), 1);
  ASSERT_EQ(sk_X509_ATTRIBUTE_num(attrs.get()), 1);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.2.643.7.1.0.6.1.1", 1);
  char text[64] = {};
  // With the last argument 1, OBJ_obj2txt always gives the dotted numeric form, so the comparison
  // does not depend on registered names.
  OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attrs.get(), 0)), 1);
  EXPECT_STREQ(text, "1.2.643.7.1.0.6.1.1");
  // A null stack is refused. EXPECT_LE accepts both 0 and a negative return.
  EXPECT_LE(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_PROCESS_UNPROTECTED, 1, nullptr), 0);

  // Each call builds a fresh decrypting context and installs the tag with argument 0. Success
  // needs the control to accept the attributes, the decryption to report ok, and the output to
  // match.
  auto opens = [&](STACK_OF(X509_ATTRIBUTE) * a) {
    CipherCtx dec = cipherCtx(c.name, key, iv, false);
    if (EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_PROCESS_UNPROTECTED, 0, a) != 1) return false;
    bool ok = false;
    const Bytes out = cipherRun(dec.get(), sealed, {}, &ok);
    return ok && out == plain;
  };
  EXPECT_TRUE(opens(attrs.get()));
  // With no stack, there is no tag to install, so the control itself refuses.
  EXPECT_FALSE(opens(nullptr));
  // The attribute twice, or with a value of another length, is refused.
  Attrs twice(sk_X509_ATTRIBUTE_deep_copy(attrs.get(), X509_ATTRIBUTE_dup, X509_ATTRIBUTE_free));
  STACK_OF(X509_ATTRIBUTE)* p = twice.get();
  ASSERT_GT(sk_X509_ATTRIBUTE_push(p, X509_ATTRIBUTE_dup(sk_X509_ATTRIBUTE_value(attrs.get(), 0))), 0);
  EXPECT_FALSE(opens(twice.get()));
  Attrs short_value(sk_X509_ATTRIBUTE_new_null());
  p = short_value.get();
  const unsigned char four[4] = {1, 2, 3, 4};
  // A four-byte value under the same identifier is refused because the tag is 16 bytes.
  ASSERT_NE(X509at_add1_attr_by_OBJ(&p, oid, V_ASN1_OCTET_STRING, four, 4), nullptr);
  EXPECT_FALSE(opens(short_value.get()));
  // oid is owned here from OBJ_txt2obj and is released only after its last use above.
  ASN1_OBJECT_free(oid);
  ERR_clear_error();
}

// Each record gives a wrapped key. It is compared byte for byte, unwrapped back, and then refused
// once its last byte changes.
TEST(KExp15, WrapsAndUnwrapsThePublishedExamples) {
  for (const Record& r : loadVectors("kexp15.txt")) {
    // The cipher field of the record picks the Kuznyechik or Magma variant by name.
    const std::string name = r.str("cipher") + "-kexp15";
    Bytes key = r.bytes("mac_key");
    const Bytes enc_key = r.bytes("enc_key");
    // The 64-byte key is the MAC key followed by the encryption key; this order is what the engine
    // expects.
    key.insert(key.end(), enc_key.begin(), enc_key.end());
    const Bytes iv = r.bytes("iv");
    CipherCtx ctx = cipherCtx(name, key, iv, true);
    // OpenSSL refuses to initialise a wrap-mode cipher unless this flag is set on the context, so
    // the assertion confirms that cipherCtx set it.
    ASSERT_TRUE(EVP_CIPHER_CTX_test_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW));
    const Bytes plain = r.bytes("key");
    // 64 bytes is enough room: a 32-byte Kuznyechik key comes out as 48 bytes, as the next test
    // shows.
    Bytes out(64);
    int outl = 0;
    // A single update performs the whole wrap, and no final call follows.
    ASSERT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &outl, plain.data(), static_cast<int>(plain.size())),
              1);
    out.resize(static_cast<size_t>(outl));
    EXPECT_EQ(hex(out), r.str("export")) << r.title;

    CipherCtx dec = cipherCtx(name, key, iv, false);
    // Unwrapping always yields the 32-byte key.
    Bytes back(32);
    ASSERT_EQ(EVP_CipherUpdate(dec.get(), back.data(), &outl, out.data(), static_cast<int>(out.size())), 1);
    EXPECT_EQ(outl, 32);
    EXPECT_EQ(hex(back), hex(plain));

    // A changed last byte fails the check.
    out.back() ^= 1;
    CipherCtx bad = cipherCtx(name, key, iv, false);
    // The integrity check fails inside the update itself, which returns 0.
    EXPECT_EQ(EVP_CipherUpdate(bad.get(), back.data(), &outl, out.data(), static_cast<int>(out.size())), 0);
    EXPECT_TRUE(drainFor(ZQENG_R_CRYPT_INVALID_KEY));
  }
}

TEST(KExp15, RefusesWrongLengthsKeylessInitControlsAndCopies) {
  const Bytes key = randomBytes(64), iv = randomBytes(8);
  // 31 and 32 + 1 bytes, either side of the only accepted input length of 32.
  for (size_t len : {size_t{31}, size_t{33}}) {
    CipherCtx ctx = cipherCtx("kuznyechik-kexp15", key, iv, true);
    Bytes in = randomBytes(len), out(128);
    int outl = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &outl, in.data(), static_cast<int>(len)), 0) << len;
    ERR_clear_error();
  }
  CipherCtx keyless(EVP_CIPHER_CTX_new());
  // Initialising with no key is refused at init time, not deferred to the first update.
  EXPECT_EQ(EVP_CipherInit_ex(keyless.get(), cipherByName("magma-kexp15"), nullptr, nullptr, nullptr, 1), 0);
  EXPECT_TRUE(drainFor(ERR_R_INTERNAL_ERROR));

  CipherCtx ctx = cipherCtx("kuznyechik-kexp15", key, iv, true);
  // This cipher refuses KEY_MESH with -2, unlike the 0 returned by the other refusals here.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_KEY_MESH, 0, nullptr), -2);
  // A copy is refused, and both contexts stay usable and are freed once each.
  CipherCtx copy(EVP_CIPHER_CTX_new());
  // Even after the refused copy, both contexts are freed exactly once through their owners.
  EXPECT_EQ(EVP_CIPHER_CTX_copy(copy.get(), ctx.get()), 0);
  copy.reset();
  const Bytes plain = randomBytes(32);
  Bytes out(48);
  int outl = 0;
  // 32 bytes in give 48 out, a 16-byte check value on top of the key.
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &outl, plain.data(), 32), 1);
  EXPECT_EQ(outl, 48);
  ERR_clear_error();
}

// CMS content encryption.
struct CmsFree {
  // Deleter for the Cms owner below.
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// With a null *der, i2d allocates the buffer itself. A negative length gives an empty result, and
// OPENSSL_free accepts the null left behind in that case.
Bytes toDer(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// The pointer refers to the BIO's own buffer. The vector copies it here, before the caller frees
// the BIO.
Bytes readBio(BIO* b) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(b, &data);
  return Bytes(data, data + len);
}

TEST(CmsContentEncryption, EncryptedDataReadsBothWaysWithTheDebianEngine) {
  if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
  TempDir dir;
  // The ciphers with an object identifier. EncryptedData carries no OMAC tag, so the OMAC
  // ciphers go one way only (the Debian engine does not check the tag there).
  for (const char* name : {"gost89", "kuznyechik-ctr-acpkm", "magma-ctr-acpkm", "kuznyechik-ctr-acpkm-omac",
                           "magma-ctr-acpkm-omac"}) {
    const Bytes key = randomBytes(32), plain = randomBytes(5000);
    // The Debian engine reads CTR-ACPKM content with the TLS section lengths although it
    // writes it with the CMS ones (it fails on its own content beyond 1024 or 4096 bytes),
    // so our content goes to it within one TLS section; its content, read by us, crosses them.
    const size_t ours_len = std::string(name).find("ctr-acpkm") != std::string::npos ? 1000 : plain.size();
    // The memory BIO reads plain in place without copying it, so plain must outlive it; the BIO is
    // freed right after encryption.
    BIO* in = BIO_new_mem_buf(plain.data(), static_cast<int>(ours_len));
    Cms ours(CMS_EncryptedData_encrypt(in, cipherByName(name), key.data(), key.size(), CMS_BINARY));
    BIO_free(in);
    ASSERT_NE(ours, nullptr) << name;
    dir.write("ours.der", toDer(ours.get()));
    const ProcResult theirs_read =
        GostOracle::openssl({"cms", "-EncryptedData_decrypt", "-inform", "DER", "-in", dir.file("ours.der"),
                             "-secretkey", hex(key), "-binary"});
    // Without a tag to check, the Debian engine fails its final step on OMAC content after
    // writing it out; only the content is compared then.
    const bool omac = std::string(name).find("omac") != std::string::npos;
    // OMAC content may fail in the child as described above, but its output is still compared on
    // the next line.
    EXPECT_TRUE(omac || theirs_read.ok()) << name << ": " << theirs_read.err;
    EXPECT_TRUE(same(theirs_read.out, prefix(plain, ours_len))) << name;
    // The reverse direction is skipped for OMAC ciphers, because their tag cannot be carried in
    // EncryptedData.
    if (omac) continue;

    dir.write("plain.bin", plain);
    const Bytes theirs =
        GostOracle::run({"cms", "-EncryptedData_encrypt", "-binary", "-in", dir.file("plain.bin"), "-outform",
                         "DER", "-secretkey", hex(key), std::string("-") + name});
    const unsigned char* p = theirs.data();
    // d2i advances p past the parsed bytes; only the returned object is used.
    Cms parsed(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(theirs.size())));
    ASSERT_NE(parsed, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    // A null detached-content BIO tells OpenSSL that the content is embedded in the structure.
    ASSERT_EQ(CMS_EncryptedData_decrypt(parsed.get(), key.data(), key.size(), nullptr, out, CMS_BINARY), 1)
        << name;
    // The full 5000 bytes from the child cross ACPKM sections that our 1000-byte content never
    // reaches.
    EXPECT_TRUE(same(readBio(out), plain)) << name;
    BIO_free(out);
  }
}

TEST(CmsContentEncryption, OmacTagInEnvelopedDataIsCheckedByTheDebianEngine) {
  if (!GostOracle::available()) GTEST_SKIP() << "GOST engine not installed";
  TempDir dir;
  for (const char* name : {"kuznyechik-ctr-acpkm-omac", "magma-ctr-acpkm-omac"}) {
    // Within one TLS section: the Debian engine reads with those (see above).
    const Bytes kek = randomBytes(32), plain = randomBytes(1000);
    // The identifier must match -secretkeyid in the child's arguments below.
    const Bytes kek_id = {1, 2, 3, 4};
    BIO* in = BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size()));
    // CMS_PARTIAL defers finalisation, so a recipient can be added before CMS_final feeds in the
    // content.
    Cms cms(CMS_encrypt(nullptr, nullptr, cipherByName(name), CMS_BINARY | CMS_PARTIAL));
    ASSERT_NE(cms, nullptr);
    // The add0 call takes ownership of the key and identifier buffers, hence these heap copies.
    unsigned char* kek_copy = static_cast<unsigned char*>(OPENSSL_memdup(kek.data(), kek.size()));
    unsigned char* id_copy = static_cast<unsigned char*>(OPENSSL_memdup(kek_id.data(), kek_id.size()));
    // NID_undef lets OpenSSL choose the key-wrap algorithm from the 32-byte key length.
    ASSERT_NE(CMS_add0_recipient_key(cms.get(), NID_undef, kek_copy, kek.size(), id_copy, kek_id.size(),
                                     nullptr, nullptr, nullptr),
              nullptr);
    ASSERT_EQ(CMS_final(cms.get(), in, nullptr, CMS_BINARY), 1) << name;
    BIO_free(in);
    const Bytes der = toDer(cms.get());
    dir.write("env.der", der);
    // Kept as one list so that the tampered file is read with exactly the same arguments.
    const std::vector<std::string> args = {"cms",    "-decrypt",     "-binary",           "-inform",
                                           "DER",    "-in",          dir.file("env.der"), "-secretkey",
                                           hex(kek), "-secretkeyid", hex(kek_id)};
    const ProcResult read = GostOracle::openssl(args);
    EXPECT_TRUE(read.ok()) << read.err;
    EXPECT_TRUE(same(read.out, plain)) << name;

    // The Debian engine refuses the content once the tag, the last bytes of the encoding
    // (the unprotected attribute), is changed.
    Bytes tampered = der;
    // Flips the low bit of the final byte, which per the comment above lies inside the tag.
    tampered.back() ^= 1;
    dir.write("env.der", tampered);
    EXPECT_FALSE(GostOracle::openssl(args).ok()) << name;
  }
}

}  // namespace
