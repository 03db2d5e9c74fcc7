// RFC 4357 KEK diversification and key wrap on GOST 28147-89, and KExp15/KImp15.
#include <cstdint>
#include <cstring>

#include "cipher_internal.h"
#include "util.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/kdf.h"
#include "vq_crypt/mac.h"

using namespace vq_crypt;

namespace {

// A cipher id belongs to the GOST 28147-89 family when bits 4–7 equal 1. The low nibble and all
// bits above 0xFF are ignored, so 0x13 passes and 0x23 fails.
bool is_gost28147_family(unsigned cipher_id) {
  return (cipher_id & 0xF0) == 0x10;
}

// Compares tags without a data-dependent exit.
bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
  // XORs each byte pair and ORs the result into one accumulator, so every one of the n bytes is
  // always read. The result is zero only if all pairs matched, and n == 0 yields true.
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// Owns a temporary cipher object for the length of one call.
class TempCipher {
 public:
  TempCipher() = default;
  TempCipher(const TempCipher&) = delete;
  TempCipher& operator=(const TempCipher&) = delete;
  // The destructor hands the stored pointer to vq_crypt_cipher_destroy, so every return in the
  // calling function releases the temporary cipher without an explicit call.
  ~TempCipher() { vq_crypt_cipher_destroy(cipher_); }
  int create(vq_crypt_ctx* ctx, unsigned cipher_id) {
    return vq_crypt_cipher_create(ctx, cipher_id, &cipher_);
  }
  vq_crypt_cipher* get() const { return cipher_; }

 private:
  vq_crypt_cipher* cipher_ = nullptr;
};

// Selects ECB with key meshing off and leaves every other field zero-initialised.
vq_crypt_cipher_params ecb_params() {
  vq_crypt_cipher_params p{};
  p.mode = VQ_CRYPT_MODE_ECB;
  p.meshing = VQ_CRYPT_MESHING_NONE;
  return p;
}

// ECB of the 32-byte key under the KEK, one direction.
int ecb32(vq_crypt_cipher* c, const uint8_t* kek, const uint8_t* in, uint8_t* out, bool encrypting) {
  const vq_crypt_cipher_params p = ecb_params();
  int rc = encrypting ? vq_crypt_cipher_encrypt_init(c, kek, 32, &p)
                      : vq_crypt_cipher_decrypt_init(c, kek, 32, &p);
  if (rc == VQ_CRYPT_OK) {
    // The input is copied into out first so that the in-place update transforms the caller's
    // output buffer and leaves in untouched. memmove also allows in and out to overlap.
    std::memmove(out, in, 32);
    rc = encrypting ? vq_crypt_cipher_encrypt_update_in_place(c, out, 32)
                    : vq_crypt_cipher_decrypt_update_in_place(c, out, 32);
  }
  // Runs on every path, including a failed init, before the same cipher object is reused for the
  // MAC. Its return value is ignored, so rc keeps the first error.
  vq_crypt_cipher_encrypt_final(c);
  return rc;
}

// The first 4 bytes of the GOST 28147-89 MAC of the 32-byte key, IV = the first 8 UKM bytes.
int mac28147(vq_crypt_cipher* c, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm, uint8_t mac[4]) {
  // Only the first 8 UKM bytes become the IV, even when the caller passed up to 16.
  vq_crypt_mac_params p{};
  p.meshing = VQ_CRYPT_MESHING_NONE;
  p.iv = ukm;
  p.iv_len = 8;
  int rc = vq_crypt_mac_init(c, kek, 32, &p);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_update(c, key, 32);
  // Requests a 4-byte tag from the MAC finaliser.
  size_t len = 4;
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_final(c, mac, &len);
  // Clears the KEK's key context through the cipher's own hook on success and failure alike.
  c->key_cleanup(c->key_context);
  return rc;
}

size_t block_size_of(unsigned cipher_id) {
  // Gives 8 for Magma and 16 for Kuznechik. Any other id gives 0, which the callers turn into
  // VQ_CRYPT_ERR_BAD_ALG.
  return cipher_id == VQ_CRYPT_CIPHER_MAGMA ? 8 : cipher_id == VQ_CRYPT_CIPHER_KUZNECHIK ? 16 : 0;
}

// Full n-byte OMAC of iv || key under the MAC key.
int omac(vq_crypt_cipher* c, const uint8_t* mac_key, const uint8_t* iv, size_t iv_len, const uint8_t* key,
         uint8_t* tag, size_t n) {
  vq_crypt_mac_params p{};
  p.meshing = VQ_CRYPT_MESHING_NONE;
  int rc = vq_crypt_mac_init(c, mac_key, 32, &p);
  // The IV is absorbed before the 32-byte key, so the tag covers iv || key.
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_update(c, iv, iv_len);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_update(c, key, 32);
  // Asks for a full-block tag: n is 8 for Magma and 16 for Kuznechik.
  size_t len = n;
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_mac_final(c, tag, &len);
  c->key_cleanup(c->key_context);
  return rc;
}

// CTR over `len` bytes in place under the encryption key (both directions).
int ctr(vq_crypt_cipher* c, const uint8_t* enc_key, const uint8_t* iv, size_t iv_len, uint8_t* buf,
        size_t len) {
  vq_crypt_cipher_params p{};
  p.mode = VQ_CRYPT_MODE_CTR;
  p.meshing = VQ_CRYPT_MESHING_NONE;
  p.iv = iv;
  p.iv_len = iv_len;
  // CTR encryption is its own inverse, so this single encrypt call serves both KExp15 and KImp15.
  int rc = vq_crypt_cipher_encrypt_init(c, enc_key, 32, &p);
  if (rc == VQ_CRYPT_OK) rc = vq_crypt_cipher_encrypt_update_in_place(c, buf, len);
  vq_crypt_cipher_encrypt_final(c);
  return rc;
}

}  // namespace

