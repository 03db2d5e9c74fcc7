// GOST R 34.10 keys, signatures, VKO and KEG, and the GOST digests, on the system's
// GOST primitives. Byte forms are the token's: private keys and public points
// little-endian (x then y), signatures the byte-reverse of the primitives' r || s.
#pragma once

#include "model.h"

namespace vqp11::gost {

bool available();

// Coordinate size (32 or 64) of the curve named by DER parameters, 0 when unknown.
size_t curveSize(const Bytes& paramsOid);

// Generates a key pair on the curve of `paramsOid`.
CK_RV generate(const Bytes& paramsOid, Bytes& privateValue, Bytes& publicValue);

// `hash` must have the curve's coordinate size.
CK_RV sign(const Bytes& paramsOid, const Bytes& privateValue, const Bytes& hash, Bytes& signature);
CK_RV verify(const Bytes& paramsOid, const Bytes& publicValue, const Bytes& hash, const Bytes& signature);

// VKO: variant 0 hashes with GOST R 34.11-94, 1 with Streebog-256 (32 bytes each).
CK_RV vko(const Bytes& paramsOid, const Bytes& privateValue, int variant, const Bytes& peer, const Bytes& ukm,
          Bytes& out);
// KEG of a GOST R 34.10-2012 key: 64 bytes.
CK_RV keg(const Bytes& paramsOid, const Bytes& privateValue, const Bytes& peer, const Bytes& ukm, Bytes& out);

// One-shot digest: CKM_GOSTR3411, CKM_VQ_GOSTR3411_12_256 or CKM_VQ_GOSTR3411_12_512.
CK_RV digest(CK_MECHANISM_TYPE mech, const Bytes& data, Bytes& out);
size_t digestLength(CK_MECHANISM_TYPE mech);

}  // namespace vqp11::gost
