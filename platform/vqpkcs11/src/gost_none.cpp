// Builds without the GOST primitives offer no GOST mechanism at all.
#include "gost.h"

namespace vqp11::gost {

// Stands in for every GOST operation: available() answers false, the two size queries answer 0,
// and each operation returns CKR_MECHANISM_INVALID without touching its outputs.
bool available() { return false; }
// A result of 0 here means that no GOST curve is known.
size_t curveSize(const Bytes&) { return 0; }
CK_RV generate(const Bytes&, Bytes&, Bytes&) { return CKR_MECHANISM_INVALID; }
CK_RV sign(const Bytes&, const Bytes&, const Bytes&, Bytes&) { return CKR_MECHANISM_INVALID; }
CK_RV verify(const Bytes&, const Bytes&, const Bytes&, const Bytes&) { return CKR_MECHANISM_INVALID; }
CK_RV vko(const Bytes&, const Bytes&, int, const Bytes&, const Bytes&, Bytes&) { return CKR_MECHANISM_INVALID; }
CK_RV keg(const Bytes&, const Bytes&, const Bytes&, const Bytes&, Bytes&) { return CKR_MECHANISM_INVALID; }
CK_RV digest(CK_MECHANISM_TYPE, const Bytes&, Bytes&) { return CKR_MECHANISM_INVALID; }
size_t digestLength(CK_MECHANISM_TYPE) { return 0; }

}  // namespace vqp11::gost
