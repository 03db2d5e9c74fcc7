// Key-pair methods of the GOST R 34.10 key types, key methods of the GOST MAC key types,
// and the engine's copies of OpenSSL's RSA and EC methods.

#include "pmeth.h"

#include <strings.h>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "ameth_keys.h"
#include "crypto/params.h"
#include "engine.h"
#include "gost_params.h"
#include "key.h"
#include "soft/key.h"
#include "vqengine/errors.h"

// OpenSSL's own sign and decrypt functions, captured by register_pmeth when it copies the RSA and
// EC methods. They stay null until that registration, and each later registration overwrites them.
zq_eng_pkey_sign_fn orig_pkey_rsa_sign = nullptr;
zq_eng_pkey_decrypt_fn orig_pkey_rsa_decrypt = nullptr;
zq_eng_pkey_sign_fn orig_pkey_ec_sign = nullptr;

namespace {

// A private control number just above EVP_PKEY_ALG_CTRL that sets a parameter set. pkey_gost_ctrl
// takes the NID from p1, while pkey_gost89_mac_ctrl reads it from the int that p2 points to.
constexpr int kCtrlParamset = EVP_PKEY_ALG_CTRL + 1;
// Passed to the MAC digest's own ctrl to hand it the key.
constexpr int kMacDigestCtrlKey = 0x1000;
// Every MAC key path (control, strings and keygen) requires exactly 32 bytes.
constexpr size_t kMacKeyLen = 32;

// Returns null before init and after cleanup, and every caller checks for that.
zq_eng_gost_pmeth_data* gost_data(EVP_PKEY_CTX* ctx) {
  return static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
}

zq_eng_gost_mac_pmeth_data* mac_data(EVP_PKEY_CTX* ctx) {
  return static_cast<zq_eng_gost_mac_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
}

// GOST context life cycle

int pkey_gost_init(EVP_PKEY_CTX* ctx) {
  // Zeroed, so the UKM, digest, peer flag and parameter set all start empty until a key or a
  // control fills them.
  auto* data = static_cast<zq_eng_gost_pmeth_data*>(OPENSSL_zalloc(sizeof(zq_eng_gost_pmeth_data)));
  if (!data) {
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  // With a key already attached, the curve name of its EC group becomes the parameter set. A
  // non-GOST key type, or one without a group, makes init fail.
  if (pkey && EVP_PKEY_get0(pkey)) {
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    if (!is_gost_key_nid(EVP_PKEY_get_base_id(pkey)) || !group) {
      OPENSSL_free(data);
      return 0;
    }
    data->paramset_nid = EC_GROUP_get_curve_name(group);
  }
  // The default transport cipher until EVP_PKEY_CTRL_CIPHER changes it.
  data->cipher_nid = NID_id_Gost28147_89;
  EVP_PKEY_CTX_set_data(ctx, data);
  return 1;
}

void pkey_gost_cleanup(EVP_PKEY_CTX* ctx) {
  zq_eng_gost_pmeth_data* data = gost_data(ctx);
  if (!data) return;
  // The UKM is wiped before it is freed. Clearing the data pointer afterwards makes a second
  // cleanup return early.
  OPENSSL_clear_free(data->ukm, data->ukm_length);
  OPENSSL_free(data);
  EVP_PKEY_CTX_set_data(ctx, nullptr);
}

int pkey_gost_copy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
  // OpenSSL hands a fresh destination context; its data pointer is ours to set.
  EVP_PKEY_CTX_set_data(dst, nullptr);
  auto* from = static_cast<zq_eng_gost_pmeth_data*>(EVP_PKEY_CTX_get_data(const_cast<EVP_PKEY_CTX*>(src)));
  // dst gets fresh data from pkey_gost_init, then four fields are copied over. The UKM is not
  // among them, so the copy starts without one.
  if (!from || !pkey_gost_init(dst)) return 0;
  zq_eng_gost_pmeth_data* to = gost_data(dst);
  to->paramset_nid = from->paramset_nid;
  to->md = from->md;
  to->peer_key_set = from->peer_key_set;
  to->cipher_nid = from->cipher_nid;
  return 1;
}

int set_ukm(zq_eng_gost_pmeth_data* data, const void* ukm, int length) {
  // A null pointer or a negative length is refused without raising a reason; only a length above
  // kGostUkmMaxLen raises one.
  if (!ukm || length < 0) return 0;
  if (static_cast<size_t>(length) > kGostUkmMaxLen) {
    ZQENGerr(ZQENG_R_WRONG_UKM_LEN);
    return 0;
  }
  unsigned char* copy = nullptr;
  // A length of 0 stores no buffer, which clears the UKM.
  if (length > 0) {
    copy = static_cast<unsigned char*>(OPENSSL_memdup(ukm, static_cast<size_t>(length)));
    if (!copy) {
      GOSTerr(ERR_R_MALLOC_FAILURE);
      return 0;
    }
  }
  // The old UKM is wiped only once the new copy exists, so a failed allocation keeps the previous
  // value.
  OPENSSL_clear_free(data->ukm, data->ukm_length);
  data->ukm = copy;
  data->ukm_length = static_cast<size_t>(length);
  return 1;
}

// The transport selector: the RFC 4357 transport, or KExp15 with Magma or Kuznyechik.
int transport_cipher_of(int nid) {
  // Collapses every accepted cipher NID into one of three transport NIDs; for example,
  // NID_magma_kexp15 becomes NID_magma_ctr. Anything else gives NID_undef, which the CIPHER
  // control rejects.
  switch (nid) {
    case NID_id_Gost28147_89:
      return NID_id_Gost28147_89;
    case NID_magma_ctr_acpkm:
    case NID_magma_ctr_acpkm_omac:
    case NID_magma_kexp15:
    case NID_magma_ctr:
    case NID_magma_mac:
      return NID_magma_ctr;
    case NID_kuznyechik_ctr:
    case NID_kuznyechik_mac:
    case NID_kuznyechik_ctr_acpkm:
    case NID_kuznyechik_ctr_acpkm_omac:
    case NID_kuznyechik_kexp15:
      return NID_kuznyechik_ctr;
    default:
      return NID_undef;
  }
}

int pkey_gost_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
  zq_eng_gost_pmeth_data* data = gost_data(ctx);
  if (!data) return 0;
  // Returns 1 on success and 0 on failure. Unknown control types raise a reason and return -2.
  switch (type) {
    case EVP_PKEY_CTRL_MD: {
      if (!p2) return 0;
      EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
      const int key_nid = pkey ? EVP_PKEY_get_base_id(pkey) : NID_undef;
      const int md_nid = EVP_MD_get_type(static_cast<const EVP_MD*>(p2));
      // Accepted pairs: the 512-bit digest with a 2012-512 key, the 256-bit digest with a 2012-256
      // key, and the R 34.11-94 digest with a 2001 or 94 key. Without a key, key_nid is NID_undef
      // and every digest is refused.
      const bool fits = (md_nid == NID_id_GostR3411_2012_512 && key_nid == NID_id_GostR3410_2012_512) ||
                        (md_nid == NID_id_GostR3411_2012_256 && key_nid == NID_id_GostR3410_2012_256) ||
                        (md_nid == NID_id_GostR3411_94 &&
                         (key_nid == NID_id_GostR3410_2001 || key_nid == NID_id_GostR3410_94));
      if (!fits) {
        GOSTerr(GOST_R_INVALID_DIGEST_TYPE);
        return 0;
      }
      data->md = static_cast<const EVP_MD*>(p2);
      return 1;
    }
    case EVP_PKEY_CTRL_PEER_KEY:
      // Values 0 and 1 are accepted with no check. Value 2 reports whether value 3 has marked a
      // peer key, and pkey_gost_copy carries that mark over.
      switch (p1) {
        case 0:
        case 1:
          return 1;
        case 2:
          return data->peer_key_set;
        case 3:
          data->peer_key_set = 1;
          return 1;
        default:
          GOSTerr(GOST_R_CTRL_CALL_FAILED);
          return -2;
      }
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
      return 1;
    case EVP_PKEY_CTRL_SET_IV:
      // p1 carries the length and p2 the bytes; set_ukm keeps its own copy.
      return set_ukm(data, p2, p1);
    case EVP_PKEY_CTRL_CIPHER: {
      // The cipher NID travels in p1, and any non-null p2 is refused.
      const int cipher = p2 ? NID_undef : transport_cipher_of(p1);
      if (cipher == NID_undef) {
        GOSTerr(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
      }
      data->cipher_nid = cipher;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_MD:
      if (!p2) return 0;
      *static_cast<const EVP_MD**>(p2) = data->md;
      return 1;
    case kCtrlParamset:
      // Any NID known to OBJ_nid2obj is accepted here, with no check against the key type.
      if (!OBJ_nid2obj(p1)) {
        GOSTerr(GOST_R_UNSUPPORTED_PARAMETER_SET);
        return 0;
      }
      data->paramset_nid = p1;
      return 1;
    default:
      GOSTerr(GOST_R_CTRL_CALL_FAILED);
      return -2;
  }
}

// Control strings

struct ParamsetLetter {
  const char* letter;
  int nid;
};

// Short letter names for each key type; each lookup stops at the null entry.
const ParamsetLetter kLetters2001[] = {{"A", 840},  {"B", 841},  {"C", 842},
                                       {"XA", 843}, {"XB", 844}, {nullptr, 0}};
const ParamsetLetter kLetters256[] = {{"A", 1148}, {"B", 1184}, {"C", 1185}, {"D", 1186}, {nullptr, 0}};
const ParamsetLetter kLetters512[] = {{"A", 998}, {"B", 999}, {"C", 1149}, {nullptr, 0}};

// The NID a "paramset" value names for a key type, or NID_undef after raising a reason.
int paramset_from_text(int key_nid, const char* value) {
  // Any key NID other than the two tested uses the 512 table.
  const ParamsetLetter* letters = key_nid == NID_id_GostR3410_2001       ? kLetters2001
                                  : key_nid == NID_id_GostR3410_2012_256 ? kLetters256
                                                                         : kLetters512;
  for (const ParamsetLetter* l = letters; l->letter; ++l)
    if (strcasecmp(value, l->letter) == 0) return l->nid;
  // Text that is not a letter is taken as an object name or OID. It is accepted only when
  // zq_eng_nid_to_params knows it for this key type, and a 2012-256 key also accepts the 2001
  // sets.
  const int nid = OBJ_txt2nid(value);
  const bool known =
      nid != NID_undef &&
      (zq_eng_nid_to_params(key_nid, nid) ||
       (key_nid == NID_id_GostR3410_2012_256 && zq_eng_nid_to_params(NID_id_GostR3410_2001, nid)));
  if (!known) {
    GOSTerr(GOST_R_INVALID_PARAMSET);
    return NID_undef;
  }
  return nid;
}

int ctrl_ukmhex(EVP_PKEY_CTX* ctx, const char* value) {
  long length = 0;
  // Converts hex to bytes; for example, "0102" gives a length of 2.
  unsigned char* ukm = OPENSSL_hexstr2buf(value, &length);
  if (!ukm) return 0;
  const int ok =
      length <= INT32_MAX ? pkey_gost_ctrl(ctx, EVP_PKEY_CTRL_SET_IV, static_cast<int>(length), ukm) : 0;
  // The decoded bytes are wiped whatever the outcome, because set_ukm kept its own copy.
  OPENSSL_clear_free(ukm, static_cast<size_t>(length));
  return ok;
}

int pkey_gost_ec_ctrl_str_common(EVP_PKEY_CTX* ctx, int key_nid, const char* type, const char* value) {
  // A null value fails with 0. An unknown type name returns -2, so the caller can report it as
  // unsupported.
  if (!value) return 0;
  if (strcmp(type, "paramset") == 0) {
    const int nid = paramset_from_text(key_nid, value);
    if (nid == NID_undef) return 0;
    // The text is parsed before the data check, so bad text raises its reason even on a context
    // without data.
    zq_eng_gost_pmeth_data* data = gost_data(ctx);
    if (!data) return 0;
    data->paramset_nid = nid;
    return 1;
  }
  if (strcmp(type, "ukmhex") == 0) return ctrl_ukmhex(ctx, value);
  return -2;
}

int pkey_gost_ec_ctrl_str_2001(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
  return pkey_gost_ec_ctrl_str_common(ctx, NID_id_GostR3410_2001, type, value);
}

int pkey_gost_ec_ctrl_str_2012(EVP_PKEY_CTX* ctx, int key_nid, const char* type, const char* value) {
  // Only the 2012 key types accept "cipher"; every other name goes to the common handler.
  if (strcmp(type, "cipher") != 0) return pkey_gost_ec_ctrl_str_common(ctx, key_nid, type, value);
  if (!value) return 0;
  int nid;
  // The two plain names map directly. Other text goes through OBJ_txt2nid and then
  // transport_cipher_of in the control, so a kexp15 name ends up as the matching ctr NID, and
  // unknown text fails there with a reason.
  if (strcasecmp(value, "magma") == 0)
    nid = NID_magma_ctr;
  else if (strcasecmp(value, "kuznyechik") == 0)
    nid = NID_kuznyechik_ctr;
  else
    nid = OBJ_txt2nid(value);
  return pkey_gost_ctrl(ctx, EVP_PKEY_CTRL_CIPHER, nid, nullptr);
}

int pkey_gost_ec_ctrl_str_2012_256(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
  return pkey_gost_ec_ctrl_str_2012(ctx, NID_id_GostR3410_2012_256, type, value);
}

int pkey_gost_ec_ctrl_str_512(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
  return pkey_gost_ec_ctrl_str_2012(ctx, NID_id_GostR3410_2012_512, type, value);
}

// Parameter and key generation

int pkey_encrypt_init(EVP_PKEY_CTX*) {
  // Encryption needs no preparation before zq_eng_pmeth_encrypt.
  return 1;
}
int pkey_gost_paramgen_init(EVP_PKEY_CTX*) {
  return 1;
}

// The parameter set a generation needs; NID_undef after raising a reason.
int required_paramset(EVP_PKEY_CTX* ctx) {
  // A paramset_nid of 0 means no control, string or key has set one yet.
  zq_eng_gost_pmeth_data* data = gost_data(ctx);
  if (!data || !data->paramset_nid) {
    GOSTerr(GOST_R_NO_PARAMETERS_SET);
    return NID_undef;
  }
  return data->paramset_nid;
}

int pkey_gost2001_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  const int paramset = required_paramset(ctx);
  // Attaches a software 2001 key on the chosen set; it has no key material until keygen generates
  // it.
  return paramset != NID_undef && assign_soft_key(pkey, NID_id_GostR3410_2001, paramset);
}

int pkey_gost2012_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  const int paramset = required_paramset(ctx);
  int key_nid;
  // The NIDs of kLetters2001 and kLetters256 select a 2012-256 key, and those of kLetters512 a
  // 2012-512 key. Any other set, including one accepted through OBJ_txt2nid, makes paramgen return
  // 0 without raising a reason of its own.
  switch (paramset) {
    case 840:
    case 841:
    case 842:
    case 843:
    case 844:
    case 1148:
    case 1184:
    case 1185:
    case 1186:
      key_nid = NID_id_GostR3410_2012_256;
      break;
    case 998:
    case 999:
    case 1149:
      key_nid = NID_id_GostR3410_2012_512;
      break;
    default:
      return 0;
  }
  return assign_soft_key(pkey, key_nid, paramset);
}

