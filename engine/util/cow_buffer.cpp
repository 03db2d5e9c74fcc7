/*
 * Implements the copy-on-write buffer. Each handle owns a small record that points at a
 * reference-counted block. Clone shares the block and adds a reference. Add copies into a new
 * block when the block is absent or shared; otherwise it appends in place and doubles capacity
 * with realloc. Free drops one reference, and the last release frees the block.
 */
#include "util/cow_buffer.h"

#include <cstring>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "vqengine/errors.h"

namespace {

constexpr uint64_t kMinCapacity = 16;

// `cap` doubled until it holds `need`; 0 when no such size exists.
uint64_t grow(uint64_t cap, uint64_t need) {
  // Starting at 16 with need 40 goes 16, 32, 64. Doubling past the uint64_t range returns 0, which
  // block_size_ok rejects.
  while (cap < need) {
    if (cap > std::numeric_limits<uint64_t>::max() / 2) return 0;
    cap *= 2;
  }
  return cap;
}

bool block_size_ok(uint64_t capacity) {
  // Makes sure the header plus the capacity fits in one size_t allocation.
  return capacity != 0 && capacity <= std::numeric_limits<size_t>::max() - sizeof(zq_eng_cow_block);
}

zq_eng_cow_block* block_alloc(uint64_t capacity) {
  if (!block_size_ok(capacity)) return nullptr;
  auto* block = static_cast<zq_eng_cow_block*>(OPENSSL_malloc(sizeof(zq_eng_cow_block) + capacity));
  if (!block) return nullptr;
  block->refs = 1;
  block->length = 0;
  block->capacity = capacity;
  return block;
}

void block_release(zq_eng_cow_block* block) {
  // The handle that drops the count to zero frees the block.
  if (block && __atomic_sub_fetch(&block->refs, 1, __ATOMIC_ACQ_REL) == 0) OPENSSL_free(block);
}

void buffer_free(zq_eng_cow_buffer* self) {
  if (!self->instance) return;
  block_release(self->instance->block);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

zq_eng_cow_buffer buffer_clone(zq_eng_cow_buffer* self) {
  zq_eng_cow_buffer copy = zq_eng_cow_buffer_new();
  if (!copy.instance) return copy;
  zq_eng_cow_block* block = self->instance ? self->instance->block : nullptr;
  // The caller's own reference keeps the block alive while the count rises.
  if (block) __atomic_add_fetch(&block->refs, 1, __ATOMIC_RELAXED);
  copy.instance->block = block;
  return copy;
}

const void* buffer_get_ptr(zq_eng_cow_buffer* self) {
  return self->instance && self->instance->block ? self->instance->block->data() : nullptr;
}

size_t buffer_get_len(zq_eng_cow_buffer* self) {
  return self->instance && self->instance->block ? self->instance->block->length : 0;
}

int buffer_add(zq_eng_cow_buffer* self, const void* data, size_t len) {
  if (!self->instance) return 0;
  zq_eng_cow_block* block = self->instance->block;
  const uint64_t old = block ? block->length : 0;
  // The sum of the old length and `len` must not wrap.
  if (len > std::numeric_limits<uint64_t>::max() - old) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const uint64_t need = old + len;

  if (!block || __atomic_load_n(&block->refs, __ATOMIC_ACQUIRE) != 1) {
    // Empty, or shared with a clone: start a block of our own.
    zq_eng_cow_block* fresh = block_alloc(grow(kMinCapacity, need));
    if (!fresh) {
      ZQENGerr(ERR_R_MALLOC_FAILURE);
      return 0;
    }
    if (old) std::memcpy(fresh->data(), block->data(), old);
    if (len) std::memcpy(fresh->data() + old, data, len);
    fresh->length = need;
    // The data is copied before this handle's reference is dropped, so the other holders keep the
    // original block.
    block_release(block);
    self->instance->block = fresh;
    return 1;
  }

  if (block->capacity < need) {
    const uint64_t cap = grow(block->capacity, need);
    // Realloc happens only when this handle holds the sole reference, so moving the block affects
    // no other handle. On failure the old block stays in place.
    auto* grown = block_size_ok(cap)
                      ? static_cast<zq_eng_cow_block*>(OPENSSL_realloc(block, sizeof(zq_eng_cow_block) + cap))
                      : nullptr;
    if (!grown) {
      ZQENGerr(ERR_R_MALLOC_FAILURE);
      return 0;
    }
    grown->capacity = cap;
    block = grown;
    self->instance->block = grown;
  }
  if (len) std::memcpy(block->data() + old, data, len);
  block->length = need;
  return 1;
}

}  // namespace

const zq_eng_cow_buffer_vtable* zq_eng_cow_buffer_vtable_get() {
  static zq_eng_cow_buffer_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_cow_buffer_vtable_init);
}

void zq_eng_cow_buffer_vtable_init(zq_eng_cow_buffer_vtable* vtable) {
  vtable->free = buffer_free;
  vtable->clone = buffer_clone;
  vtable->get_ptr = buffer_get_ptr;
  vtable->get_len = buffer_get_len;
  vtable->add = buffer_add;
}

zq_eng_cow_buffer zq_eng_cow_buffer_new_null() { return {zq_eng_cow_buffer_vtable_get(), nullptr}; }

zq_eng_cow_buffer zq_eng_cow_buffer_new() {
  const zq_eng_cow_buffer_vtable* vtable = zq_eng_cow_buffer_vtable_get();
  if (!vtable) return {nullptr, nullptr};
  auto* inst = static_cast<zq_eng_cow_buffer_inst*>(OPENSSL_malloc(sizeof(zq_eng_cow_buffer_inst)));
  if (!inst) return {nullptr, nullptr};
  inst->block = nullptr;
  return {vtable, inst};
}
