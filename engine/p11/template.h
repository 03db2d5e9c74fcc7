// zq_eng_p11_template: a growable CK_ATTRIBUTE array whose values live in storage the
// template owns. Every pValue points at its own copy in the value store, and copies
// start on 8-byte boundaries.
#pragma once

#include <cstddef>

#include "util/object.h"
#include "vqpkcs11/cryptoki.h"

struct zq_eng_p11_template_inst {
  unsigned char* store;
  size_t used;  // always a multiple of 8
  CK_ATTRIBUTE* attrs;
  size_t count;
};

struct zq_eng_p11_template_vtable;
using zq_eng_p11_template = zq_eng_handle<zq_eng_p11_template_vtable, zq_eng_p11_template_inst>;

struct zq_eng_p11_template_vtable {
  void (*free)(zq_eng_p11_template* self);
  CK_ATTRIBUTE* (*attrs)(zq_eng_p11_template* self);
  size_t (*count)(zq_eng_p11_template* self);
  // CK_ULONG values are stored in the machine's own byte order.
  int (*add_ulong_attr)(zq_eng_p11_template* self, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  int (*add_buffer_attr)(zq_eng_p11_template* self, CK_ATTRIBUTE_TYPE type, const void* value, size_t len);
};

const zq_eng_p11_template_vtable* zq_eng_p11_template_vtable_get();
void zq_eng_p11_template_vtable_init(zq_eng_p11_template_vtable* vtable);
zq_eng_p11_template zq_eng_p11_template_new_null();
zq_eng_p11_template zq_eng_p11_template_new();
// A deep copy; the all-null pair when memory runs out.
zq_eng_p11_template zq_eng_p11_template_new_clone(const zq_eng_p11_template* source);
