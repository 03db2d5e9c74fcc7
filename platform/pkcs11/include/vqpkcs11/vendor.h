/* The token maker's vendor extensions: types, mechanisms, attributes, object classes,
 * the extended token information and the extension function list. Values are the
 * maker's; add each one here, once, when code first needs it. */
#ifndef VQPKCS11_VENDOR_H
#define VQPKCS11_VENDOR_H

#include "vqpkcs11/cryptoki.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Object classes and hardware-feature types. */
#define CKO_VQ_FINGERPRINT_SET          0x80000001UL
#define CKH_VQ_HW_FEATURES              0x80000001UL

/* Attributes of the hardware-feature object. */
#define CKA_VQ_HW_SM                    0x80003000UL /* secure messaging present, 1 byte */
#define CKA_VQ_HW_SM_TYPE               0x80003001UL /* secure-messaging type, CK_ULONG */
#define CKA_VQ_HW_3003                  0x80003003UL /* CK_ULONG */
#define CKA_VQ_HW_INTERFACES            0x80003004UL /* interface bits, CK_ULONG */
#define CKA_VQ_HW_EXTERNAL_AUTH         0x80003005UL /* 1 byte */
#define CKA_VQ_HW_BIO                   0x80003006UL /* fingerprint reader, CK_ULONG, bit 0 */
#define CKA_VQ_HW_CUSTOM_PIN            0x80003007UL /* 1 byte */
#define CKA_VQ_HW_3008                  0x80003008UL /* 1 byte */
#define CKA_VQ_HW_3009                  0x80003009UL /* 1 byte */
#define CKA_VQ_HW_FKN                   0x8000300BUL /* 1 byte */
#define CKA_VQ_HW_MODEL_NAME            0x80003010UL /* product name text */
#define CKA_VQ_HW_800D                  0x8000800DUL /* 1 byte */

/* Attributes of fingerprint sets; CKA_VQ_CONVOLUTIONS_ID also marks private keys. */
#define CKA_VQ_FINGERPRINT_SET_TYPE     0x80003300UL /* CK_ULONG */
#define CKA_VQ_CONVOLUTIONS_ID          0x80003304UL /* CK_ULONG */
#define CKA_VQ_FINGERPRINT_MAX_ATTEMPTS 0x80003305UL /* CK_ULONG */
#define CKA_VQ_FINGERPRINT_ATTEMPTS     0x80003306UL /* CK_ULONG, attempts left */

/* Journal key-pair marker, 1 byte. */
#define CKA_VQ_JOURNAL_KEY              0x80002002UL

/* Key types. */
#define CKK_VQ_GOSTR3410_512            0xD4321003UL
#define CKK_VQ_KEG_SECRET               0xD4321007UL

/* Mechanisms. */
#define CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define CKM_VQ_GOSTR3410_512            0xD4321006UL
#define CKM_VQ_GOSTR3410_12_DERIVE      0xD4321007UL
#define CKM_VQ_GOSTR3410_256            0xD4321008UL
#define CKM_VQ_GOSTR3411_12_256         0xD4321012UL
#define CKM_VQ_GOSTR3411_12_512         0xD4321013UL
#define CKM_VQ_KUZNYECHIK_CTR_ACPKM     0xD4321032UL
#define CKM_VQ_KUZNYECHIK_CTR_ACPKM_OMAC 0xD4321033UL
#define CKM_VQ_MAGMA_CTR_ACPKM          0xD4321036UL
#define CKM_VQ_MAGMA_CTR_ACPKM_OMAC     0xD4321037UL
#define CKM_VQ_GOSTR3410_12_512_DERIVE  0xD4321038UL
#define CKM_VQ_KEG                      0xD4321039UL

/* Standard parameter record of CKM_GOSTR3410_DERIVE (missing from p11-kit's header). */
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
  ck_ec_kdf_t kdf;
  CK_BYTE_PTR pPublicData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;
typedef CK_GOSTR3410_DERIVE_PARAMS* CK_GOSTR3410_DERIVE_PARAMS_PTR;

/* Parameter record of CKM_VQ_KEG: five words. */
typedef struct CK_VQ_KEG_PARAMS {
  CK_ULONG ulVersion; /* 1 */
  CK_ULONG ulUKMLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pPublicData;
} CK_VQ_KEG_PARAMS;

