/*
 * Builds attribute templates whose values are copied into one growable byte store, each copy
 * padded to a multiple of 8. A separate CK_ATTRIBUTE array points into that store. A realloc may
 * move the store, so every add rebases the existing pValue pointers by their offset from the old
 * address, and clone copies both arrays and rebases the same way. The attrs and count accessors
 * return null and 0 for a handle with no instance.
 */
#include "p11/template.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include <openssl/crypto.h>

namespace {

// Points every attribute at the same offset in the store at `to` as it had in the store
// that was at `from`; the old store may already be gone, so only its address is used.
void rebase(CK_ATTRIBUTE* attrs, size_t count, uintptr_t from, unsigned char* to) {
  // For example, with from 0x1000 and to 0x2000, an attribute at 0x1010 keeps its offset of 0x10
  // and becomes 0x2010.
  for (size_t i = 0; i < count; ++i) attrs[i].pValue = to + (reinterpret_cast<uintptr_t>(attrs[i].pValue) - from);
}

void template_free(zq_eng_p11_template* self) {
  zq_eng_p11_template_inst* t = self->instance;
  if (!t) return;
  // Handles with no instance are ignored. After free the handle's instance is null, so a repeated
  // free does nothing.
  OPENSSL_free(t->store);
  OPENSSL_free(t->attrs);
  OPENSSL_free(t);
  self->instance = nullptr;
}

CK_ATTRIBUTE* template_attrs(zq_eng_p11_template* self) { return self->instance ? self->instance->attrs : nullptr; }

size_t template_count(zq_eng_p11_template* self) { return self->instance ? self->instance->count : 0; }

int template_add_buffer_attr(zq_eng_p11_template* self, CK_ATTRIBUTE_TYPE type, const void* value, size_t len) {
  zq_eng_p11_template_inst* t = self->instance;
  // Guards used + len + 7 against wrapping before the rounding below.
  if (!t || len > std::numeric_limits<size_t>::max() - t->used - 7) return 0;
  // Rounds the new end up to a multiple of 8. For example, used 8 and len 5 give 8 + 5 + 7 = 20,
  // which rounds down to 16, leaving 3 padding bytes.
  const size_t used = (t->used + len + 7) & ~size_t{7};

  // Zero-length values still get a store, so that every pValue is a real address.
  const uintptr_t old_store = reinterpret_cast<uintptr_t>(t->store);
  // used is 0 only when the first value added is empty, and that case still gets an 8-byte store.
  auto* store = static_cast<unsigned char*>(OPENSSL_realloc(t->store, used ? used : 8));
  if (!store) return 0;
  t->store = store;
  // Runs even when the store did not move; each offset is then unchanged.
  rebase(t->attrs, t->count, old_store, store);
  auto* attrs = static_cast<CK_ATTRIBUTE*>(OPENSSL_realloc(t->attrs, (t->count + 1) * sizeof(CK_ATTRIBUTE)));
  // On this failure the store is already larger but used and count are unchanged, so the template
  // stays consistent and only holds spare capacity.
  if (!attrs) return 0;
  t->attrs = attrs;

  unsigned char* copy = t->store + t->used;
  if (len) std::memcpy(copy, value, len);
  // Zeroes the padding between this value and the next 8-byte boundary.
  std::memset(copy + len, 0, used - t->used - len);
  t->attrs[t->count] = {type, copy, static_cast<CK_ULONG>(len)};
  t->used = used;
  t->count += 1;
  return 1;
}

int template_add_ulong_attr(zq_eng_p11_template* self, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  // Passes the address of the local copy; add_buffer_attr copies the bytes before returning, so
  // the local only has to live until then.
  return self->vtable->add_buffer_attr(self, type, &value, sizeof value);
}

}  // namespace

const zq_eng_p11_template_vtable* zq_eng_p11_template_vtable_get() {
  static zq_eng_p11_template_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_p11_template_vtable_init);
}

void zq_eng_p11_template_vtable_init(zq_eng_p11_template_vtable* vtable) {
  vtable->free = template_free;
  vtable->attrs = template_attrs;
  vtable->count = template_count;
  vtable->add_ulong_attr = template_add_ulong_attr;
  vtable->add_buffer_attr = template_add_buffer_attr;
}

zq_eng_p11_template zq_eng_p11_template_new_null() { return {zq_eng_p11_template_vtable_get(), nullptr}; }

zq_eng_p11_template zq_eng_p11_template_new() {
  const zq_eng_p11_template_vtable* vtable = zq_eng_p11_template_vtable_get();
  if (!vtable) return {nullptr, nullptr};
  auto* t = static_cast<zq_eng_p11_template_inst*>(OPENSSL_zalloc(sizeof(zq_eng_p11_template_inst)));
  if (!t) return {nullptr, nullptr};
  return {vtable, t};
}

zq_eng_p11_template zq_eng_p11_template_new_clone(const zq_eng_p11_template* source) {
  zq_eng_p11_template copy = zq_eng_p11_template_new();
  const zq_eng_p11_template_inst* src = source->instance;
  // A source with no instance or no store yields a fresh empty template, not the all-null pair.
  if (!copy.instance || !src || !src->store) return copy;
  zq_eng_p11_template_inst* t = copy.instance;
  // The minimum sizes of 8 bytes and one entry keep both allocations non-empty when the source has
  // no values.
  t->store = static_cast<unsigned char*>(OPENSSL_malloc(src->used ? src->used : 8));
  t->attrs = static_cast<CK_ATTRIBUTE*>(OPENSSL_malloc((src->count ? src->count : 1) * sizeof(CK_ATTRIBUTE)));
  if (!t->store || !t->attrs) {
    copy.vtable->free(&copy);
    return {nullptr, nullptr};
  }
  std::memcpy(t->store, src->store, src->used);
  std::memcpy(t->attrs, src->attrs, src->count * sizeof(CK_ATTRIBUTE));
  // Moves the copied pointers from the source's store to the new one while keeping each offset.
  rebase(t->attrs, src->count, reinterpret_cast<uintptr_t>(src->store), t->store);
  t->used = src->used;
  t->count = src->count;
  return copy;
}
