// zq_eng_digester: the abstract digest state kept inside an engine EVP_MD_CTX.
// The software and token digesters derive from it and fill clone, update and final.
#pragma once

#include <cstddef>

#include "util/object.h"

struct zq_eng_digester_vtable;
struct zq_eng_digester_inst {};
using zq_eng_digester = zq_eng_handle<zq_eng_digester_vtable, zq_eng_digester_inst>;

struct zq_eng_digester_vtable {
  void (*free)(zq_eng_digester* self);
  zq_eng_digester (*clone)(zq_eng_digester* self);
  int (*update)(zq_eng_digester* self, const void* data, size_t len);
  // `out_len` is the digest size.
  int (*final)(zq_eng_digester* self, unsigned char* out, size_t out_len);
};

const zq_eng_digester_vtable* zq_eng_digester_vtable_get();
void zq_eng_digester_vtable_init(zq_eng_digester_vtable* vtable);
zq_eng_digester zq_eng_digester_new_null();
// Frees the instance record; derived classes run their own finish first.
void zq_eng_digester_free(zq_eng_digester* self);
void zq_eng_digester_finish(zq_eng_digester* self);
