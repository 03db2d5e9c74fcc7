// The seven curve records and their field reductions.
#include <string.h>

#include "ec_reduce.h"
#include "vq_crypt/ec.h"

using namespace vq_ec;

extern "C" {

// Each wrapper gives one reduction from ec_reduce.h C linkage and the (in, out) signature that the
// records below store as a function pointer, forwarding both arguments unchanged. This one serves
// ec_gost_paramset_A and ec_gost_paramset_A_Edwards, whose third arrays are identical.
void vq_crypt_ec_mod_reductionA(const uint64_t* in, uint64_t* out) { reduce_256m617(in, out); }
// Used only by ec_gost_paramset_B.
void vq_crypt_ec_mod_reductionB(const uint64_t* in, uint64_t* out) { reduce_255p3225(in, out); }
// Shared by ec_gost_paramset_A512 and ec_gost_paramset_C512_Edwards, which also have identical
// third arrays.
void vq_crypt_ec_mod_reductionF(const uint64_t* in, uint64_t* out) { reduce_512m569(in, out); }
// Used only by ec_gost_paramset_B512.
void vq_crypt_ec_mod_reductionG(const uint64_t* in, uint64_t* out) { reduce_511p111(in, out); }
// Used only by ec_gost_paramset_C, the one record whose third array has no all-ones or all-zero
// words.
void vq_crypt_ec_mod_reductionDefault(const uint64_t* in, uint64_t* out) { reduce_cryptopro_c(in, out); }

// Each record holds four N-word arrays, four integers, a reduction function, a doubling function
// and two more N-word arrays. N is 4 here and 8 in the 512 records; the first integer is 8N and
// the second is N. The two Edwards records differ from the other five in three ways: their third
// integer is 255 or 510 where the others have 256 or 512, their fourth integer is 4 instead of 1,
// and they use vq_crypt_ec_jacobian_double_default.
const vq_crypt_ec_curve ec_gost_paramset_A_Edwards = {
    {0xb22c656f277e7335ULL, 0xe25e2013bf95aa33ULL, 0xaf4892c23035a27cULL, 0xc2173f1513981673ULL},
    {0xba9337a6f8ae9513ULL, 0x22fccd9108e17bf7ULL, 0xcc20e7c359a9d41aULL, 0x295f9bae7428ed9cULL},
    {0xfffffffffffffd97ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    {0xc115af556c360c67ULL, 0x0fd8cddfc87b6635ULL, 0x0000000000000000ULL, 0x4000000000000000ULL},
    32, 4, 255, 4, vq_crypt_ec_mod_reductionA, vq_crypt_ec_jacobian_double_default,
    {0x8b2582fe742daa28ULL, 0x658b9196932e02c7ULL, 0x880923425712b2bbULL, 0x91e38443a5e82c0dULL},
    {0xaf268adb32322e5cULL, 0x5fde0b5344766740ULL, 0x895786c4bb46e956ULL, 0x32879423ab1a0375ULL}};

// In each of the five records given vq_crypt_ec_jacobian_double_minus3, the first array equals the
// third minus 3. Only the low words differ (...fd94 against ...fd97 here).
const vq_crypt_ec_curve ec_gost_paramset_A = {
    {0xfffffffffffffd94ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    {0x00000000000000a6ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0xfffffffffffffd97ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    {0x45841b09b761b893ULL, 0x6c611070995ad100ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    32, 4, 256, 1, vq_crypt_ec_mod_reductionA, vq_crypt_ec_jacobian_double_minus3,
    {0x0000000000000001ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0x22acc99c9e9f1e14ULL, 0x35294f2ddf23e3b1ULL, 0x27df505a453f2b76ULL, 0x8d91e471e0989cdaULL}};

// Its first and third arrays have zero middle words under a top word of 0x8000000000000000, and it
// pairs with vq_crypt_ec_mod_reductionB.
const vq_crypt_ec_curve ec_gost_paramset_B = {
    {0x0000000000000c96ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x8000000000000000ULL},
    {0x2f49d4ce7e1bbc8bULL, 0xe979259373ff2b18ULL, 0x66a7d3c25c3df80aULL, 0x3e1af419a269a5f8ULL},
    {0x0000000000000c99ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x8000000000000000ULL},
    {0xe497161bcc8a198fULL, 0x5f700cfff1a624e5ULL, 0x0000000000000001ULL, 0x8000000000000000ULL},
    32, 4, 256, 1, vq_crypt_ec_mod_reductionB, vq_crypt_ec_jacobian_double_minus3,
    {0x0000000000000001ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0x744bf8d717717efcULL, 0xc545c9858d03ecfbULL, 0xb83d1c3eb2c070e5ULL, 0x3fa8124359f96680ULL}};

// The only record whose seventh array is all zeros; the others start it with 1, 2, 3 or full-width
// words.
const vq_crypt_ec_curve ec_gost_paramset_C = {
    {0x7998f7b9022d7598ULL, 0xcf846e86789051d3ULL, 0xab1ec85e6b41c8aaULL, 0x9b9f605f5a858107ULL},
    {0x000000000000805aULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0x7998f7b9022d759bULL, 0xcf846e86789051d3ULL, 0xab1ec85e6b41c8aaULL, 0x9b9f605f5a858107ULL},
    {0xf02f3a6598980bb9ULL, 0x582ca3511eddfb74ULL, 0xab1ec85e6b41c8aaULL, 0x9b9f605f5a858107ULL},
    32, 4, 256, 1, vq_crypt_ec_mod_reductionDefault, vq_crypt_ec_jacobian_double_minus3,
    {0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0x366e550dfdb3bb67ULL, 0x4d4dc440d4641a8fULL, 0x3cbf3783cd08c0eeULL, 0x41ece55743711a8cULL}};

// First of the two 8-word records. Its vq_crypt_ec_mod_reductionF is reused by
// ec_gost_paramset_C512_Edwards.
const vq_crypt_ec_curve ec_gost_paramset_A512 = {
    {0xfffffffffffffdc4ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    {0x503190785a71c760ULL, 0x862ef9d4ebee4761ULL, 0x4cb4574010da90ddULL, 0xee3cb090f30d2761ULL, 0x79bd081cfd0b6265ULL, 0x34b82574761cb0e8ULL, 0xc1bd0b2b6667f1daULL, 0xe8c2505dedfc86ddULL},
    {0xfffffffffffffdc7ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    {0xcacdb1411f10b275ULL, 0x9b4b38abfad2b85dULL, 0x6ff22b8d4e056060ULL, 0x27e69532f48d8911ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    64, 8, 512, 1, vq_crypt_ec_mod_reductionF, vq_crypt_ec_jacobian_double_minus3,
    {0x0000000000000003ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0x89a589cb5215f2a4ULL, 0x8028fe5fc235f5b8ULL, 0x3d75e6a50e3a41e9ULL, 0xdf1626be4fd036e9ULL, 0x778064fdcbefa921ULL, 0xce5e1c93acf1abc1ULL, 0xa61b8816e25450e6ULL, 0x7503cfe87a836ae3ULL}};

// Same shape as ec_gost_paramset_B at eight words, with its own vq_crypt_ec_mod_reductionG.
const vq_crypt_ec_curve ec_gost_paramset_B512 = {
    {0x000000000000006cULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x8000000000000000ULL},
    {0xfb8ccbc7c5140116ULL, 0x50f78bee1fa3106eULL, 0x7f8b276fad1ab69cULL, 0x3e965d2db1416d21ULL, 0xbf85dc806c4b289fULL, 0xb97c7d614af138bcULL, 0x7e3e06cf6f5e2517ULL, 0x687d1b459dc84145ULL},
    {0x000000000000006fULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x8000000000000000ULL},
    {0xc6346c54374f25bdULL, 0x8b996712101bea0eULL, 0xacfdb77bd9d40cfaULL, 0x49a1ec142565a545ULL, 0x0000000000000001ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x8000000000000000ULL},
    64, 8, 512, 1, vq_crypt_ec_mod_reductionG, vq_crypt_ec_jacobian_double_minus3,
    {0x0000000000000002ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL},
    {0x7e21340780fe41bdULL, 0x28041055f94ceeecULL, 0x152cbcaaf8c03988ULL, 0xdcb228fd1edf4a39ULL, 0xbe6dd9e6c8ec7335ULL, 0x3c123b697578c213ULL, 0x2c071e3647a8940fULL, 0x1a8f7eda389b094cULL}};

// Shares its third array and reduction with ec_gost_paramset_A512. Its fourth array's top word is
// 0x3fffffffffffffff where A512 has all ones.
const vq_crypt_ec_curve ec_gost_paramset_C512_Edwards = {
    {0x2eb6546f39689bd3ULL, 0x2ad97f951fda9f2aULL, 0x2ade71f46fcf50ffULL, 0x46e861c0e2c9edd9ULL, 0x4de41c68e1430645ULL, 0x187bc8980eb86664ULL, 0x5485a529d2c722fbULL, 0xdc9203e514a72187ULL},
    {0x8d2319a5312557e1ULL, 0x2b8cc7a5f5bf0a3cULL, 0x8de0284b8bfef3b5ULL, 0x38cbc2fff719d2c1ULL, 0xffda2e4f0de5ade0ULL, 0xc7efb6a9f69f4b57ULL, 0x8ac12952cf37f16aULL, 0xb4c4ee28cebc6c2cULL},
    {0xfffffffffffffdc7ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL},
    {0x94623cef47f023edULL, 0xc8eda9e7a769a126ULL, 0x4c33a9ff5147502cULL, 0xc98cdba46506ab00ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x3fffffffffffffffULL},
    64, 8, 510, 4, vq_crypt_ec_mod_reductionF, vq_crypt_ec_jacobian_double_default,
    {0xc5bc7928c1950148ULL, 0xc6fb85487eae97aaULL, 0xa7b9033db9ed3610ULL, 0xa27272a7ae602bf2ULL, 0xd385f7074cea043aULL, 0x2295b7a9cbaef021ULL, 0xebe241ce593ef5deULL, 0xe2e31edfc23de7bdULL},
    {0xd0396e9a9addc40fULL, 0x04f726aa854bae07ULL, 0xef32d85822423b63ULL, 0xe18e2d33e3021ed2ULL, 0x8c108c3d2090ff9bULL, 0x7939804d6527378bULL, 0xabbccff5911cb857ULL, 0xf5ce40d95b5eb899ULL}};

// Maps an identifier from vq_crypt/ec.h to one of the seven records without copying. The pointer
// refers to static const storage, so it stays valid for the whole run, is never freed and is
// shared by every caller. Callers must check for nullptr, which comes back for any unlisted
// identifier.
const vq_crypt_ec_curve* ec_get_group(int curve_id) {
  // Two identifiers with the same value would be duplicate case labels and stop compilation, so
  // this switch also keeps the identifiers distinct.
  switch (curve_id) {
    case VQ_CRYPT_EC_PARAMSET_A_EDWARDS: return &ec_gost_paramset_A_Edwards;
    case VQ_CRYPT_EC_PARAMSET_A: return &ec_gost_paramset_A;
    case VQ_CRYPT_EC_PARAMSET_B: return &ec_gost_paramset_B;
    case VQ_CRYPT_EC_PARAMSET_C: return &ec_gost_paramset_C;
    case VQ_CRYPT_EC_PARAMSET_A512: return &ec_gost_paramset_A512;
    case VQ_CRYPT_EC_PARAMSET_B512: return &ec_gost_paramset_B512;
    case VQ_CRYPT_EC_PARAMSET_C512_EDWARDS: return &ec_gost_paramset_C512_Edwards;
    default: return nullptr;
  }
}

}  // extern "C"