int pkey_gost2001cp_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  // Keygen runs paramgen first, then generates key material into the EC_KEY that paramgen
  // attached.
  return pkey_gost2001_paramgen(ctx, pkey) && gost_ec_keygen(static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)));
}

int pkey_gost2012cp_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  return pkey_gost2012_paramgen(ctx, pkey) && gost_ec_keygen(static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)));
}

// MAC context life cycle

int pkey_gost_mac_init(EVP_PKEY_CTX* ctx) {
  // Zeroed, so key_set starts at 0.
  auto* data = static_cast<zq_eng_gost_mac_pmeth_data*>(OPENSSL_zalloc(sizeof(zq_eng_gost_mac_pmeth_data)));
  if (!data) {
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  const auto* key = pkey ? static_cast<const zq_eng_gost_mac_key*>(EVP_PKEY_get0(pkey)) : nullptr;
  // Only the parameter set comes from an attached MAC key. Keygen still requires a key set on the
  // context.
  if (key) data->paramset_nid = key->paramset_nid;
  EVP_PKEY_CTX_set_data(ctx, data);
  return 1;
}

int pkey_gost_mac_signctx_init(EVP_PKEY_CTX* ctx, EVP_MD_CTX*) {
  // Reuses data left by init and creates it only when it is missing.
  return mac_data(ctx) ? 1 : pkey_gost_mac_init(ctx);
}

void pkey_gost_mac_cleanup(EVP_PKEY_CTX* ctx) {
  // The data holds the raw key, so it is wiped before it is freed.
  OPENSSL_clear_free(mac_data(ctx), sizeof(zq_eng_gost_mac_pmeth_data));
  EVP_PKEY_CTX_set_data(ctx, nullptr);
}

int pkey_gost_mac_copy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
  EVP_PKEY_CTX_set_data(dst, nullptr);
  auto* from =
      static_cast<zq_eng_gost_mac_pmeth_data*>(EVP_PKEY_CTX_get_data(const_cast<EVP_PKEY_CTX*>(src)));
  if (!from || !pkey_gost_mac_init(dst)) return 0;
  // Copies the whole struct, including the key and key_set; the md pointer is shared, not
  // duplicated.
  memcpy(mac_data(dst), from, sizeof(zq_eng_gost_mac_pmeth_data));
  return 1;
}