extern "C" {

int vq_crypt_diversify4357_in_place(vq_crypt_ctx* ctx, unsigned cipher_id, uint8_t* kek, size_t kek_len,
                                    const uint8_t* ukm, size_t ukm_len) {
  // Arguments are checked in a fixed order: null pointers, then the algorithm, then the lengths.
  // This order decides which error code a caller sees when several problems exist.
  if (ctx == nullptr || kek == nullptr || ukm == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!is_gost28147_family(cipher_id)) return VQ_CRYPT_ERR_BAD_ALG;
  if (kek_len != 32 || ukm_len != 8) return VQ_CRYPT_ERR_INVALID_LENGTH;
  TempCipher c;
  int rc = c.create(ctx, cipher_id);
  if (rc != VQ_CRYPT_OK) return rc;

  vq_crypt_cipher_params p{};
  p.mode = VQ_CRYPT_MODE_CFB;
  p.meshing = VQ_CRYPT_MESHING_NONE;
  uint8_t iv[8];
  p.iv = iv;
  p.iv_len = sizeof iv;
  // Runs eight rounds, one per UKM byte. After a failure the loop stops and kek is left partly
  // diversified.
  for (size_t i = 0; i < 8 && rc == VQ_CRYPT_OK; ++i) {
    uint32_t s1 = 0, s2 = 0;
    // Bit j of ukm[i] sends the j-th little-endian word of the current KEK into s1 or s2, with
    // sums taken mod 2^32. For example, ukm[i] = 0x05 adds words 0 and 2 to s1 and the other six
    // words to s2.
    for (unsigned j = 0; j < 8; ++j) {
      const uint32_t k = load_le32(kek + 4 * j);
      if ((ukm[i] >> j) & 1)
        s1 += k;
      else
        s2 += k;
    }
    // The IV is s1 followed by s2, each stored little-endian.
    store_le32(iv, s1);
    store_le32(iv + 4, s2);
    // The KEK is both the key and the data: the key schedule has taken it before the update.
    rc = vq_crypt_cipher_encrypt_init(c.get(), kek, 32, &p);
    // CFB-encrypts the 32 KEK bytes in place under themselves, producing the key used by the next
    // round.
    if (rc == VQ_CRYPT_OK) rc = vq_crypt_cipher_encrypt_update_in_place(c.get(), kek, 32);
    vq_crypt_cipher_encrypt_final(c.get());
  }
  // Wipes the IV because it was derived from KEK words.
  wipe(iv, sizeof iv);
  return rc;
}

int vq_crypt_kexp_28147(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                        const uint8_t* key, size_t key_len, const uint8_t* ukm, size_t ukm_len,
                        vq_crypt_wrapped_key* out) {
  if (ctx == nullptr || kek == nullptr || key == nullptr || ukm == nullptr || out == nullptr)
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!is_gost28147_family(cipher_id)) return VQ_CRYPT_ERR_BAD_ALG;
  // The UKM may be 8 to 16 bytes long, which is what out->ukm is sized for here. The MAC reads
  // only its first 8 bytes.
  if (kek_len != 32 || key_len != 32 || ukm_len < 8 || ukm_len > 16) return VQ_CRYPT_ERR_INVALID_LENGTH;
  TempCipher c;
  int rc = c.create(ctx, cipher_id);
  if (rc != VQ_CRYPT_OK) return rc;

  uint8_t encrypted[32];
  uint8_t mac[4];
  rc = ecb32(c.get(), kek, key, encrypted, true);
  // The MAC is computed over the plaintext key rather than the ciphertext. This lets import check
  // the key after decryption.
  if (rc == VQ_CRYPT_OK) rc = mac28147(c.get(), kek, key, ukm, mac);
  if (rc == VQ_CRYPT_OK) {
    // Zeroes out->ukm first so that bytes past ukm_len are defined. out is written only when both
    // steps succeeded.
    std::memset(out->ukm, 0, sizeof out->ukm);
    std::memcpy(out->ukm, ukm, ukm_len);
    out->ukm_len = ukm_len;
    std::memcpy(out->encrypted_key, encrypted, sizeof encrypted);
    std::memcpy(out->mac, mac, sizeof mac);
  }
  wipe(encrypted, sizeof encrypted);
  wipe(mac, sizeof mac);
  return rc;
}

