// KDF_GOSTR3411_2012_256, KDF_TREE_GOSTR3411_2012_256 (R 50.1.113-2016) and the TLSTREE
// key tree of RFC 9189 with its cache of intermediate keys.
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util.h"
#include "vq_crypt/hash.h"
#include "vq_crypt/kdf.h"

using namespace vq_crypt;

namespace {

// Hash type 1 is Streebog-256, whose 32-byte HMAC output is the kBlock produced for each counter
// value.
constexpr int kStreebog256 = 1;
constexpr size_t kBlock = 32;

// Serialises one TLSTREE object; unlocks on every path out.
class TreeLock {
 public:
  // locked_ records whether the lock was taken; callers check locked() and leave guarded fields
  // alone otherwise, and the destructor unlocks only then.
  explicit TreeLock(pthread_mutex_t* m) : m_(m), locked_(pthread_mutex_lock(m) == 0) {}
  ~TreeLock() {
    if (locked_) pthread_mutex_unlock(m_);
  }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
  bool locked() const { return locked_; }

 private:
  pthread_mutex_t* m_;
  bool locked_;
};

int make_mutex(pthread_mutex_t* m) {
  int rc = pthread_mutex_init(m, nullptr);
  if (rc == 0) return VQ_CRYPT_OK;
  // Only ENOMEM maps to NO_MEMORY; any other pthread error becomes INTERNAL.
  return rc == ENOMEM ? VQ_CRYPT_ERR_NO_MEMORY : VQ_CRYPT_ERR_INTERNAL;
}

// A mask of one or more one bits from the top down followed by at least one zero bit.
bool valid_mask(uint64_t m) {
  // ~m must be 2^k-1, which holds when adding one clears all its bits. E.g. m = 0xFFFFFFFFFFFF0000
  // gives low = 0xFFFF and low & 0x10000 = 0, so it passes; m = 0 and all ones fail.
  const uint64_t low = ~m;
  return m != 0 && low != 0 && (low & (low + 1)) == 0;
}

// KDFj(K, v) of TLSTREE: KDF_GOSTR3411_2012_256 with label "levelj" and v as the seed.
int tlstree_level(vq_crypt_hmac* hmac, const uint8_t* key, int level, uint64_t value, uint8_t out[32]) {
  // Bytes 0..5 hold the label, byte 6 the zero separator and bytes 7..14 the big-endian value. Key
  // and output are both 32 bytes.
  uint8_t data[15] = {'l', 'e', 'v', 'e', 'l', static_cast<uint8_t>('0' + level), 0};
  store_be64(data + 7, value);
  return vq_crypt_kdf_gostr3411_2012_256_internal(hmac, key, 32, data, sizeof data, out, 32);
}

}  // namespace

