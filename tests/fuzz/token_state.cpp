// The software token's state file as the module reads it. The harness seals the input
// with the SHA-256 digest the file ends in, so that mutations reach the parser behind
// the check; what loads must save and load again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/sha.h>

#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vqp11::Bytes file(data, data + size);
  file.resize(size + SHA256_DIGEST_LENGTH);
  SHA256(data, size, file.data() + size);
  vqp11::State state;
  try {
    state = vqp11::deserialize(file);
  } catch (const vqp11::FormatError&) {
    return 0;
  }
  const vqp11::Bytes saved = vqp11::serialize(state);
  try {
    if (vqp11::serialize(vqp11::deserialize(saved)) != saved) std::abort();
  } catch (const vqp11::FormatError&) {
    std::abort();  // a state that loaded was saved in a form that does not
  }
  return 0;
}
