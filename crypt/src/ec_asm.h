// x86-64 kernels for the fields of p = 2^(64n) - c: the product-scanning multiplication
// and the reduction, written out so that every partial product is one mul and three
// carry-chain additions into a rotating three-register accumulator. The flow and the
// memory accesses do not depend on the values.
#ifndef VQ_CRYPT_EC_ASM_H
#define VQ_CRYPT_EC_ASM_H

#include <stdint.h>

#if defined(__x86_64__) && defined(__GNUC__)
// Defined only when building for x86-64 with a GCC-compatible compiler. The whole namespace below
// sits under the same condition, so other code can test this macro before naming asm_mul or
// asm_reduce_minus_c, which do not exist on other targets.
#define VQ_EC_HAVE_ASM 1

namespace vq_ec {

// acc(A2:A1:A0) += a[i] * b[j], offsets in bytes.
#define VQ_EC_MULADD(i, j, A0, A1, A2)                                                          \
  "movq " #i "(%[a]), %%rax\n\t" "mulq " #j "(%[b])\n\t" "addq %%rax, %%" #A0 "\n\t"         \
  "adcq %%rdx, %%" #A1 "\n\t" "adcq $0, %%" #A2 "\n\t"
// Column k done: its low word goes out and the register starts the column after next.
#define VQ_EC_COLUMN(k, A0) "movq %%" #A0 ", " #k "(%[t])\n\t" "xorl %%" #A0 "d, %%" #A0 "d\n\t"
// Closes the final column, which has no column after it. The low register and the next one go to
// the two top output words: for N = 4 that is byte offsets 48 and 56, words 6 and 7. The third
// register is not stored because a product of two N-word numbers fits in 2N words.
#define VQ_EC_LAST(k, A0, k1, A1) "movq %%" #A0 ", " #k "(%[t])\n\t" "movq %%" #A1 ", " #k1 "(%[t])\n\t"

// Only the 4-word and 8-word specializations below have bodies. The primary template is declared
// but never defined, so any other N compiles at the call and then fails to link.
template <int N>
void asm_mul(uint64_t* t, const uint64_t* a, const uint64_t* b);

// t (8 words) = a * b.
template <>
inline void asm_mul<4>(uint64_t* t, const uint64_t* a, const uint64_t* b) {
  // Columns k = 0..6 each add every a[i]*b[j] with i + j = k: 1, 2, 3, 4, 3, 2, 1 products, 16 in
  // all, and mulq leaves each 128-bit product in rdx:rax. Once a column's low word is stored, that
  // register is cleared and becomes the top one. The old middle and top registers then serve as
  // the next column's low and middle without moving data: r8,r9,r10, then r9,r10,r8, then
  // r10,r8,r9. t must not overlap a or b, because word k is stored while later columns still read
  // input words.
  __asm__ volatile(
      "xorl %%r8d, %%r8d\n\t" "xorl %%r9d, %%r9d\n\t" "xorl %%r10d, %%r10d\n\t"
      VQ_EC_MULADD(0, 0, r8, r9, r10)
      VQ_EC_COLUMN(0, r8)
      VQ_EC_MULADD(0, 8, r9, r10, r8) VQ_EC_MULADD(8, 0, r9, r10, r8)
      VQ_EC_COLUMN(8, r9)
      VQ_EC_MULADD(0, 16, r10, r8, r9) VQ_EC_MULADD(8, 8, r10, r8, r9) VQ_EC_MULADD(16, 0, r10, r8, r9)
      VQ_EC_COLUMN(16, r10)
      VQ_EC_MULADD(0, 24, r8, r9, r10) VQ_EC_MULADD(8, 16, r8, r9, r10) VQ_EC_MULADD(16, 8, r8, r9, r10) VQ_EC_MULADD(24, 0, r8, r9, r10)
      VQ_EC_COLUMN(24, r8)
      VQ_EC_MULADD(8, 24, r9, r10, r8) VQ_EC_MULADD(16, 16, r9, r10, r8) VQ_EC_MULADD(24, 8, r9, r10, r8)
      VQ_EC_COLUMN(32, r9)
      VQ_EC_MULADD(16, 24, r10, r8, r9) VQ_EC_MULADD(24, 16, r10, r8, r9)
      VQ_EC_COLUMN(40, r10)
      VQ_EC_MULADD(24, 24, r8, r9, r10)
      VQ_EC_LAST(48, r8, 56, r9)
      :
      : [t] "r"(t), [a] "r"(a), [b] "r"(b)
      : "rax", "rdx", "r8", "r9", "r10", "cc", "memory");
}

// t (16 words) = a * b.
template <>
inline void asm_mul<8>(uint64_t* t, const uint64_t* a, const uint64_t* b) {
  // The same scheme runs over 15 columns and 64 products. The low-word register cycles r8, r9, r10
  // with the column index mod 3, so column 14 ends in r10 with r8 above it, stored at byte offsets
  // 112 and 120. t reaches the block only as a register input, so the "memory" clobber is what
  // tells the compiler that the words behind it are written.
  __asm__ volatile(
      "xorl %%r8d, %%r8d\n\t" "xorl %%r9d, %%r9d\n\t" "xorl %%r10d, %%r10d\n\t"
      VQ_EC_MULADD(0, 0, r8, r9, r10)
      VQ_EC_COLUMN(0, r8)
      VQ_EC_MULADD(0, 8, r9, r10, r8) VQ_EC_MULADD(8, 0, r9, r10, r8)
      VQ_EC_COLUMN(8, r9)
      VQ_EC_MULADD(0, 16, r10, r8, r9) VQ_EC_MULADD(8, 8, r10, r8, r9) VQ_EC_MULADD(16, 0, r10, r8, r9)
      VQ_EC_COLUMN(16, r10)
      VQ_EC_MULADD(0, 24, r8, r9, r10) VQ_EC_MULADD(8, 16, r8, r9, r10) VQ_EC_MULADD(16, 8, r8, r9, r10) VQ_EC_MULADD(24, 0, r8, r9, r10)
      VQ_EC_COLUMN(24, r8)
      VQ_EC_MULADD(0, 32, r9, r10, r8) VQ_EC_MULADD(8, 24, r9, r10, r8) VQ_EC_MULADD(16, 16, r9, r10, r8) VQ_EC_MULADD(24, 8, r9, r10, r8) VQ_EC_MULADD(32, 0, r9, r10, r8)
      VQ_EC_COLUMN(32, r9)
      VQ_EC_MULADD(0, 40, r10, r8, r9) VQ_EC_MULADD(8, 32, r10, r8, r9) VQ_EC_MULADD(16, 24, r10, r8, r9) VQ_EC_MULADD(24, 16, r10, r8, r9) VQ_EC_MULADD(32, 8, r10, r8, r9) VQ_EC_MULADD(40, 0, r10, r8, r9)
      VQ_EC_COLUMN(40, r10)
      VQ_EC_MULADD(0, 48, r8, r9, r10) VQ_EC_MULADD(8, 40, r8, r9, r10) VQ_EC_MULADD(16, 32, r8, r9, r10) VQ_EC_MULADD(24, 24, r8, r9, r10) VQ_EC_MULADD(32, 16, r8, r9, r10) VQ_EC_MULADD(40, 8, r8, r9, r10) VQ_EC_MULADD(48, 0, r8, r9, r10)
      VQ_EC_COLUMN(48, r8)
      VQ_EC_MULADD(0, 56, r9, r10, r8) VQ_EC_MULADD(8, 48, r9, r10, r8) VQ_EC_MULADD(16, 40, r9, r10, r8) VQ_EC_MULADD(24, 32, r9, r10, r8) VQ_EC_MULADD(32, 24, r9, r10, r8) VQ_EC_MULADD(40, 16, r9, r10, r8) VQ_EC_MULADD(48, 8, r9, r10, r8) VQ_EC_MULADD(56, 0, r9, r10, r8)
      VQ_EC_COLUMN(56, r9)
      VQ_EC_MULADD(8, 56, r10, r8, r9) VQ_EC_MULADD(16, 48, r10, r8, r9) VQ_EC_MULADD(24, 40, r10, r8, r9) VQ_EC_MULADD(32, 32, r10, r8, r9) VQ_EC_MULADD(40, 24, r10, r8, r9) VQ_EC_MULADD(48, 16, r10, r8, r9) VQ_EC_MULADD(56, 8, r10, r8, r9)
      VQ_EC_COLUMN(64, r10)
      VQ_EC_MULADD(16, 56, r8, r9, r10) VQ_EC_MULADD(24, 48, r8, r9, r10) VQ_EC_MULADD(32, 40, r8, r9, r10) VQ_EC_MULADD(40, 32, r8, r9, r10) VQ_EC_MULADD(48, 24, r8, r9, r10) VQ_EC_MULADD(56, 16, r8, r9, r10)
      VQ_EC_COLUMN(72, r8)
      VQ_EC_MULADD(24, 56, r9, r10, r8) VQ_EC_MULADD(32, 48, r9, r10, r8) VQ_EC_MULADD(40, 40, r9, r10, r8) VQ_EC_MULADD(48, 32, r9, r10, r8) VQ_EC_MULADD(56, 24, r9, r10, r8)
      VQ_EC_COLUMN(80, r9)
      VQ_EC_MULADD(32, 56, r10, r8, r9) VQ_EC_MULADD(40, 48, r10, r8, r9) VQ_EC_MULADD(48, 40, r10, r8, r9) VQ_EC_MULADD(56, 32, r10, r8, r9)
      VQ_EC_COLUMN(88, r10)
      VQ_EC_MULADD(40, 56, r8, r9, r10) VQ_EC_MULADD(48, 48, r8, r9, r10) VQ_EC_MULADD(56, 40, r8, r9, r10)
      VQ_EC_COLUMN(96, r8)
      VQ_EC_MULADD(48, 56, r9, r10, r8) VQ_EC_MULADD(56, 48, r9, r10, r8)
      VQ_EC_COLUMN(104, r9)
      VQ_EC_MULADD(56, 56, r10, r8, r9)
      VQ_EC_LAST(112, r10, 120, r8)
      :
      : [t] "r"(t), [a] "r"(a), [b] "r"(b)
      : "rax", "rdx", "r8", "r9", "r10", "cc", "memory");
}

#undef VQ_EC_MULADD
#undef VQ_EC_COLUMN
#undef VQ_EC_LAST

// r = t mod (2^(64N) - c) for a 2N-word t and c < 2^32: r = L + c H column by column,
// so that only a one-word carry runs from column to column; the top word (below 2^11)
// is folded again, a carry from that once more, then p is subtracted when r + c carries
// out, without a branch.
template <int N>
void asm_reduce_minus_c(const uint64_t* t, uint64_t* r, uint64_t c);

// Reads 2N words of t and writes N words of r. Every store comes after the last read, so r may be
// the same buffer as t. With c < 2^32, each t[N+i]*c + t[i] + carry has a high word of at most c:
// (2^64-1)c + (2^64-1) + c = 2^64(c+1) - 1. That bound holds column after column.
template <>
inline void asm_reduce_minus_c<4>(const uint64_t* t, uint64_t* r, uint64_t c) {
  // Four column steps leave the low half in r8..r11 and the top word in rbx. imulq folds rbx in as
  // rbx*c, since 2^256 is congruent to c, and rbx ≤ c keeps that product within one word. A carry
  // out of the fold is worth 2^256 again, so sbbq makes it an all-ones mask and c is added to r8.
  // Last, c is added: a carry means r ≥ p and the wrapped r - p is kept; otherwise sbbq/notq/andq
  // yield c, which is subtracted back. So r = p + 5 gives 5, and r = 7 gives 7.
  __asm__ volatile(
      "xorl %%ebx, %%ebx\n\t"
      "movq 32(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 0(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r8\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 40(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 8(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r9\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 48(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 16(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r10\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 56(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 24(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r11\n\t" "movq %%rdx, %%rbx\n\t"
      "imulq %[c], %%rbx\n\t" "addq %%rbx, %%r8\n\t" "adcq $0, %%r9\n\t" "adcq $0, %%r10\n\t" "adcq $0, %%r11\n\t"
      "sbbq %%rax, %%rax\n\t" "andq %[c], %%rax\n\t" "addq %%rax, %%r8\n\t"
      "addq %[c], %%r8\n\t" "adcq $0, %%r9\n\t" "adcq $0, %%r10\n\t" "adcq $0, %%r11\n\t"
      "sbbq %%rax, %%rax\n\t" "notq %%rax\n\t" "andq %[c], %%rax\n\t"
      "subq %%rax, %%r8\n\t" "sbbq $0, %%r9\n\t" "sbbq $0, %%r10\n\t" "sbbq $0, %%r11\n\t"
      "movq %%r8, 0(%[r])\n\t" "movq %%r9, 8(%[r])\n\t" "movq %%r10, 16(%[r])\n\t" "movq %%r11, 24(%[r])\n\t"
      :
      : [t] "r"(t), [r] "r"(r), [c] "r"(c)
      : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "cc", "memory");
}

// Same steps as the 4-word reduction, with 2^512 in place of 2^256 and the eight result words held
// in r8..r15.
template <>
inline void asm_reduce_minus_c<8>(const uint64_t* t, uint64_t* r, uint64_t c) {
  // Eleven general registers are clobbered here. rbx and r12..r15 are callee-saved, so listing
  // them makes the compiler save and restore them around the block.
  __asm__ volatile(
      "xorl %%ebx, %%ebx\n\t"
      "movq 64(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 0(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r8\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 72(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 8(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r9\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 80(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 16(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r10\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 88(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 24(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r11\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 96(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 32(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r12\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 104(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 40(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r13\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 112(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 48(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r14\n\t" "movq %%rdx, %%rbx\n\t"
      "movq 120(%[t]), %%rax\n\t" "mulq %[c]\n\t" "addq 56(%[t]), %%rax\n\t" "adcq $0, %%rdx\n\t"
      "addq %%rbx, %%rax\n\t" "adcq $0, %%rdx\n\t" "movq %%rax, %%r15\n\t" "movq %%rdx, %%rbx\n\t"
      "imulq %[c], %%rbx\n\t" "addq %%rbx, %%r8\n\t" "adcq $0, %%r9\n\t" "adcq $0, %%r10\n\t" "adcq $0, %%r11\n\t" "adcq $0, %%r12\n\t" "adcq $0, %%r13\n\t" "adcq $0, %%r14\n\t" "adcq $0, %%r15\n\t"
      "sbbq %%rax, %%rax\n\t" "andq %[c], %%rax\n\t" "addq %%rax, %%r8\n\t"
      "addq %[c], %%r8\n\t" "adcq $0, %%r9\n\t" "adcq $0, %%r10\n\t" "adcq $0, %%r11\n\t" "adcq $0, %%r12\n\t" "adcq $0, %%r13\n\t" "adcq $0, %%r14\n\t" "adcq $0, %%r15\n\t"
      "sbbq %%rax, %%rax\n\t" "notq %%rax\n\t" "andq %[c], %%rax\n\t"
      "subq %%rax, %%r8\n\t" "sbbq $0, %%r9\n\t" "sbbq $0, %%r10\n\t" "sbbq $0, %%r11\n\t" "sbbq $0, %%r12\n\t" "sbbq $0, %%r13\n\t" "sbbq $0, %%r14\n\t" "sbbq $0, %%r15\n\t"
      "movq %%r8, 0(%[r])\n\t" "movq %%r9, 8(%[r])\n\t" "movq %%r10, 16(%[r])\n\t" "movq %%r11, 24(%[r])\n\t" "movq %%r12, 32(%[r])\n\t" "movq %%r13, 40(%[r])\n\t" "movq %%r14, 48(%[r])\n\t" "movq %%r15, 56(%[r])\n\t"
      :
      : [t] "r"(t), [r] "r"(r), [c] "r"(c)
      : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

}  // namespace vq_ec

#endif

#endif  // VQ_CRYPT_EC_ASM_H