extern "C" {

int vq_crypt_kdf_tree_gostr3411_2012_256_internal(vq_crypt_hmac* hmac, const uint8_t* key, size_t key_len,
                                                  const uint8_t* data, size_t data_len, unsigned R, size_t L,
                                                  size_t offset, size_t count, uint8_t* out) {
  if (hmac == nullptr || key == nullptr || data == nullptr || out == nullptr || R < 1 || R > 4)
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  // R counter bytes allow at most 2^(8R)-1 blocks; R = 1 gives 255 * 32 = 8160 bytes. count > L -
  // offset is tested only after offset <= L, so the subtraction cannot wrap.
  const uint64_t max_len = ((uint64_t{1} << (8 * R)) - 1) * kBlock;
  if (key_len == 0 || data_len == 0 || offset > L || count > L - offset || L > max_len)
    return VQ_CRYPT_ERR_INVALID_LENGTH;
  if (count == 0) return VQ_CRYPT_OK;

  // [8L]: the output length in bits, big-endian, in the fewest bytes that hold it.
  uint8_t bits[8];
  size_t bits_len = 0;
  // L is at most (2^32-1)*32 here, so L*8 fits in 64 bits. Leading zero bytes are dropped but one
  // is always kept: L = 32 gives 256 bits, sent as 01 00.
  uint64_t bit_len = static_cast<uint64_t>(L) * 8;
  uint8_t be[8];
  store_be64(be, bit_len);
  size_t first = 0;
  while (first < 7 && be[first] == 0) ++first;
  bits_len = 8 - first;
  std::memcpy(bits, be + first, bits_len);

  uint8_t block[kBlock];
  int rc = VQ_CRYPT_OK;
  // Counters start at 1; offset 40 starts at counter 2 and skips 8 bytes, so the first copy takes
  // 24.
  uint64_t i = offset / kBlock + 1;
  size_t skip = offset % kBlock;
  while (count != 0) {
    uint8_t counter[4];
    // Only the last R bytes of the big-endian counter are sent; the max_len check keeps i within R
    // bytes.
    store_be32(counter, static_cast<uint32_t>(i));
    // Re-keyed for every block because hmac_final clears the keyed flag.
    rc = vq_crypt_hmac_init(hmac, key, key_len);
    if (rc != VQ_CRYPT_OK) break;
    vq_crypt_hmac_update(hmac, counter + 4 - R, R);
    vq_crypt_hmac_update(hmac, data, data_len);
    vq_crypt_hmac_update(hmac, bits, bits_len);
    size_t len = sizeof block;
    rc = vq_crypt_hmac_final(hmac, block, &len);
    // On failure out may already hold earlier blocks; block is still wiped.
    if (rc != VQ_CRYPT_OK) break;
    size_t take = kBlock - skip;
    if (take > count) take = count;
    std::memcpy(out, block + skip, take);
    out += take;
    count -= take;
    skip = 0;
    ++i;
  }
  wipe(block, sizeof block);
  return rc;
}

int vq_crypt_kdf_gostr3411_2012_256_internal(vq_crypt_hmac* hmac, const uint8_t* key, size_t key_len,
                                             const uint8_t* data, size_t data_len, uint8_t* out, size_t L) {
  // The tree form with a one-byte counter, offset 0 and count L, so L is limited to 8160 bytes.
  return vq_crypt_kdf_tree_gostr3411_2012_256_internal(hmac, key, key_len, data, data_len, 1, L, 0, L, out);
}

int vq_crypt_kdf_tree_gostr3411_2012_256(vq_crypt_ctx* ctx, const uint8_t* key, size_t key_len,
                                         const uint8_t* data, size_t data_len, unsigned R, size_t L,
                                         size_t offset, size_t count, uint8_t* out) {
  // Checked before the HMAC is created, so a bad call costs no allocation.
  if (ctx == nullptr || key == nullptr || data == nullptr || out == nullptr || R < 1 || R > 4)
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  vq_crypt_hmac* hmac = nullptr;
  int rc = vq_crypt_hmac_create(ctx, kStreebog256, &hmac);
  if (rc != VQ_CRYPT_OK) return rc;
  rc = vq_crypt_kdf_tree_gostr3411_2012_256_internal(hmac, key, key_len, data, data_len, R, L, offset, count,
                                                     out);
  vq_crypt_hmac_destroy(hmac);
  return rc;
}

int vq_crypt_tlstree_create(vq_crypt_ctx* ctx, vq_crypt_tlstree** out) {
  if (ctx == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  auto* tree = static_cast<vq_crypt_tlstree*>(ctx->malloc(sizeof(vq_crypt_tlstree)));
  if (tree == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  std::memset(tree, 0, sizeof *tree);
  tree->ctx = ctx;
  // The zeroing leaves flags at 0, so no key is usable until vq_crypt_tlstree_init; a mutex
  // failure destroys the HMAC already made.
  int rc = vq_crypt_hmac_create(ctx, kStreebog256, &tree->hmac);
  if (rc == VQ_CRYPT_OK) {
    rc = make_mutex(&tree->mutex);
    if (rc != VQ_CRYPT_OK) vq_crypt_hmac_destroy(tree->hmac);
  }
  if (rc != VQ_CRYPT_OK) {
    ctx->free(tree);
    return rc;
  }
  tree->flags = 0;
  *out = tree;
  return VQ_CRYPT_OK;
}

int vq_crypt_tlstree_copy(const vq_crypt_tlstree* source, vq_crypt_tlstree** out) {
  if (source == nullptr || out == nullptr || *out == source) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  vq_crypt_ctx* ctx = source->ctx;
  auto* copy = static_cast<vq_crypt_tlstree*>(ctx->malloc(sizeof(vq_crypt_tlstree)));
  if (copy == nullptr) return VQ_CRYPT_ERR_NO_MEMORY;
  vq_crypt_hmac* hmac = nullptr;
  int rc = vq_crypt_hmac_create(ctx, kStreebog256, &hmac);
  if (rc != VQ_CRYPT_OK) {
    ctx->free(copy);
    return rc;
  }
  {
    // The mutex guards the keys and the cache, so the copy is taken under it.
    TreeLock lock(const_cast<pthread_mutex_t*>(&source->mutex));
    if (!lock.locked()) {
      rc = VQ_CRYPT_ERR_INTERNAL;
    } else {
      // The bytewise copy also duplicates the source's hmac pointer and mutex, both replaced below
      // so the copy owns its own.
      std::memcpy(copy, source, sizeof *copy);
    }
  }
  if (rc == VQ_CRYPT_OK) {
    copy->hmac = hmac;
    rc = make_mutex(&copy->mutex);
  }
  if (rc != VQ_CRYPT_OK) {
    vq_crypt_hmac_destroy(hmac);
    wipe(copy, sizeof *copy);
    ctx->free(copy);
    return rc;
  }
  *out = copy;
  return VQ_CRYPT_OK;
}

void vq_crypt_tlstree_destroy(vq_crypt_tlstree* tree) {
  if (tree == nullptr) return;
  // Saved before the wipe clears tree->ctx. No lock is taken, so no other call on this tree may be
  // running.
  vq_crypt_free_fn release = tree->ctx->free;
  pthread_mutex_destroy(&tree->mutex);
  vq_crypt_hmac_destroy(tree->hmac);
  wipe(tree, sizeof *tree);
  release(tree);
}

int vq_crypt_tlstree_init(vq_crypt_tlstree* tree, const uint8_t* root_key, size_t root_key_len,
                          const vq_crypt_tlstree_params* params) {
  if (tree == nullptr || root_key == nullptr || params == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (root_key_len != 32) return VQ_CRYPT_ERR_INVALID_LENGTH;
  // Unsigned ordering of top-down masks means c1's bits lie within c2's and c2's within c3's.
  if (!valid_mask(params->c1) || !valid_mask(params->c2) || !valid_mask(params->c3) ||
      params->c1 > params->c2 || params->c2 > params->c3)
    return VQ_CRYPT_ERR_BAD_ARGUMENT;
  TreeLock lock(&tree->mutex);
  if (!lock.locked()) return VQ_CRYPT_ERR_INTERNAL;
  std::memcpy(tree->root_key, root_key, 32);
  tree->c1 = params->c1;
  tree->c2 = params->c2;
  tree->c3 = params->c3;
  tree->last_seq = 0;
  // ROOT_SET alone drops CACHE_VALID, so the next get_key derives all three levels from the new
  // root.
  tree->flags = VQ_CRYPT_TLSTREE_ROOT_SET;
  return VQ_CRYPT_OK;
}

int vq_crypt_tlstree_final(vq_crypt_tlstree* tree) {
  if (tree == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  TreeLock lock(&tree->mutex);
  if (!lock.locked()) return VQ_CRYPT_ERR_INTERNAL;
  // The mutex and HMAC are kept, so init may be called again.
  wipe(tree->root_key, sizeof tree->root_key);
  wipe(tree->k1, sizeof tree->k1);
  wipe(tree->k2, sizeof tree->k2);
  wipe(tree->k3, sizeof tree->k3);
  tree->flags = 0;
  return VQ_CRYPT_OK;
}

int vq_crypt_tlstree_get_key(vq_crypt_tlstree* tree, uint64_t seq, uint8_t* out, size_t out_len) {
  if (tree == nullptr || out == nullptr) return VQ_CRYPT_ERR_BAD_ARGUMENT;
  if (out_len != 32) return VQ_CRYPT_ERR_INVALID_LENGTH;
  TreeLock lock(&tree->mutex);
  if (!lock.locked()) return VQ_CRYPT_ERR_INTERNAL;
  if ((tree->flags & VQ_CRYPT_TLSTREE_ROOT_SET) == 0) return VQ_CRYPT_ERR_NOT_INITIALIZED;

  // The first level whose masked value differs from the cached one, and all below it,
  // are derived again.
  int level = 1;
  if ((tree->flags & VQ_CRYPT_TLSTREE_CACHE_VALID) != 0) {
    const uint64_t diff = seq ^ tree->last_seq;
    // E.g. c1 = 0xFFFF000000000000, c2 = 0xFFFFFFFF00000000, c3 = 0xFFFFFFFFFFFF0000, last_seq
    // 0x10000: seq 0x10001 gives diff 1, level 4 and k3 unchanged; seq 0x20000 gives diff 0x30000,
    // which hits only c3, so only k3 is derived again.
    if ((diff & tree->c1) == 0) level = (diff & tree->c2) == 0 ? ((diff & tree->c3) == 0 ? 4 : 3) : 2;
  }
  int rc = VQ_CRYPT_OK;
  // A failure part-way leaves the cache inconsistent: it is dropped until a full derivation.
  if (level <= 1) rc = tlstree_level(tree->hmac, tree->root_key, 1, seq & tree->c1, tree->k1);
  if (rc == VQ_CRYPT_OK && level <= 2) rc = tlstree_level(tree->hmac, tree->k1, 2, seq & tree->c2, tree->k2);
  if (rc == VQ_CRYPT_OK && level <= 3) rc = tlstree_level(tree->hmac, tree->k2, 3, seq & tree->c3, tree->k3);
  if (rc != VQ_CRYPT_OK) {
    tree->flags &= ~VQ_CRYPT_TLSTREE_CACHE_VALID;
    return rc;
  }
  std::memcpy(out, tree->k3, 32);
  // last_seq changes only after every needed level succeeds.
  tree->last_seq = seq;
  tree->flags |= VQ_CRYPT_TLSTREE_CACHE_VALID;
  return VQ_CRYPT_OK;
}

}  // extern "C"