/* Extended token information: 32 words; the caller sets ulSize to 256 before the call. */
typedef struct CK_TOKEN_INFO_EXTENDED {
  CK_ULONG ulSize;            /* offset 0 */
  CK_ULONG ulTokenType;       /* 8: type code */
  CK_ULONG ulReserved2;       /* 16 */
  CK_ULONG ulLevel;           /* 24: model level */
  CK_ULONG ulReserved4;       /* 32 */
  CK_ULONG flags;             /* 40: CKF_VQ_TOKEN_* */
  CK_ULONG ulMaxSoPinLen;     /* 48 */
  CK_ULONG ulMinSoPinLen;     /* 56 */
  CK_ULONG ulMaxUserPinLen;   /* 64 */
  CK_ULONG ulMinUserPinLen;   /* 72 */
  CK_ULONG ulMaxSoRetry;      /* 80 */
  CK_ULONG ulSoRetryLeft;     /* 88 */
  CK_ULONG ulMaxUserRetry;    /* 96 */
  CK_ULONG ulUserRetryLeft;   /* 104 */
  CK_ULONG ulReserved14;      /* 112 */
  CK_ULONG ulTotalMemory;     /* 120 */
  CK_ULONG ulFreeMemory;      /* 128 */
  CK_ULONG ulReserved17[9];   /* 136 */
  CK_ULONG ulModelCode;       /* 208 */
  CK_ULONG ulReserved27[5];   /* 216 */
} CK_TOKEN_INFO_EXTENDED;

/* Token flags of CK_TOKEN_INFO_EXTENDED. */
#define CKF_VQ_ADMIN_CHANGE_USER_PIN    0x00000001UL
#define CKF_VQ_USER_CHANGE_USER_PIN     0x00000002UL
#define CKF_VQ_ADMIN_PIN_NOT_DEFAULT    0x00000004UL
#define CKF_VQ_USER_PIN_NOT_DEFAULT     0x00000008UL
#define CKF_VQ_SUPPORT_FKN              0x00000010UL
#define CKF_VQ_FLASH_DRIVE              0x00000080UL
#define CKF_VQ_CONFIRMATION             0x00000200UL
#define CKF_VQ_JOURNAL                  0x00000400UL

/* Modes of C_EX_SlotManage and the record of the query mode. */
#define VQ_SLOT_MANAGE_QUERY            130UL
#define VQ_SLOT_MANAGE_APPLY            131UL
typedef struct CK_VQ_SLOT_MANAGE_LIST {
  CK_ULONG_PTR pWords;
  CK_ULONG ulCount;
} CK_VQ_SLOT_MANAGE_LIST;

/* Formatting record of C_EX_InitToken: 14 words, ulSize = 112. */
typedef struct CK_VQ_INIT_TOKEN_PARAMS {
  CK_ULONG ulSize;
  CK_ULONG ulReserved1;
  CK_UTF8CHAR_PTR pSoPin;
  CK_ULONG ulSoPinLen;
  CK_UTF8CHAR_PTR pUserPin;
  CK_ULONG ulUserPinLen;
  CK_ULONG ulPolicy[5]; /* passed as 2, 6, 6, 10, 10 */
  CK_UTF8CHAR_PTR pLabel;
  CK_ULONG ulLabelLen;
  CK_ULONG ulReserved13;
} CK_VQ_INIT_TOKEN_PARAMS;

typedef CK_RV (*CK_VQ_EX_UNSUPPORTED)(void);

/* The maker's extended function list: a version field padded to 8 bytes, then
 * entry n at byte offset 8n. Entries not named here answer CKR_FUNCTION_NOT_SUPPORTED. */
typedef struct CK_FUNCTION_LIST_EXTENDED {
  CK_VERSION version;
  CK_BYTE padding[6];
  CK_VQ_EX_UNSUPPORTED C_EX_Reserved1;                                   /* 1 */
  CK_RV (*C_EX_InitToken)(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG,
                          CK_VQ_INIT_TOKEN_PARAMS*);                     /* 2 */
  CK_RV (*C_EX_GetTokenInfoExtended)(CK_SLOT_ID, CK_TOKEN_INFO_EXTENDED*); /* 3 */
  CK_RV (*C_EX_UnblockUserPIN)(CK_SESSION_HANDLE);                       /* 4 */
  CK_VQ_EX_UNSUPPORTED C_EX_Reserved5[17];                               /* 5-21 */
  CK_RV (*C_EX_GetJournal)(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG_PTR);       /* 22 */
  CK_VQ_EX_UNSUPPORTED C_EX_Reserved23[2];                               /* 23-24 */
  CK_RV (*C_EX_SlotManage)(CK_SLOT_ID, CK_ULONG, CK_VOID_PTR);           /* 25 */
  CK_VQ_EX_UNSUPPORTED C_EX_Reserved26[6];                               /* 26-31 */
  CK_RV (*C_EX_FingerprintLogin)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE,
                                 CK_BYTE_PTR, CK_ULONG);                 /* 32 */
  CK_RV (*C_EX_FingerprintLogout)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);  /* 33 */
} CK_FUNCTION_LIST_EXTENDED;
typedef CK_FUNCTION_LIST_EXTENDED* CK_FUNCTION_LIST_EXTENDED_PTR;
typedef CK_FUNCTION_LIST_EXTENDED_PTR* CK_FUNCTION_LIST_EXTENDED_PTR_PTR;

CK_RV C_EX_GetFunctionListExtended(CK_FUNCTION_LIST_EXTENDED_PTR_PTR ppFunctionList);

#ifdef __cplusplus
}
#endif

#endif
