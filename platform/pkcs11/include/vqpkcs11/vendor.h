/* The token maker's vendor extensions: types, mechanisms, attributes, object classes,
 * the extended token information and the extension function list. Values are the
 * maker's; add each one here, once, when code first needs it. */
#ifndef VQPKCS11_VENDOR_H
#define VQPKCS11_VENDOR_H

#include "vqpkcs11/cryptoki.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