bool is_mac_digest(int nid) {
  return nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12 || nid == NID_kuznyechik_mac ||
         nid == NID_magma_mac;
}

int pkey_mac_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
  zq_eng_gost_mac_pmeth_data* data = mac_data(ctx);
  if (!data) return 0;
  switch (type) {
    case EVP_PKEY_CTRL_MD:
      if (!p2 || !is_mac_digest(EVP_MD_get_type(static_cast<const EVP_MD*>(p2)))) {
        GOSTerr(GOST_R_INVALID_DIGEST_TYPE);
        return 0;
      }
      data->md = static_cast<const EVP_MD*>(p2);
      return 1;
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
      return 1;
    case EVP_PKEY_CTRL_SET_MAC_KEY:
      // Exactly 32 key bytes at a non-null address; any other length is refused.
      if (p1 != static_cast<int>(kMacKeyLen) || !p2) {
        GOSTerr(GOST_R_INVALID_MAC_KEY_LENGTH);
        return 0;
      }
      memcpy(data->key, p2, kMacKeyLen);
      data->key_set = 1;
      return 1;
    case EVP_PKEY_CTRL_DIGESTINIT: {
      auto* mctx = static_cast<EVP_MD_CTX*>(p2);
      const EVP_MD* md = mctx ? EVP_MD_CTX_get0_md(mctx) : nullptr;
      int (*md_ctrl)(EVP_MD_CTX*, int, int, void*) = md ? EVP_MD_meth_get_ctrl(md) : nullptr;
      if (!md_ctrl) {
        GOSTerr(GOST_R_INVALID_DIGEST_TYPE);
        return 0;
      }
      // A key set on the context goes to the digest as 32 raw bytes. Otherwise the object attached
      // to the EVP_PKEY is passed with length 0. Having neither raises MAC_KEY_NOT_SET.
      if (data->key_set) return md_ctrl(mctx, kMacDigestCtrlKey, static_cast<int>(kMacKeyLen), data->key);
      EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
      void* key = pkey ? EVP_PKEY_get0(pkey) : nullptr;
      if (!key) {
        GOSTerr(GOST_R_MAC_KEY_NOT_SET);
        return 0;
      }
      return md_ctrl(mctx, kMacDigestCtrlKey, 0, key);
    }
    case EVP_PKEY_CTRL_GET_MD:
      if (!p2) return 0;
      *static_cast<const EVP_MD**>(p2) = data->md;
      return 1;
    default:
      return -2;
  }
}

