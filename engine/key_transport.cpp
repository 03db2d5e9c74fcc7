// GOST key transport: a 32-byte content-encryption key carried to a GOST key holder
// either by the RFC 4357 / RFC 4490 transport (GOST_KEY_TRANSPORT, chosen by the context's
// cipher NID 813) or by the KExp15 export (PSKeyTransport_gost, Magma for 1188, otherwise
// Kuznyechik). The key agreement runs through the key class's derive_vko and derive_keg,
// so a token key agrees on its token.

#include <cstring>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "crypto/params.h"
#include "engine.h"
#include "gost_asn1.h"
#include "hard/key.h"
#include "key.h"
#include "key_transport.h"
#include "soft/key.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/kdf.h"
#include "vqengine/errors.h"

namespace {

// Wraps and unwraps a 32-byte content key for an EVP_PKEY encrypt/decrypt pair, and the context's
// cipher NID picks the format. The GOST 28147-89 NID selects the RFC 4357 path: a VKO-derived KEK,
// an 8-byte UKM, a 4-byte MAC and GOST_KEY_TRANSPORT DER. Any other NID selects the KExp15 path: a
// KEG-derived key pair, a 32-byte UKM and PSKeyTransport_gost DER. Encrypt takes the UKM from the
// context or RAND_bytes, serialises the recipient's public key, wraps the key and builds the DER.
// Decrypt parses the DER, takes the peer from the ephemeral key or the context's peer key, and
// unwraps. Derived keys are scrubbed before each function returns.
constexpr size_t kCekLen = 32;
constexpr size_t kUkm4357Len = 8;
constexpr size_t kUkm2018Len = 32;
constexpr size_t kMac4357Len = 4;
constexpr size_t kEncrypted4357Len = 32;
constexpr size_t kWrappedMaxLen = 48;
constexpr size_t kKegLen = 64;

// A borrowed UKM view; `data` points into the context or a parsed structure and is never owned.
struct Ukm {
  const unsigned char* data;
  size_t length;
};

const zq_eng_gost_ec_key_vtable* gost_vtable(zq_eng_key* self) {
  return static_cast<const zq_eng_gost_ec_key_vtable*>(self->vtable);
}

zq_eng_gost_pmeth_data* context_data(EVP_PKEY_CTX* ctx) {
  return static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
}

// Whether the key can do its own half of a key agreement: a private scalar in the
// primitives key, or a private key object on a token, which has no scalar here.
bool can_agree(zq_eng_key* self) {
  // A token key is checked only for a private key object; its scalar never enters this process.
  if (self->vtable == zq_eng_hard_gost_ec_key_vtable_get())
    return zq_eng_key_fields<zq_eng_hard_gost_ec_key_inst>(self)->private_key.instance != nullptr;
  // A soft key whose follow call fails cannot agree, even if a scalar is present.
  if (self->vtable == zq_eng_soft_gost_ec_key_vtable_get() && !zq_eng_soft_gost_ec_key_follow(self)) return false;
  const vq_crypt_ec_key* key = zq_eng_key_fields<zq_eng_gost_ec_key_inst>(self)->key;
  size_t length = 0;
  // Asking for the private key with a null buffer only probes its length, so success means a
  // scalar exists without copying it out.
  return key && vq_crypt_ec_get_private_key(key, nullptr, &length) == VQ_CRYPT_OK;
}

int fill_record(zq_eng_gost_derive_record* record, const uint8_t* peer, size_t peer_len,
                const unsigned char* ukm, size_t ukm_len) {
  // Rejects inputs longer than the record's fixed arrays instead of truncating them; the record is
  // left untouched on rejection.
  if (peer_len > sizeof record->peer_key || ukm_len > sizeof record->ukm) return 0;
  memcpy(record->peer_key, peer, peer_len);
  record->peer_key_len = peer_len;
  memcpy(record->ukm, ukm, ukm_len);
  record->ukm_len = ukm_len;
  return 1;
}

// `len` is set to the buffer capacity first because the serialiser reads it as room and writes
// back the used length; a null or non-EC key yields 0.
int public_key_buf(EVP_PKEY* pkey, uint8_t* buf, size_t* len) {
  const auto* ec = pkey ? static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
  *len = kGostPublicKeyMaxLen;
  return ec && zq_eng_public_key_to_buf(ec, buf, len);
}

// The 32-byte KEK of the RFC 4357 transport; scrubbed on failure.
int derive_kek(zq_eng_key* self, const uint8_t* peer, size_t peer_len, const unsigned char* ukm,
               size_t ukm_len, uint8_t* kek) {
  // Value-initialised so that cleansing after a rejected fill still covers a defined record.
  zq_eng_gost_derive_record record{};
  const auto derive_vko = gost_vtable(self)->derive_vko;
  // A key class without a derive_vko slot fails here like a failed derivation.
  const int ok = fill_record(&record, peer, peer_len, ukm, ukm_len) && derive_vko &&
                 derive_vko(self, &record, kek, kEncrypted4357Len);
  // The record holds the peer key and UKM and is wiped on success and failure alike.
  OPENSSL_cleanse(&record, sizeof record);
  if (!ok) {
    zq_eng_scrub(kek, kEncrypted4357Len);
    ZQENGerr(ERR_R_INTERNAL_ERROR);
  }
  return ok;
}

// KEG output: the MAC key, then the encryption key; scrubbed on failure.
int derive_keg(zq_eng_key* self, const uint8_t* peer, size_t peer_len, const unsigned char* ukm,
               size_t ukm_len, uint8_t* keys) {
  // Checked before fill_record so an oversized peer reports an internal error rather than a silent
  // failure.
  if (peer_len > kGostPublicKeyMaxLen) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // KEG is defined only for the 32-byte UKM; an 8-byte RFC 4357 UKM is refused here.
  if (ukm_len != kUkm2018Len) {
    ZQENGerr(ZQENG_R_WRONG_UKM_LEN);
    return 0;
  }
  zq_eng_gost_derive_record record{};
  const auto keg = gost_vtable(self)->derive_keg;
  const int ok =
      fill_record(&record, peer, peer_len, ukm, ukm_len) && keg && keg(self, &record, keys, kKegLen);
  OPENSSL_cleanse(&record, sizeof record);
  // A missing derive_keg slot adds its own error code on top of the failed result.
  if (!ok) zq_eng_scrub(keys, kKegLen);
  if (!keg) ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
  return ok;
}

// IV length in bytes taken from the UKM tail: Magma takes 4 and every other cipher takes 8.
size_t iv_len_of(int cipher_id) {
  return cipher_id == VQ_CRYPT_CIPHER_MAGMA ? 4 : 8;
}

// The KExp15 cipher of a context's cipher NID: Magma for Magma-CTR, otherwise Kuznyechik.
int kexp15_cipher_id(int cipher_nid) {
  return cipher_nid == NID_magma_ctr ? VQ_CRYPT_CIPHER_MAGMA : VQ_CRYPT_CIPHER_KUZNECHIK;
}

// Parsed transport structures hand out pointers into themselves.
GOST_KEY_TRANSPORT* parse_gkt(const unsigned char* in, size_t inlen, int* cipher_paramset_nid,
                              EVP_PKEY** ephemeral, Ukm* ukm, const uint8_t** mac,
                              const uint8_t** encrypted_key) {
  // d2i advances its pointer argument, so a copy is passed to keep `in` unchanged.
  const unsigned char* p = in;
  GOST_KEY_TRANSPORT* gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(inlen));
  if (!gkt) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const ASN1_OCTET_STRING* iv = gkt->key_agreement_info->eph_iv;
  const ASN1_OCTET_STRING* imit = gkt->key_info->imit;
  const ASN1_OCTET_STRING* encrypted = gkt->key_info->encrypted_key;
  int reason = 0;
  // With a context UKM the encoded IV must equal it byte for byte. For example, a context UKM of 8
  // bytes differing in one byte fails with ERROR_PARSING_KEY_TRANSPORT_INFO before any length
  // check.
  if (ukm->data &&
      (static_cast<size_t>(iv->length) != ukm->length || memcmp(iv->data, ukm->data, ukm->length) != 0))
    reason = ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO;
  else if (iv->length != static_cast<int>(kUkm4357Len))
    reason = ZQENG_R_WRONG_UKM_LEN;
  else if (imit->length != static_cast<int>(kMac4357Len))
    reason = ZQENG_R_WRONG_MAC_LEN;
  else if (encrypted->length != static_cast<int>(kEncrypted4357Len))
    reason = ZQENG_R_WRONG_KEY_LEN;
  // Outputs are written only after all checks pass, so a rejected structure leaves `*ukm` as the
  // caller set it.
  if (reason) {
    ZQENGerr(reason);
    GOST_KEY_TRANSPORT_free(gkt);
    return nullptr;
  }
  *ukm = {iv->data, static_cast<size_t>(iv->length)};
  *mac = imit->data;
  *encrypted_key = encrypted->data;
  *cipher_paramset_nid = OBJ_obj2nid(gkt->key_agreement_info->cipher);
  *ephemeral =
      gkt->key_agreement_info->ephem_key ? X509_PUBKEY_get(gkt->key_agreement_info->ephem_key) : nullptr;
  // An ephemeral key that is present but cannot be decoded fails the parse; an absent one leaves
  // `*ephemeral` null. The caller frees both the structure and `*ephemeral`.
  if (gkt->key_agreement_info->ephem_key && !*ephemeral) {
    GOST_KEY_TRANSPORT_free(gkt);
    return nullptr;
  }
  return gkt;
}