int vq_crypt_kimp_28147(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                        const vq_crypt_wrapped_key* wrapped, uint8_t* key_out, size_t key_out_capacity) {
  if (ctx == nullptr || kek == nullptr || wrapped == nullptr || key_out == nullptr)
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (!is_gost28147_family(cipher_id)) return VQ_CRYPT_ERR_BAD_ALG;
  // key_out must hold at least 32 bytes. Larger buffers are accepted, and only the first 32 bytes
  // are written.
  if (kek_len != 32 || wrapped->ukm_len < 8 || wrapped->ukm_len > 16 || key_out_capacity < 32)
    return VQ_CRYPT_ERR_INVALID_LENGTH;
  TempCipher c;
  int rc = c.create(ctx, cipher_id);
  if (rc != VQ_CRYPT_OK) return rc;

  // Decrypts straight into key_out, which is why that buffer is wiped on any later failure.
  rc = ecb32(c.get(), kek, wrapped->encrypted_key, key_out, false);
  if (rc != VQ_CRYPT_OK) {
    wipe(key_out, 32);
    return rc;
  }
  uint8_t mac[4];
  rc = mac28147(c.get(), kek, key_out, wrapped->ukm, mac);
  if (rc == VQ_CRYPT_OK && !equal_ct(mac, wrapped->mac, sizeof mac)) rc = VQ_CRYPT_ERR_INVALID_KEY;
  if (rc != VQ_CRYPT_OK) wipe(key_out, 32);
  wipe(mac, sizeof mac);
  return rc;
}

