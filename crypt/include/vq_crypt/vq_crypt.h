/* Every public header of the GOST primitives library. */
#ifndef VQ_CRYPT_VQ_CRYPT_H
#define VQ_CRYPT_VQ_CRYPT_H

#include "vq_crypt/ctx.h"
#include "vq_crypt/cipher.h"
#include "vq_crypt/block.h"
#include "vq_crypt/modes.h"
#include "vq_crypt/mac.h"
#include "vq_crypt/kdf.h"
#include "vq_crypt/sbox.h"
#include "vq_crypt/mp.h"
#include "vq_crypt/ec.h"
#include "vq_crypt/gost3410.h"
#include "vq_crypt/hash.h"

#endif /* VQ_CRYPT_VQ_CRYPT_H */