// Unlike parse_gkt, a UKM already supplied by the context wins: only its length is checked and the
// encoded UKM is ignored.
PSKeyTransport_gost* parse_pst(const unsigned char* in, size_t inlen, EVP_PKEY** ephemeral, Ukm* ukm,
                               const ASN1_OCTET_STRING** wrapped) {
  const unsigned char* p = in;
  PSKeyTransport_gost* pst = d2i_PSKeyTransport_gost(nullptr, &p, static_cast<long>(inlen));
  if (!pst) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  int reason = 0;
  // `psexp` is returned unchecked; its length is passed on to the unwrap as it is.
  if (ukm->data) {
    if (ukm->length != kUkm2018Len) reason = ZQENG_R_WRONG_UKM_LEN;
  } else if (!pst->ukm) {
    reason = ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO;
  } else if (pst->ukm->length != static_cast<int>(kUkm2018Len)) {
    reason = ZQENG_R_WRONG_UKM_LEN;
  } else {
    *ukm = {pst->ukm->data, kUkm2018Len};
  }
  if (reason) {
    ZQENGerr(reason);
    PSKeyTransport_gost_free(pst);
    return nullptr;
  }
  *wrapped = pst->psexp;
  *ephemeral = pst->ephem_key ? X509_PUBKEY_get(pst->ephem_key) : nullptr;
  if (pst->ephem_key && !*ephemeral) {
    PSKeyTransport_gost_free(pst);
    return nullptr;
  }
  return pst;
}

