// A hook that lets tests and the benchmark run the portable paths on a processor that has
// the instructions of the faster ones.
#ifndef VQ_CRYPT_SRC_DISPATCH_H
#define VQ_CRYPT_SRC_DISPATCH_H

namespace vq_crypt {

// Every primitive that picks its implementation by processor features takes the portable
// one (true) or picks again (false). Contexts choose their carry-less multiplication when
// they are created, so the setting reaches the contexts created after it.
void force_portable(bool portable);

}  // namespace vq_crypt

#endif  // VQ_CRYPT_SRC_DISPATCH_H