int vq_crypt_wrap_4357(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                       const uint8_t* key, size_t key_len, const uint8_t* ukm, size_t ukm_len,
                       vq_crypt_wrapped_key* out) {
  if (kek == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // This path requires exactly 8 UKM bytes, although vq_crypt_kexp_28147 alone would accept up to
  // 16. The ctx, key and out checks are left to the callees.
  if (kek_len != 32 || ukm_len != 8) return VQ_CRYPT_ERR_INVALID_LENGTH;
  // Diversifies a stack copy, so the caller's KEK is unchanged. The copy is wiped on every path.
  uint8_t local[32];
  std::memcpy(local, kek, sizeof local);
  int rc = vq_crypt_diversify4357_in_place(ctx, cipher_id, local, sizeof local, ukm, ukm_len);
  if (rc == VQ_CRYPT_OK)
    rc = vq_crypt_kexp_28147(ctx, cipher_id, local, sizeof local, key, key_len, ukm, ukm_len, out);
  wipe(local, sizeof local);
  return rc;
}

int vq_crypt_unwrap_4357(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* kek, size_t kek_len,
                         const vq_crypt_wrapped_key* wrapped, uint8_t* key_out, size_t key_out_capacity) {
  if (kek == nullptr || wrapped == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // The stored UKM must be exactly 8 bytes because it feeds the diversification as well as the
  // MAC.
  if (kek_len != 32 || wrapped->ukm_len != 8) return VQ_CRYPT_ERR_INVALID_LENGTH;
  uint8_t local[32];
  std::memcpy(local, kek, sizeof local);
  int rc = vq_crypt_diversify4357_in_place(ctx, cipher_id, local, sizeof local, wrapped->ukm, 8);
  if (rc == VQ_CRYPT_OK)
    rc = vq_crypt_kimp_28147(ctx, cipher_id, local, sizeof local, wrapped, key_out, key_out_capacity);
  wipe(local, sizeof local);
  return rc;
}

int vq_crypt_kexp_15(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* mac_key, size_t mac_key_len,
                     const uint8_t* enc_key, size_t enc_key_len, const uint8_t* key, size_t key_len,
                     const uint8_t* iv, size_t iv_len, uint8_t* out, size_t* out_len) {
  if (ctx == nullptr || mac_key == nullptr || enc_key == nullptr || key == nullptr || iv == nullptr ||
      out_len == nullptr)
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  const size_t n = block_size_of(cipher_id);
  if (n == 0) return VQ_CRYPT_ERR_BAD_ALG;
  // The IV is half a block: 4 bytes for Magma and 8 for Kuznechik.
  if (iv_len != n / 2 || mac_key_len != 32 || enc_key_len != 32 || key_len != 32)
    return VQ_CRYPT_ERR_INVALID_LENGTH;
  // On entry *out_len gives the buffer capacity, and on return it gives the required size, 32 + n.
  // That is 40 bytes for Magma and 48 for Kuznechik.
  const size_t capacity = *out_len;
  *out_len = 32 + n;
  // A null out turns the call into a size query that returns OK without touching any key.
  if (out == nullptr) return VQ_CRYPT_OK;
  if (capacity < 32 + n) return VQ_CRYPT_ERR_INVALID_LENGTH;

  TempCipher c;
  int rc = c.create(ctx, cipher_id);
  if (rc != VQ_CRYPT_OK) return rc;
  // 48 bytes fit the key plus the largest tag (32 + 16).
  uint8_t buf[48];
  std::memcpy(buf, key, 32);
  // The OMAC tag of iv || key is written directly after the plaintext key.
  rc = omac(c.get(), mac_key, iv, iv_len, key, buf + 32, n);
  // Encrypts the key and the tag together in one CTR pass.
  if (rc == VQ_CRYPT_OK) rc = ctr(c.get(), enc_key, iv, iv_len, buf, 32 + n);
  if (rc == VQ_CRYPT_OK) std::memcpy(out, buf, 32 + n);
  wipe(buf, sizeof buf);
  return rc;
}

int vq_crypt_kimp_15(vq_crypt_ctx* ctx, unsigned cipher_id, const uint8_t* mac_key, size_t mac_key_len,
                     const uint8_t* enc_key, size_t enc_key_len, const uint8_t* wrapped, size_t wrapped_len,
                     const uint8_t* iv, size_t iv_len, uint8_t* key_out, size_t key_out_capacity) {
  if (ctx == nullptr || mac_key == nullptr || enc_key == nullptr || wrapped == nullptr || iv == nullptr ||
      key_out == nullptr)
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  const size_t n = block_size_of(cipher_id);
  if (n == 0) return VQ_CRYPT_ERR_BAD_ALG;
  // wrapped_len must be exactly 32 + n, so a truncated or padded blob is rejected before any
  // cryptographic work.
  if (mac_key_len != 32 || enc_key_len != 32 || iv_len != n / 2 || wrapped_len != 32 + n ||
      key_out_capacity < 32)
    return VQ_CRYPT_ERR_INVALID_LENGTH;

  TempCipher c;
  int rc = c.create(ctx, cipher_id);
  if (rc != VQ_CRYPT_OK) return rc;
  uint8_t buf[48];
  // Sized for the largest tag, 16 bytes, of which only n are used.
  uint8_t tag[16];
  std::memcpy(buf, wrapped, 32 + n);
  // Decrypting first recovers both the key and the tag. The tag is then recomputed over the
  // decrypted key and compared.
  rc = ctr(c.get(), enc_key, iv, iv_len, buf, 32 + n);
  if (rc == VQ_CRYPT_OK) rc = omac(c.get(), mac_key, iv, iv_len, buf, tag, n);
  if (rc == VQ_CRYPT_OK && !equal_ct(tag, buf + 32, n)) rc = VQ_CRYPT_ERR_INVALID_KEY;
  // The key is copied out only after the tag matched, so key_out is left untouched on any failure.
  if (rc == VQ_CRYPT_OK) std::memcpy(key_out, buf, 32);
  wipe(buf, sizeof buf);
  wipe(tag, sizeof tag);
  return rc;
}

}  // extern "C"
