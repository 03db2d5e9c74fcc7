/*
 * Gives the base digester one table whose only entry is free. Free runs the base finish, which
 * does nothing, then releases the record and nulls the handle, so a second free does nothing.
 */
#include "util/digester.h"

#include <openssl/crypto.h>

const zq_eng_digester_vtable* zq_eng_digester_vtable_get() {
  static zq_eng_digester_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_digester_vtable_init);
}

void zq_eng_digester_vtable_init(zq_eng_digester_vtable* vtable) { vtable->free = zq_eng_digester_free; }

zq_eng_digester zq_eng_digester_new_null() { return {zq_eng_digester_vtable_get(), nullptr}; }

void zq_eng_digester_free(zq_eng_digester* self) {
  if (!self->instance) return;
  zq_eng_digester_finish(self);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

void zq_eng_digester_finish(zq_eng_digester*) {}