// DER of the structure into `out` when given and large enough; the length through `outlen`.
template <class T>
int encode(T* structure, int (*i2d)(const T*, unsigned char**), unsigned char* out, size_t* outlen) {
  // Returns -1 on an encoding error, 0 when the buffer is too small and 1 on success; a null `out`
  // is a size query.
  const int len = i2d(structure, nullptr);
  if (len <= 0) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return -1;
  }
  if (out) {
    // For example, a 120-byte encoding with `*outlen` of 100 returns 0 and leaves `*outlen` at
    // 100, so the caller cannot read the needed size from this failure.
    if (*outlen < static_cast<size_t>(len)) {
      ZQENGerr(ZQENG_R_BUFFER_TOO_SMALL);
      return 0;
    }
    unsigned char* p = out;
    if (i2d(structure, &p) != len) {
      ZQENGerr(ERR_R_INTERNAL_ERROR);
      return -1;
    }
  }
  *outlen = static_cast<size_t>(len);
  return 1;
}

// The octet string takes its own copy, so stack buffers passed in can be scrubbed afterwards.
int set_octets(ASN1_OCTET_STRING* s, const unsigned char* data, size_t len) {
  if (ASN1_OCTET_STRING_set(s, data, static_cast<int>(len))) return 1;
  ZQENGerr(ERR_R_MALLOC_FAILURE);
  return 0;
}

