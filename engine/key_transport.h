// Session-key wrapping of the GOST key transport, below the key class's encrypt and
// decrypt slots: `self` supplies the key agreement, `peer` is the other side's public key
// (little-endian x || y), and derived keys never leave these functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key.h"

// RFC 4357: VKO KEK, diversified by the 8-byte UKM; a 32-byte encrypted key and 4-byte MAC.
int zq_eng_encrypt_key_4357(zq_eng_key* self, int paramset_nid, const uint8_t* peer, size_t peer_len,
                            const unsigned char* ukm, size_t ukm_len, const unsigned char* cek, size_t ceklen,
                            uint8_t* mac_out, size_t mac_len, uint8_t* encrypted_out, size_t encrypted_len);
int zq_eng_decrypt_key_4357(zq_eng_key* self, int paramset_nid, const uint8_t* peer, size_t peer_len,
                            const unsigned char* ukm, size_t ukm_len, const uint8_t* mac, size_t mac_len,
                            const uint8_t* encrypted_key, size_t encrypted_len, uint8_t* out, size_t out_len);

// KExp15 with KEG keys; `cipher_id` is the primitives' Magma (32) or Kuznyechik (48).
// A null `out` asks wrap2018 for the size.
int wrap2018(zq_eng_key* self, int cipher_id, const uint8_t* peer, size_t peer_len, const unsigned char* ukm,
             size_t ukm_len, const unsigned char* cek, size_t ceklen, uint8_t* out, size_t* outlen);
int unwrap2018(zq_eng_key* self, int cipher_id, const uint8_t* peer, size_t peer_len,
               const unsigned char* ukm, size_t ukm_len, const uint8_t* wrapped, size_t wrapped_len,
               uint8_t* out, size_t out_len);
