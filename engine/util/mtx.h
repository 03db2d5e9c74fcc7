// zq_eng_mtx: an exclusive, non-recursive mutex object.
#pragma once

#include <openssl/crypto.h>

#include "util/object.h"

struct zq_eng_mtx_vtable;
// The instance record holds only the OpenSSL lock, which the handle owns until zq_eng_mtx_free
// releases it.
struct zq_eng_mtx_inst {
  CRYPTO_RWLOCK* lock;
};
using zq_eng_mtx = zq_eng_handle<zq_eng_mtx_vtable, zq_eng_mtx_inst>;

// zq_eng_mtx_vtable_init fills these slots; lock and unlock return 1 on success and 0 otherwise,
// and a handle with no instance also gives 0.
struct zq_eng_mtx_vtable {
  void (*free)(zq_eng_mtx* self);
  int (*lock)(zq_eng_mtx* self);
  int (*unlock)(zq_eng_mtx* self);
};

const zq_eng_mtx_vtable* zq_eng_mtx_vtable_get();
void zq_eng_mtx_vtable_init(zq_eng_mtx_vtable* vtable);
zq_eng_mtx zq_eng_mtx_new_null();
zq_eng_mtx zq_eng_mtx_new();
void zq_eng_mtx_free(zq_eng_mtx* self);
int zq_eng_mtx_lock(zq_eng_mtx* self);
int zq_eng_mtx_unlock(zq_eng_mtx* self);