// Returns encode's -1/0/1. A null `ephemeral` leaves ephem_key absent, which tells the decrypting
// side to use the context's peer key.
int make_gkt(unsigned char* out, size_t* outlen, int paramset_nid, const unsigned char* ukm,
             const uint8_t* encrypted_key, const uint8_t* mac, EVP_PKEY* ephemeral) {
  GOST_KEY_TRANSPORT* gkt = GOST_KEY_TRANSPORT_new();
  if (!gkt) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return -1;
  }
  int rc = -1;
  GOST_KEY_AGREEMENT_INFO* agreement = gkt->key_agreement_info;
  if (set_octets(gkt->key_info->encrypted_key, encrypted_key, kEncrypted4357Len) &&
      set_octets(gkt->key_info->imit, mac, kMac4357Len) && set_octets(agreement->eph_iv, ukm, kUkm4357Len)) {
    // The default cipher OID from _new is released before being replaced by the parameter-set
    // object.
    ASN1_OBJECT_free(agreement->cipher);
    agreement->cipher = OBJ_nid2obj(paramset_nid);
    // A NID with no OID object fails here rather than encoding a structure without a cipher.
    if (agreement->cipher && (!ephemeral || X509_PUBKEY_set(&agreement->ephem_key, ephemeral)))
      rc = encode(gkt, i2d_GOST_KEY_TRANSPORT, out, outlen);
    else
      ZQENGerr(ERR_R_INTERNAL_ERROR);
  }
  GOST_KEY_TRANSPORT_free(gkt);
  return rc;
}

int make_pst(unsigned char* out, size_t* outlen, const unsigned char* ukm, const uint8_t* wrapped,
             size_t wrapped_len, EVP_PKEY* ephemeral) {
  PSKeyTransport_gost* pst = PSKeyTransport_gost_new();
  if (!pst) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
    return -1;
  }
  int rc = -1;
  // The UKM field is optional in the structure and may be absent after _new, so it is allocated
  // here.
  if (!pst->ukm) pst->ukm = ASN1_OCTET_STRING_new();
  if (pst->ukm && set_octets(pst->psexp, wrapped, wrapped_len) && set_octets(pst->ukm, ukm, kUkm2018Len)) {
    // The ephemeral key is always written in this format, whether or not the sender's own pair was
    // used.
    if (X509_PUBKEY_set(&pst->ephem_key, ephemeral))
      rc = encode(pst, i2d_PSKeyTransport_gost, out, outlen);
    else
      ZQENGerr(ERR_R_INTERNAL_ERROR);
  } else if (!pst->ukm) {
    ZQENGerr(ERR_R_MALLOC_FAILURE);
  }
  PSKeyTransport_gost_free(pst);
  return rc;
}

}  // namespace

