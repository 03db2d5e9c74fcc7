// Token-backed keys: OpenSSL keys whose public half is read from the token once and whose
// private operations run on the token through a dealer; and the token digester, which
// collects its input and hashes it on every attached session at the end.
#pragma once

#include "key.h"
#include "p11/object.h"
#include "util/cow_buffer.h"
#include "util/digester.h"

struct zq_eng_hard_rsa_key_inst : zq_eng_rsa_key_inst {
  zq_eng_p11_rsa_dealer dealer;  // no instance without a private key
  zq_eng_p11_object private_key;  // no instance without a private key
  unsigned char no_private;
};

struct zq_eng_hard_ecdsa_key_inst : zq_eng_ecdsa_key_inst {
  zq_eng_p11_ecdsa_dealer dealer;
  zq_eng_p11_object private_key;  // handle 0 without a private key
};

struct zq_eng_hard_gost_ec_key_inst : zq_eng_gost_ec_key_inst {
  zq_eng_p11_gost_dealer dealer;
  zq_eng_p11_object private_key;  // no instance without a private key
};

// On success the object is attached to the OpenSSL key, which then owns it.
zq_eng_key zq_eng_hard_rsa_key_new(RSA* rsa, zq_eng_p11_sess session, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub);
zq_eng_key zq_eng_hard_ecdsa_key_new(EC_KEY* ec, zq_eng_p11_sess session, CK_OBJECT_HANDLE priv,
                                     CK_OBJECT_HANDLE pub);
zq_eng_key zq_eng_hard_ecdsa_key_new_clone(EC_KEY* target, zq_eng_key* source);
zq_eng_key zq_eng_hard_gost_ec_key_new(EC_KEY* ec, zq_eng_p11_sess session, CK_OBJECT_HANDLE priv,
                                       CK_OBJECT_HANDLE pub);

const zq_eng_rsa_key_vtable* zq_eng_hard_rsa_key_vtable_get();
const zq_eng_gost_ec_key_vtable* zq_eng_hard_gost_ec_key_vtable_get();

// zq_eng_hard_digester
struct zq_eng_hard_digester_inst : zq_eng_digester_inst {
  zq_eng_cow_buffer input;
  zq_eng_p11_gost_dealer* dealers;  // owned
  size_t capacity;
  size_t count;
  int hash_nid;
};

struct zq_eng_hard_digester_vtable : zq_eng_digester_vtable {
  // Attaches one more token session (one more session reference).
  int (*add1_p11_sess)(zq_eng_digester* self, zq_eng_p11_sess session);
};

const zq_eng_hard_digester_vtable* zq_eng_hard_digester_vtable_get();
zq_eng_digester zq_eng_hard_digester_new(int hash_nid);