int pkey_gost89_mac_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
  // Only the two types using this handler accept a parameter set; the other control types fall
  // through to the shared handler.
  if (type == kCtrlParamset) {
    zq_eng_gost_mac_pmeth_data* data = mac_data(ctx);
    if (!data || !p2) return 0;
    const int nid = *static_cast<int*>(p2);
    // Only a parameter set with an S-box can key the MAC later.
    if (!zq_eng_is_gost89_paramset_nid(nid)) {
      GOSTerr(GOST_R_INVALID_MAC_PARAMS);
      return 0;
    }
    data->paramset_nid = nid;
    return 1;
  }
  return pkey_mac_ctrl(ctx, type, p1, p2);
}

int pkey_gost3412_mac_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
  return pkey_mac_ctrl(ctx, type, p1, p2);
}

int pkey_mac_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
  if (!value) return 0;
  if (strcmp(type, "key") == 0) {
    // "key" takes the value's characters themselves as the key, so the text must be exactly 32
    // characters long.
    if (strlen(value) != kMacKeyLen) {
      GOSTerr(GOST_R_INVALID_MAC_KEY_LENGTH);
      return 0;
    }
    return pkey_mac_ctrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, static_cast<int>(kMacKeyLen),
                         const_cast<char*>(value));
  }
  // "hexkey" must decode to exactly 32 bytes, meaning 64 hex digits. The decoded buffer is wiped
  // whether or not the key is accepted.
  if (strcmp(type, "hexkey") == 0) {
    long length = 0;
    unsigned char* key = OPENSSL_hexstr2buf(value, &length);
    if (!key) return 0;
    int ok = 0;
    if (length != static_cast<long>(kMacKeyLen))
      GOSTerr(GOST_R_INVALID_MAC_KEY_LENGTH);
    else
      ok = pkey_mac_ctrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, static_cast<int>(kMacKeyLen), key);
    OPENSSL_clear_free(key, static_cast<size_t>(length));
    return ok;
  }
  return -2;
}

