// The standalone mode's small string types: owning byte strings on the ordinary or the
// secure heap, and non-owning views. Every owning buffer holds length + 1 bytes and ends
// in a zero, so its data can be handed to C interfaces as is.
#pragma once

#include <cstddef>

#include "util/object.h"
#include "vqpkcs11/cryptoki.h"

// zq_eng_str_view: {vtable, data, length}; the viewed bytes must outlive the view.
struct zq_eng_str_view_vtable;
struct zq_eng_str_view {
  const zq_eng_str_view_vtable* vtable;
  const unsigned char* data;
  size_t length;
};

struct zq_eng_str_view_vtable {
  int (*equals)(const zq_eng_str_view* self, const void* bytes, size_t length);
  int (*starts_with)(const zq_eng_str_view* self, const void* bytes, size_t length);
  int (*starts_with_cstr)(const zq_eng_str_view* self, const char* prefix);
  // Index of the first `byte` at or after `from`, or -1.
  long (*find)(const zq_eng_str_view* self, unsigned char byte, size_t from);
  // `count` is cut at the end; a position past the end gives an empty view.
  zq_eng_str_view (*substr)(const zq_eng_str_view* self, size_t position, size_t count);
  int (*empty)(const zq_eng_str_view* self);
  size_t (*length)(const zq_eng_str_view* self);
  const unsigned char* (*data)(const zq_eng_str_view* self);
  unsigned char (*front)(const zq_eng_str_view* self);
  unsigned char (*at)(const zq_eng_str_view* self, size_t index);
  // Drops up to `n` bytes from the front.
  void (*remove_prefix)(zq_eng_str_view* self, size_t n);
};

const zq_eng_str_view_vtable* zq_eng_str_view_vtable_get();
void zq_eng_str_view_vtable_init(zq_eng_str_view_vtable* vtable);
zq_eng_str_view zq_eng_str_view_new(const void* data, size_t length);
zq_eng_str_view zq_eng_str_view_new_from_cstr(const char* cstr);
// A blank-padded Cryptoki text field without its trailing blanks.
zq_eng_str_view zq_eng_str_view_new_from_p11(const CK_UTF8CHAR* field, size_t width);

// zq_eng_basic_string
using zq_eng_str_allocator = void* (*)(void* old_buffer, size_t old_size, size_t new_size);

struct zq_eng_basic_string_inst {
  zq_eng_str_allocator allocator;
  unsigned char* data;
  size_t length;
};

struct zq_eng_basic_string_vtable;
using zq_eng_basic_string = zq_eng_handle<zq_eng_basic_string_vtable, zq_eng_basic_string_inst>;

struct zq_eng_basic_string_vtable {
  void (*free)(zq_eng_basic_string* self);
  size_t (*length)(const zq_eng_basic_string* self);
  unsigned char* (*data)(const zq_eng_basic_string* self);
  zq_eng_str_view (*view)(const zq_eng_basic_string* self);
  int (*resize)(zq_eng_basic_string* self, size_t n);
  void (*set)(zq_eng_basic_string* self, size_t index, unsigned char byte);
};

void zq_eng_basic_string_vtable_init(zq_eng_basic_string_vtable* vtable);
int zq_eng_basic_string_init(zq_eng_basic_string_inst* self, zq_eng_str_allocator allocator, size_t n);
int zq_eng_basic_string_init_from_view(zq_eng_basic_string_inst* self, zq_eng_str_allocator allocator,
                                       const zq_eng_str_view* view);
void zq_eng_basic_string_finish(zq_eng_basic_string_inst* self);

// zq_eng_string: ordinary heap.
using zq_eng_string = zq_eng_basic_string;
const zq_eng_basic_string_vtable* zq_eng_string_vtable_get();
zq_eng_string zq_eng_string_new(size_t n);
zq_eng_string zq_eng_string_new_from_view(const zq_eng_str_view* view);
zq_eng_string zq_eng_string_new_null();

// zq_eng_secure_string: OpenSSL's secure heap; every released block is wiped first.
using zq_eng_secure_string = zq_eng_basic_string;
const zq_eng_basic_string_vtable* zq_eng_secure_string_vtable_get();
zq_eng_secure_string zq_eng_secure_string_new(size_t n);
zq_eng_secure_string zq_eng_secure_string_new_from_view(const zq_eng_str_view* view);
zq_eng_secure_string zq_eng_secure_string_new_null();
