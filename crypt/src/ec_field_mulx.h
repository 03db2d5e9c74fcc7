// 4-word products with BMI2 and ADX: MULX leaves the flags alone, so one row's low and
// high halves go into two independent carry chains (ADCX on CF, ADOX on OF). Taken only
// when mulx_words_enabled(); the C product scanning of ec_field.h is the fallback and
// must give the same words. The instructions are spelled in the assembly, not enabled
// for the compiler, so the code around them stays runnable on any x86-64.
#ifndef VQ_CRYPT_EC_FIELD_MULX_H
#define VQ_CRYPT_EC_FIELD_MULX_H

#include <atomic>

#include "ec_field.h"

namespace vq_ec {

#if defined(__x86_64__)
#define VQ_EC_MULX 1

// Whether the processor has the instructions and the portable path was not forced.
extern std::atomic<bool> g_mulx_words;
inline bool mulx_words_enabled() { return g_mulx_words.load(std::memory_order_relaxed); }
bool mulx_words_supported();

// r (8 words) = a * b. Row i adds a * b[i] into the running sum, whose lowest word is
// then final and stored.
__attribute__((always_inline)) inline void mul4_mulx(u64* r, const u64* a, const u64* b) {
  __asm__ volatile(
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %%r8, %%r9\n\t"
      "mulxq 8(%[a]), %%rax, %%r10\n\t"
      "addq %%rax, %%r9\n\t"
      "mulxq 16(%[a]), %%rax, %%r11\n\t"
      "adcq %%rax, %%r10\n\t"
      "mulxq 24(%[a]), %%rax, %%r12\n\t"
      "adcq %%rax, %%r11\n\t"
      "adcq $0, %%r12\n\t"
      "movq %%r8, 0(%[r])\n\t"
      // sum words 1..4 in r9..r12
      "movq 8(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r8, %%r10\n\t"
      "mulxq 8(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r8, %%r11\n\t"
      "mulxq 16(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r8, %%r12\n\t"
      "mulxq 24(%[a]), %%rax, %%r13\n\t"
      "adcxq %%rax, %%r12\n\t"
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r13\n\t"
      "adcxq %%rax, %%r13\n\t"
      "movq %%r9, 8(%[r])\n\t"
      // sum words 2..5 in r10..r13
      "movq 16(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r8, %%r11\n\t"
      "mulxq 8(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r8, %%r12\n\t"
      "mulxq 16(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r8, %%r13\n\t"
      "mulxq 24(%[a]), %%rax, %%r9\n\t"
      "adcxq %%rax, %%r13\n\t"
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "movq %%r10, 16(%[r])\n\t"
      // sum words 3..6 in r11, r12, r13, r9
      "movq 24(%[b]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r8, %%r12\n\t"
      "mulxq 8(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r8, %%r13\n\t"
      "mulxq 16(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r8, %%r9\n\t"
      "mulxq 24(%[a]), %%rax, %%r10\n\t"
      "adcxq %%rax, %%r9\n\t"
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r10\n\t"
      "adcxq %%rax, %%r10\n\t"
      "movq %%r11, 24(%[r])\n\t"
      "movq %%r12, 32(%[r])\n\t"
      "movq %%r13, 40(%[r])\n\t"
      "movq %%r9, 48(%[r])\n\t"
      "movq %%r10, 56(%[r])\n\t"
      :
      : [r] "r"(r), [a] "r"(a), [b] "r"(b)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
}

// r (8 words) = a * a: the six cross products once, then doubled (CF chain) while the
// four squares are added (OF chain).
__attribute__((always_inline)) inline void sqr4_mulx(u64* r, const u64* a) {
  __asm__ volatile(
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %%r9, %%r10\n\t"
      "mulxq 16(%[a]), %%rax, %%r11\n\t"
      "addq %%rax, %%r10\n\t"
      "mulxq 24(%[a]), %%rax, %%r12\n\t"
      "adcq %%rax, %%r11\n\t"
      "adcq $0, %%r12\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 16(%[a]), %%rax, %%r8\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r8, %%r12\n\t"
      "mulxq 24(%[a]), %%rax, %%r13\n\t"
      "adcxq %%rax, %%r12\n\t"
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r13\n\t"
      "adcxq %%rax, %%r13\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %%rax, %%r14\n\t"
      "addq %%rax, %%r13\n\t"
      "adcq $0, %%r14\n\t"
      // cross products in words 1..6: r9..r14
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%r8\n\t"
      "movq %%rax, 0(%[r])\n\t"
      "xorl %%eax, %%eax\n\t"
      "adcxq %%r9, %%r9\n\t"
      "adoxq %%r8, %%r9\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%r8\n\t"
      "adcxq %%r10, %%r10\n\t"
      "adoxq %%rax, %%r10\n\t"
      "adcxq %%r11, %%r11\n\t"
      "adoxq %%r8, %%r11\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%r8\n\t"
      "adcxq %%r12, %%r12\n\t"
      "adoxq %%rax, %%r12\n\t"
      "adcxq %%r13, %%r13\n\t"
      "adoxq %%r8, %%r13\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%r8\n\t"
      "adcxq %%r14, %%r14\n\t"
      "adoxq %%rax, %%r14\n\t"
      "movl $0, %%eax\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%rax, %%r8\n\t"
      "movq %%r9, 8(%[r])\n\t"
      "movq %%r10, 16(%[r])\n\t"
      "movq %%r11, 24(%[r])\n\t"
      "movq %%r12, 32(%[r])\n\t"
      "movq %%r13, 40(%[r])\n\t"
      "movq %%r14, 48(%[r])\n\t"
      "movq %%r8, 56(%[r])\n\t"
      :
      : [r] "r"(r), [a] "r"(a)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// out = in mod (2^256 - c) for any 8-word in and c < 2^31, the same steps as
// fast_mod_reduction_minus_c<4>: L + c H in one pass (lows on CF, highs on OF), the carry
// word folded twice, then p subtracted by adding c when that carries out (CMOV, no branch).
__attribute__((always_inline)) inline void reduce4_minus_c_mulx(const u64* in, u64* out, u64 c) {
  __asm__ volatile(
      "movq %[c], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 32(%[in]), %%r8, %%r9\n\t"
      "mulxq 40(%[in]), %%r10, %%r11\n\t"
      "adcxq 0(%[in]), %%r8\n\t"
      "adoxq %%r9, %%r10\n\t"
      "adcxq 8(%[in]), %%r10\n\t"
      "mulxq 48(%[in]), %%r9, %%r12\n\t"
      "adoxq %%r11, %%r9\n\t"
      "adcxq 16(%[in]), %%r9\n\t"
      "mulxq 56(%[in]), %%r11, %%r13\n\t"
      "adoxq %%r12, %%r11\n\t"
      "adcxq 24(%[in]), %%r11\n\t"
      "adoxq %%rax, %%r13\n\t"
      "adcxq %%rax, %%r13\n\t"
      // r8, r10, r9, r11 and the carry word r13 (below 2^11 c)
      "imulq %%rdx, %%r13\n\t"
      "addq %%r13, %%r8\n\t"
      "adcq $0, %%r10\n\t"
      "adcq $0, %%r9\n\t"
      "adcq $0, %%r11\n\t"
      "sbbq %%rax, %%rax\n\t"
      "andq %%rdx, %%rax\n\t"
      "addq %%rax, %%r8\n\t"
      "movq %%r8, %%rax\n\t"
      "movq %%r10, %%r12\n\t"
      "movq %%r9, %%r13\n\t"
      "movq %%r11, %%r14\n\t"
      "addq %%rdx, %%rax\n\t"
      "adcq $0, %%r12\n\t"
      "adcq $0, %%r13\n\t"
      "adcq $0, %%r14\n\t"
      "cmovcq %%rax, %%r8\n\t"
      "cmovcq %%r12, %%r10\n\t"
      "cmovcq %%r13, %%r9\n\t"
      "cmovcq %%r14, %%r11\n\t"
      "movq %%r8, 0(%[out])\n\t"
      "movq %%r10, 8(%[out])\n\t"
      "movq %%r9, 16(%[out])\n\t"
      "movq %%r11, 24(%[out])\n\t"
      :
      : [in] "r"(in), [out] "r"(out), [c] "r"(c)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// out = in mod (2^255 + c) for any 8-word in and c < 2^31, the same steps as
// fast_mod_reduction_plus_c<4>: L - c H with H = in >> 255, the part above bit 255
// (never positive) folded back as -t c, then p subtracted when that does not borrow.
__attribute__((always_inline)) inline void reduce4_plus_c_mulx(const u64* in, u64* out, u64 c) {
  __asm__ volatile(
      "movq 24(%[in]), %%r8\n\t"
      "movq 32(%[in]), %%r9\n\t"
      "movq 40(%[in]), %%r10\n\t"
      "movq 48(%[in]), %%r11\n\t"
      "movq 56(%[in]), %%r12\n\t"
      "movq %%r12, %%r13\n\t"
      "shrq $63, %%r13\n\t"
      "shldq $1, %%r11, %%r12\n\t"
      "shldq $1, %%r10, %%r11\n\t"
      "shldq $1, %%r9, %%r10\n\t"
      "shldq $1, %%r8, %%r9\n\t"
      "btrq $63, %%r8\n\t"
      // H in r9..r13; c H into the same registers
      "movq %[c], %%rdx\n\t"
      "imulq %%rdx, %%r13\n\t"
      "mulxq %%r9, %%r9, %%rax\n\t"
      "mulxq %%r10, %%r10, %%r14\n\t"
      "addq %%rax, %%r10\n\t"
      "mulxq %%r11, %%r11, %%rax\n\t"
      "adcq %%r14, %%r11\n\t"
      "mulxq %%r12, %%r12, %%r14\n\t"
      "adcq %%rax, %%r12\n\t"
      "adcq %%r14, %%r13\n\t"
      // L - c H over five words: rax, r9, r10, r8, r14
      "movq 0(%[in]), %%rax\n\t"
      "subq %%r9, %%rax\n\t"
      "movq 8(%[in]), %%r9\n\t"
      "sbbq %%r10, %%r9\n\t"
      "movq 16(%[in]), %%r10\n\t"
      "sbbq %%r11, %%r10\n\t"
      "sbbq %%r12, %%r8\n\t"
      "movq $0, %%r14\n\t"
      "sbbq %%r13, %%r14\n\t"
      "shldq $1, %%r8, %%r14\n\t"
      "negq %%r14\n\t"
      "btrq $63, %%r8\n\t"
      "imulq %%rdx, %%r14\n\t"
      "addq %%r14, %%rax\n\t"
      "adcq $0, %%r9\n\t"
      "adcq $0, %%r10\n\t"
      "adcq $0, %%r8\n\t"
      // r - p; kept unless it borrows
      "movq %%rax, %%r11\n\t"
      "subq %%rdx, %%r11\n\t"
      "movq %%r9, %%r12\n\t"
      "sbbq $0, %%r12\n\t"
      "movq %%r10, %%r13\n\t"
      "sbbq $0, %%r13\n\t"
      "movq %%r8, %%r14\n\t"
      "movabsq $0x8000000000000000, %%rdx\n\t"
      "sbbq %%rdx, %%r14\n\t"
      "cmovncq %%r11, %%rax\n\t"
      "cmovncq %%r12, %%r9\n\t"
      "cmovncq %%r13, %%r10\n\t"
      "cmovncq %%r14, %%r8\n\t"
      "movq %%rax, 0(%[out])\n\t"
      "movq %%r9, 8(%[out])\n\t"
      "movq %%r10, 16(%[out])\n\t"
      "movq %%r8, 24(%[out])\n\t"
      :
      : [in] "r"(in), [out] "r"(out), [c] "r"(c)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// The fixed curves' reductions in this code, beside reduce_256m617 and reduce_255p3225.
__attribute__((always_inline)) inline void reduce_256m617_mulx(const u64* in, u64* out) {
  reduce4_minus_c_mulx(in, out, 617);
}
__attribute__((always_inline)) inline void reduce_255p3225_mulx(const u64* in, u64* out) {
  reduce4_plus_c_mulx(in, out, 3225);
}

#else
inline bool mulx_words_enabled() { return false; }
inline bool mulx_words_supported() { return false; }
#endif

// Reaches the processor-feature choice above; force_portable goes through it.
void mulx_words_force_portable(bool portable);

}  // namespace vq_ec

#endif  // VQ_CRYPT_EC_FIELD_MULX_H
