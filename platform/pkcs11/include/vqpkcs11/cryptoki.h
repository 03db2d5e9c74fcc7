/* Standard Cryptoki (PKCS#11 v2.40) declarations.
 *
 * Takes p11-kit's pkcs11.h and corrects the two return values it numbers after
 * a later revision of the standard. Include this header, never p11-kit's directly. */
#ifndef VQPKCS11_CRYPTOKI_H
#define VQPKCS11_CRYPTOKI_H

#include <p11-kit/pkcs11.h>

#undef CKR_PIN_TOO_WEAK
#define CKR_PIN_TOO_WEAK (0x1B8UL)
#undef CKR_PUBLIC_KEY_INVALID
#define CKR_PUBLIC_KEY_INVALID (0x1B9UL)

/* p11-kit's lower-case aliases of structure fields are macros; these two rename a
 * member that Boost.Log declares in its own headers. */
#undef public_data
#undef public_data_len

#endif