int pkey_gost89_mac_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
  if (strcmp(type, "paramset") == 0) {
    if (!value) return 0;
    // The name is resolved here, and pkey_gost89_mac_ctrl then checks that it has an S-box.
    int nid = OBJ_txt2nid(value);
    if (nid == NID_undef) {
      GOSTerr(GOST_R_INVALID_MAC_PARAMS);
      return 0;
    }
    return pkey_gost89_mac_ctrl(ctx, kCtrlParamset, 0, &nid);
  }
  return pkey_mac_ctrl_str(ctx, type, value);
}

int pkey_gost3412_mac_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
  return pkey_mac_ctrl_str(ctx, type, value);
}

int pkey_mac_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, int mac_nid) {
  zq_eng_gost_mac_pmeth_data* data = mac_data(ctx);
  // Requires a key set on the context; an attached key object does not count.
  if (!data || !data->key_set) {
    GOSTerr(GOST_R_MAC_KEY_NOT_SET);
    return 0;
  }
  auto* key = static_cast<zq_eng_gost_mac_key*>(OPENSSL_malloc(sizeof(zq_eng_gost_mac_key)));
  if (!key) {
    GOSTerr(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  key->paramset_nid = data->paramset_nid;
  memcpy(key->key, data->key, kMacKeyLen);
  // After a successful assign, pkey owns the key struct. On failure the struct is wiped and freed
  // here.
  if (!EVP_PKEY_assign(pkey, mac_nid, key)) {
    OPENSSL_clear_free(key, sizeof(zq_eng_gost_mac_key));
    return 0;
  }
  return 1;
}

int pkey_gost_mac_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  return pkey_mac_keygen(ctx, pkey, NID_id_Gost28147_89_MAC);
}
int pkey_gost_mac12_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  return pkey_mac_keygen(ctx, pkey, NID_gost_mac_12);
}
int pkey_magma_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  return pkey_mac_keygen(ctx, pkey, NID_magma_mac);
}
int pkey_kuznechik_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  return pkey_mac_keygen(ctx, pkey, NID_kuznyechik_mac);
}