// Returns 1 or 0, and only `encrypted_out` is required.
int zq_eng_encrypt_key_4357(zq_eng_key* self, int paramset_nid, const uint8_t* peer, size_t peer_len,
                            const unsigned char* ukm, size_t ukm_len, const unsigned char* cek, size_t ceklen,
                            uint8_t* mac_out, size_t mac_len, uint8_t* encrypted_out, size_t encrypted_len) {
  if (!encrypted_out) {
    ZQENGerr(ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  if (!crypt) return 0;
  uint8_t kek[kEncrypted4357Len];
  if (!derive_kek(self, peer, peer_len, ukm, ukm_len, kek)) return 0;
  vq_crypt_wrapped_key record{};
  const int rc = vq_crypt_wrap_4357(crypt, zq_eng_get_cipher_alg_from_gost89_paramset_nid(paramset_nid), kek,
                                    sizeof kek, cek, ceklen, ukm, ukm_len, &record);
  zq_eng_scrub(kek, sizeof kek);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  // Copies at most what both sides hold, so a shorter output buffer receives a truncated prefix.
  memcpy(encrypted_out, record.encrypted_key,
         encrypted_len < sizeof record.encrypted_key ? encrypted_len : sizeof record.encrypted_key);
  // The MAC is optional; a null `mac_out` drops it.
  if (mac_out) memcpy(mac_out, record.mac, mac_len < sizeof record.mac ? mac_len : sizeof record.mac);
  OPENSSL_cleanse(&record, sizeof record);
  return 1;
}

int zq_eng_decrypt_key_4357(zq_eng_key* self, int paramset_nid, const uint8_t* peer, size_t peer_len,
                            const unsigned char* ukm, size_t ukm_len, const uint8_t* mac, size_t mac_len,
                            const uint8_t* encrypted_key, size_t encrypted_len, uint8_t* out,
                            size_t out_len) {
  // The CEK length is fixed, so any other `out_len`, larger or smaller, is refused with
  // BUFFER_TOO_SMALL.
  if (out_len != kCekLen) {
    ZQENGerr(ZQENG_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // The size checks come before key derivation, so malformed input never costs a VKO computation.
  if (ukm_len > sizeof(vq_crypt_wrapped_key::ukm) || mac_len != kMac4357Len ||
      encrypted_len != kEncrypted4357Len) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  if (!crypt) return 0;
  uint8_t kek[kEncrypted4357Len];
  if (!derive_kek(self, peer, peer_len, ukm, ukm_len, kek)) return 0;
  vq_crypt_wrapped_key record{};
  memcpy(record.ukm, ukm, ukm_len);
  record.ukm_len = ukm_len;
  memcpy(record.encrypted_key, encrypted_key, encrypted_len);
  memcpy(record.mac, mac, mac_len);
  const int rc = vq_crypt_unwrap_4357(crypt, zq_eng_get_cipher_alg_from_gost89_paramset_nid(paramset_nid),
                                      kek, sizeof kek, &record, out, out_len);
  zq_eng_scrub(kek, sizeof kek);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return 1;
}

// Returns 1 or 0 and writes the wrapped length through `outlen`.
int wrap2018(zq_eng_key* self, int cipher_id, const uint8_t* peer, size_t peer_len, const unsigned char* ukm,
             size_t ukm_len, const unsigned char* cek, size_t ceklen, uint8_t* out, size_t* outlen) {
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  if (!crypt) return 0;
  uint8_t keys[kKegLen] = {};
  // A size query with a null `out` skips the KEG call, so no agreement with the peer takes place.
  if (out && !derive_keg(self, peer, peer_len, ukm, ukm_len, keys)) return 0;
  const size_t iv_len = iv_len_of(cipher_id);
  // The IV is read from byte 24 of the UKM, so it is bytes 24..27 for Magma and 24..31 otherwise.
  // The UKM must therefore hold 32 bytes even on the size-query path, where derive_keg's length
  // check is skipped.
  const int rc = vq_crypt_kexp_15(crypt, static_cast<unsigned>(cipher_id), keys, 32, keys + 32, 32, cek,
                                  ceklen, ukm + 24, iv_len, out, outlen);
  zq_eng_scrub(keys, sizeof keys);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return 1;
}

int unwrap2018(zq_eng_key* self, int cipher_id, const uint8_t* peer, size_t peer_len,
               const unsigned char* ukm, size_t ukm_len, const uint8_t* wrapped, size_t wrapped_len,
               uint8_t* out, size_t out_len) {
  vq_crypt_ctx* crypt = zq_eng_get0_crypt();
  if (!crypt) return 0;
  uint8_t keys[kKegLen] = {};
  if (!derive_keg(self, peer, peer_len, ukm, ukm_len, keys)) return 0;
  const int rc = vq_crypt_kimp_15(crypt, static_cast<unsigned>(cipher_id), keys, 32, keys + 32, 32, wrapped,
                                  wrapped_len, ukm + 24, iv_len_of(cipher_id), out, out_len);
  zq_eng_scrub(keys, sizeof keys);
  if (rc != VQ_CRYPT_OK) {
    ZQENGerr(zq_eng_convert_crypt_err(rc));
    return 0;
  }
  return 1;
}

int zq_eng_gost_ec_key_encrypt(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                               const unsigned char* cek, size_t ceklen, EVP_PKEY* sender) {
  if (!outlen || !ctx || !cek) {
    ZQENGerr(ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  zq_eng_gost_pmeth_data* data = context_data(ctx);
  if (!data) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  // Only the GOST 28147-89 cipher NID selects RFC 4357, and every other NID goes to KExp15.
  const bool rfc4357 = data->cipher_nid == NID_id_Gost28147_89;
  const size_t ukm_len = rfc4357 ? kUkm4357Len : kUkm2018Len;
  // For KExp15 this is the output buffer's capacity; wrap2018 overwrites it with the actual
  // wrapped length.
  size_t wrapped_len = rfc4357 ? kEncrypted4357Len : kWrappedMaxLen;
  const int cipher_id = kexp15_cipher_id(data->cipher_nid);
  EVP_PKEY* recipient = EVP_PKEY_CTX_get0_pkey(ctx);
  // With a peer key set the sender agrees with its own key pair, not an ephemeral one.
  const bool own_pair = EVP_PKEY_CTX_get0_peerkey(ctx) != nullptr;
  // Errors after the argument checks return -1 rather than 0.
  if (own_pair && !can_agree(self)) {
    ZQENGerr(ZQENG_R_FUNCTION_NOT_PERMITTED);
    return -1;
  }
  if (!recipient) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    return -1;
  }
  // Recipients of the 2001 key type get the CryptoPro A S-box parameter set, and any other key
  // type gets the Z set.
  const int paramset_nid = EVP_PKEY_base_id(recipient) == NID_id_GostR3410_2001
                               ? NID_id_Gost28147_89_CryptoPro_A_ParamSet
                               : NID_id_tc26_gost_28147_param_Z;

  unsigned char ukm[kUkm2018Len] = {};
  uint8_t wrapped[kWrappedMaxLen] = {};
  uint8_t mac[kMac4357Len] = {};
  int rc = -1;
  // The size query encodes zero-filled UKM, MAC and wrapped buffers, which have the same length as
  // real ones. It neither touches RAND nor derives keys.
  if (!out) {
    // Size query: the recipient's key stands in for the sender's, of the same size.
    rc = rfc4357 ? make_gkt(nullptr, outlen, paramset_nid, ukm, wrapped, mac, own_pair ? nullptr : recipient)
                 : make_pst(nullptr, outlen, ukm, wrapped, wrapped_len, recipient);
    // Returns encode's result unchanged, so a failed size query reports -1.
    return rc == 1 ? 1 : rc;
  }

  uint8_t peer[kGostPublicKeyMaxLen];
  size_t peer_len = 0;
  // The recipient's public key is the peer in the agreement done by `self`.
  if (!public_key_buf(recipient, peer, &peer_len)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    goto done;
  }
  // A context UKM must match the format's length, so an 8-byte UKM with a KExp15 cipher fails.
  // Without a context UKM a fresh random one is drawn.
  if (data->ukm) {
    if (data->ukm_length != ukm_len) {
      ZQENGerr(ZQENG_R_WRONG_UKM_LEN);
      goto done;
    }
    memcpy(ukm, data->ukm, ukm_len);
  } else if (RAND_bytes(ukm, static_cast<int>(ukm_len)) != 1) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    goto done;
  }
  // Both wrap paths push their own error first; this adds an outer internal error.
  if (rfc4357
          ? !zq_eng_encrypt_key_4357(self, paramset_nid, peer, peer_len, ukm, ukm_len, cek, ceklen, mac,
                                     sizeof mac, wrapped, kEncrypted4357Len)
          : !wrap2018(self, cipher_id, peer, peer_len, ukm, ukm_len, cek, ceklen, wrapped, &wrapped_len)) {
    ZQENGerr(ERR_R_INTERNAL_ERROR);
    goto done;
  }
  // The RFC 4357 structure carries no ephemeral key when the sender's own pair was used; the
  // KExp15 structure always carries `sender`.
  rc = rfc4357 ? make_gkt(out, outlen, paramset_nid, ukm, wrapped, mac, own_pair ? nullptr : sender)
               : make_pst(out, outlen, ukm, wrapped, wrapped_len, sender);
done:
  // Only the wrapped key buffer is scrubbed here; the derived keys were already wiped inside the
  // wrap calls.
  zq_eng_scrub(wrapped, sizeof wrapped);
  return rc;
}

int zq_eng_gost_ec_key_decrypt(zq_eng_key* self, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                               const unsigned char* in, size_t inlen) {
  if (!outlen || !ctx || !in) {
    ZQENGerr(ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // A size query answers 32 without parsing `in`.
  if (!out) {
    *outlen = kCekLen;
    return 1;
  }
  // `*outlen` is set to 32 before parsing, so it reads 32 even when decryption later fails.
  if (*outlen < kCekLen) {
    ZQENGerr(ZQENG_R_BUFFER_TOO_SMALL);
    return 0;
  }
  *outlen = kCekLen;
  zq_eng_gost_pmeth_data* data = context_data(ctx);
  if (!data) {
    ZQENGerr(ZQENG_R_WRONG_CONTEXT);
    return 0;
  }
  const bool rfc4357 = data->cipher_nid == NID_id_Gost28147_89;
  // A context UKM is passed to the parser, which then checks the encoded UKM against it (RFC 4357)
  // or uses it in place of the encoded one (KExp15).
  Ukm ukm = {data->ukm, data->ukm ? data->ukm_length : 0};
  EVP_PKEY* sender = nullptr;
  GOST_KEY_TRANSPORT* gkt = nullptr;
  PSKeyTransport_gost* pst = nullptr;
  int paramset_nid = 0;
  const uint8_t* mac = nullptr;
  const uint8_t* encrypted = nullptr;
  const ASN1_OCTET_STRING* wrapped = nullptr;
  if (rfc4357)
    gkt = parse_gkt(in, inlen, &paramset_nid, &sender, &ukm, &mac, &encrypted);
  else
    pst = parse_pst(in, inlen, &sender, &ukm, &wrapped);
  int ok = 0;
  // A parse failure leaves both pointers null and adds a general parse error to the specific one.
  if (!gkt && !pst) {
    ZQENGerr(ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
    return 0;
  }
  uint8_t peer[kGostPublicKeyMaxLen];
  size_t peer_len = 0;
  if (!sender) {
    // No ephemeral key: the sender agreed with its own key pair, given here as the peer key.
    EVP_PKEY* peer_key = EVP_PKEY_CTX_get0_peerkey(ctx);
    if (!peer_key) {
      ZQENGerr(ZQENG_R_NO_PEER_KEY);
      goto done;
    }
    // The ctrl call must succeed before the peer key is adopted. The extra reference balances the
    // EVP_PKEY_free at `done`, which runs for both ephemeral and peer keys.
    if (EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr) <= 0 || !EVP_PKEY_up_ref(peer_key))
      goto done;
    sender = peer_key;
  }
  // Whichever key was chosen, it is serialised as the peer for the agreement by `self`.
  if (!public_key_buf(sender, peer, &peer_len)) goto done;
  if (rfc4357) {
    // An OID unknown to OpenSSL parses to NID_undef and is refused before any key derivation.
    if (paramset_nid == NID_undef) {
      ZQENGerr(ZQENG_R_INVALID_CIPHER_PARAM_OID);
      goto done;
    }
    ok = zq_eng_decrypt_key_4357(self, paramset_nid, peer, peer_len, ukm.data, ukm.length, mac, kMac4357Len,
                                 encrypted, kEncrypted4357Len, out, kCekLen);
  } else {
    // The KExp15 cipher comes from the context's NID, not from the structure, which carries no
    // cipher field.
    ok = unwrap2018(self, kexp15_cipher_id(data->cipher_nid), peer, peer_len, ukm.data, ukm.length,
                    wrapped->data, static_cast<size_t>(wrapped->length), out, kCekLen);
  }
done:
  // All three frees run on every path; on an early exit some of these pointers are still null.
  EVP_PKEY_free(sender);
  GOST_KEY_TRANSPORT_free(gkt);
  PSKeyTransport_gost_free(pst);
  return ok;
}
