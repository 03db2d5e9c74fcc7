// zq_eng_cow_buffer: a byte buffer whose clones share one block until one of them appends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/object.h"

// One allocation: this header followed by `capacity` data bytes.
struct zq_eng_cow_block {
  int32_t refs;  // changed only atomically
  uint64_t length;
  uint64_t capacity;
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

struct zq_eng_cow_buffer_vtable;
struct zq_eng_cow_buffer_inst {
  zq_eng_cow_block* block;  // null while empty
};
using zq_eng_cow_buffer = zq_eng_handle<zq_eng_cow_buffer_vtable, zq_eng_cow_buffer_inst>;

struct zq_eng_cow_buffer_vtable {
  void (*free)(zq_eng_cow_buffer* self);
  zq_eng_cow_buffer (*clone)(zq_eng_cow_buffer* self);
  const void* (*get_ptr)(zq_eng_cow_buffer* self);
  size_t (*get_len)(zq_eng_cow_buffer* self);
  int (*add)(zq_eng_cow_buffer* self, const void* data, size_t len);
};

const zq_eng_cow_buffer_vtable* zq_eng_cow_buffer_vtable_get();
void zq_eng_cow_buffer_vtable_init(zq_eng_cow_buffer_vtable* vtable);
zq_eng_cow_buffer zq_eng_cow_buffer_new_null();
zq_eng_cow_buffer zq_eng_cow_buffer_new();