int pkey_gost_mac_signctx(EVP_PKEY_CTX*, unsigned char* sig, size_t* siglen, EVP_MD_CTX* mctx) {
  const EVP_MD* md = mctx ? EVP_MD_CTX_get0_md(mctx) : nullptr;
  if (!siglen || !md) return 0;
  size_t length;
  // An XOF digest reports its length through EVP_MD_CTRL_XOF_LEN, and any result of that ctrl
  // other than 1 is returned unchanged. Other digests use the method's fixed result size.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    int mac_len = 0;
    const int rc = EVP_MD_CTX_ctrl(mctx, EVP_MD_CTRL_XOF_LEN, 0, &mac_len);
    if (rc != 1) return rc;
    length = static_cast<size_t>(mac_len);
  } else {
    length = static_cast<size_t>(EVP_MD_meth_get_result_size(md));
  }
  // A null sig is a size query that only reports the length.
  if (!sig) {
    *siglen = length;
    return 1;
  }
  // For example, a result size of 8 with *siglen of 4 sets *siglen to 8 and returns 0 without
  // writing anything.
  if (*siglen < length) {
    *siglen = length;
    return 0;
  }
  *siglen = length;
  return EVP_DigestFinal_ex(mctx, sig, nullptr);
}

struct MacFunctions {
  int nid;
  int (*keygen)(EVP_PKEY_CTX*, EVP_PKEY*);
  int (*ctrl)(EVP_PKEY_CTX*, int, int, void*);
  int (*ctrl_str)(EVP_PKEY_CTX*, const char*, const char*);
};

