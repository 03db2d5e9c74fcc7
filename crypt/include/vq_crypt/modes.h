/* Block cipher modes run by the cipher object, the stream driver, the key changes run at
 * section ends (CryptoPro key meshing, ACPKM, ACPKM-Master) and the MGM authentication. */
#ifndef VQ_CRYPT_MODES_H
#define VQ_CRYPT_MODES_H

#include <stddef.h>
#include <stdint.h>

#include "vq_crypt/cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

/* MGM layout of the mode state (byte offsets). The tag is not finished by the library:
 * a caller pads the pending block, absorbs the length block and encrypts the sum. */
#define VQ_CRYPT_MGM_TOTAL_LEN 0    /* uint64: associated data plus text so far */
#define VQ_CRYPT_MGM_AAD_LEN 8      /* uint64 */
#define VQ_CRYPT_MGM_PENDING_LEN 16 /* uint64: bytes in the pending block */
#define VQ_CRYPT_MGM_Y 24
#define VQ_CRYPT_MGM_Z 40
#define VQ_CRYPT_MGM_SUM 56
#define VQ_CRYPT_MGM_PENDING 72

/* Mode operations: never fail; the cipher object has checked state, lengths and overlap. */
void vq_crypt_cipher_mode_ecb_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_ecb_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_cbc_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_cbc_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_cnt89_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_ctr_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_ofb_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_cfb_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_cfb_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_mgm_encrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);
void vq_crypt_cipher_mode_mgm_decrypt(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out);

/* Stream driver. `step` makes a fresh keystream block and processes k <= s bytes from its
 * start; `continue_step` processes k bytes of the current block at the stream position. */
typedef void (*vq_crypt_stream_step_fn)(vq_crypt_cipher* cipher, const uint8_t* in, size_t k, uint8_t* out);
void vq_crypt_do_stream_cipher_mode(vq_crypt_cipher* cipher, const uint8_t* in, size_t len, uint8_t* out,
                                    vq_crypt_stream_step_fn step, vq_crypt_stream_step_fn continue_step);
/* The plain continue step: XOR with the keystream at the stream position. */
void vq_crypt_xor_add_step(vq_crypt_cipher* cipher, const uint8_t* in, size_t k, uint8_t* out);

/* MGM: absorbs data into the sum; with `last` a final partial block is zero-padded and
 * absorbed at once, otherwise it waits in the pending block. */
void vq_crypt_cipher_mode_mgm_update_data(vq_crypt_cipher* cipher, const uint8_t* data, size_t len, int last);

/* Key changes (the object's meshing slot). */
int vq_crypt_gost28147_cp_key_meshing(vq_crypt_cipher* cipher, int flag);
int vq_crypt_acpkm_meshing(vq_crypt_cipher* cipher, int flag);
int vq_crypt_acpkm_master_meshing(vq_crypt_cipher* cipher, int flag);
/* Keys the object from an ACPKM-Master key stream under `key` (sub-cipher in CTR-ACPKM with
 * section `master_section`); with `flag` also draws the OMAC-ACPKM last-block key. */
int vq_crypt_cipher_acpkm_master_init(vq_crypt_cipher* cipher, const uint8_t* key, size_t key_len,
                                      size_t master_section, int flag);

#ifdef __cplusplus
}
#endif

#endif /* VQ_CRYPT_MODES_H */