// register_pmeth looks up each MAC type here. The two 28147-based types share the parameter-set
// controls, and the two 34.12 types share the plain ones.
const MacFunctions g_mac_functions[] = {
    {NID_id_Gost28147_89_MAC, pkey_gost_mac_keygen, pkey_gost89_mac_ctrl, pkey_gost89_mac_ctrl_str},
    {NID_gost_mac_12, pkey_gost_mac12_keygen, pkey_gost89_mac_ctrl, pkey_gost89_mac_ctrl_str},
    {NID_magma_mac, pkey_magma_keygen, pkey_gost3412_mac_ctrl, pkey_gost3412_mac_ctrl_str},
    {NID_kuznyechik_mac, pkey_kuznechik_keygen, pkey_gost3412_mac_ctrl, pkey_gost3412_mac_ctrl_str},
};

void build_gost_method(EVP_PKEY_METHOD* m, int nid) {
  // 2001 keys take only paramset and ukmhex. Both 2012 types also take cipher, and any NID other
  // than the two tested gets the 512 string handler.
  EVP_PKEY_meth_set_ctrl(m, pkey_gost_ctrl,
                         nid == NID_id_GostR3410_2001       ? pkey_gost_ec_ctrl_str_2001
                         : nid == NID_id_GostR3410_2012_256 ? pkey_gost_ec_ctrl_str_2012_256
                                                            : pkey_gost_ec_ctrl_str_512);
  if (nid == NID_id_GostR3410_2001) {
    EVP_PKEY_meth_set_keygen(m, nullptr, pkey_gost2001cp_keygen);
    EVP_PKEY_meth_set_paramgen(m, pkey_gost_paramgen_init, pkey_gost2001_paramgen);
  } else {
    EVP_PKEY_meth_set_keygen(m, nullptr, pkey_gost2012cp_keygen);
    EVP_PKEY_meth_set_paramgen(m, pkey_gost_paramgen_init, pkey_gost2012_paramgen);
  }
  // Sign, verify, encrypt, decrypt and derive all go to the engine's shared pmeth functions. Only
  // encrypt has an init, and that init does nothing.
  EVP_PKEY_meth_set_sign(m, nullptr, zq_eng_pmeth_sign);
  EVP_PKEY_meth_set_verify(m, nullptr, zq_eng_pmeth_verify);
  EVP_PKEY_meth_set_encrypt(m, pkey_encrypt_init, zq_eng_pmeth_encrypt);
  EVP_PKEY_meth_set_decrypt(m, nullptr, zq_eng_pmeth_decrypt);
  EVP_PKEY_meth_set_derive(m, nullptr, zq_eng_pmeth_derive);
  EVP_PKEY_meth_set_init(m, pkey_gost_init);
  EVP_PKEY_meth_set_cleanup(m, pkey_gost_cleanup);
  EVP_PKEY_meth_set_copy(m, pkey_gost_copy);
}

void build_mac_method(EVP_PKEY_METHOD* m, const MacFunctions& f) {
  EVP_PKEY_meth_set_ctrl(m, f.ctrl, f.ctrl_str);
  EVP_PKEY_meth_set_keygen(m, nullptr, f.keygen);
  EVP_PKEY_meth_set_signctx(m, pkey_gost_mac_signctx_init, pkey_gost_mac_signctx);
  EVP_PKEY_meth_set_init(m, pkey_gost_mac_init);
  EVP_PKEY_meth_set_cleanup(m, pkey_gost_mac_cleanup);
  EVP_PKEY_meth_set_copy(m, pkey_gost_mac_copy);
}

// A copy of OpenSSL's method for the NID, keeping the flags the copy itself drops.
EVP_PKEY_METHOD* copy_builtin(int nid, int flags) {
  const EVP_PKEY_METHOD* builtin = EVP_PKEY_meth_find(nid);
  if (!builtin) return nullptr;
  int builtin_flags = 0;
  // Only the builtin's flags are read here; the id is not needed.
  EVP_PKEY_meth_get0_info(nullptr, &builtin_flags, builtin);
  EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(
      nid, flags | (builtin_flags & (EVP_PKEY_FLAG_AUTOARGLEN | EVP_PKEY_FLAG_SIGCTX_CUSTOM)));
  // A failed allocation returns null, which register_pmeth reports as 0.
  if (m) EVP_PKEY_meth_copy(m, builtin);
  return m;
}

}  // namespace

int gost_ec_keygen(EC_KEY* ec) {
  zq_eng_key key;
  // Returns 0 for a null EC_KEY and for a key without the software GOST vtable.
  const zq_eng_soft_gost_ec_key_vtable* vtable = ec ? zq_eng_soft_gost_ec_key_table(ec, &key) : nullptr;
  return vtable ? vtable->generate(&key) : 0;
}

int register_pmeth(int nid, EVP_PKEY_METHOD** out, int flags) {
  *out = nullptr;
  // Returns 1 with a new method in *out. It returns 0 for an unlisted NID or a failed allocation,
  // leaving *out null.
  switch (nid) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
      *out = EVP_PKEY_meth_new(nid, flags);
      if (!*out) return 0;
      build_gost_method(*out, nid);
      return 1;
    case NID_id_Gost28147_89_MAC:
    case NID_gost_mac_12:
    case NID_magma_mac:
    case NID_kuznyechik_mac:
      *out = EVP_PKEY_meth_new(nid, flags);
      if (!*out) return 0;
      for (const MacFunctions& f : g_mac_functions)
        if (f.nid == nid) build_mac_method(*out, f);
      return 1;
    case EVP_PKEY_RSA: {
      // CMS signing leans on the automatic length handling the flag gives.
      *out = copy_builtin(nid, flags | EVP_PKEY_FLAG_AUTOARGLEN);
      if (!*out) return 0;
      // The builtin init functions are kept and only the operations are replaced. The originals
      // are saved for the engine's functions to call.
      int (*sign_init)(EVP_PKEY_CTX*) = nullptr;
      int (*decrypt_init)(EVP_PKEY_CTX*) = nullptr;
      EVP_PKEY_meth_get_sign(*out, &sign_init, &orig_pkey_rsa_sign);
      EVP_PKEY_meth_get_decrypt(*out, &decrypt_init, &orig_pkey_rsa_decrypt);
      EVP_PKEY_meth_set_sign(*out, sign_init, zq_eng_pmeth_sign);
      EVP_PKEY_meth_set_decrypt(*out, decrypt_init, zq_eng_pmeth_decrypt);
      return 1;
    }
    case EVP_PKEY_EC: {
      *out = copy_builtin(nid, flags);
      if (!*out) return 0;
      int (*sign_init)(EVP_PKEY_CTX*) = nullptr;
      EVP_PKEY_meth_get_sign(*out, &sign_init, &orig_pkey_ec_sign);
      EVP_PKEY_meth_set_sign(*out, sign_init, zq_eng_pmeth_sign);
      return 1;
    }
    default:
      return 0;
  }
}
