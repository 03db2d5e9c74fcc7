// The oracle must answer with the reference engine's values; these known answers
// guard against a configuration that silently falls back to another implementation.
#include <gtest/gtest.h>

#include "oracle.h"

using namespace vqtest;

TEST(GostOracle, Streebog256OfAbc) {
  ASSERT_TRUE(GostOracle::available());
  EXPECT_EQ(hex(GostOracle::digest("md_gost12_256", bytes("abc"))),
            "4e2919cf137ed41ec4fb6270c61826cc4fffb660341e0af3688cd0626d23b481");
}

TEST(GostOracle, LargeInputThroughPipes) {
  // Larger than a pipe buffer both ways: checks that stdin and stdout are pumped together.
  Bytes data(1 << 20, 0x5a);
  Bytes out = GostOracle::run({"enc", "-kuznyechik-ctr", "-K",
                               "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
                               "-iv", "1234567890abcef00000000000000000"},
                              data);
  EXPECT_EQ(out.size(), data.size());
  Bytes back = GostOracle::run({"enc", "-d", "-kuznyechik-ctr", "-K",
                                "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef",
                                "-iv", "1234567890abcef00000000000000000"},
                               out);
  EXPECT_EQ(back, data);
}

TEST(GostOracle, FailureIsReported) {
  ProcResult r = GostOracle::openssl({"dgst", "-no_such_digest"}, bytes("x"));
  EXPECT_FALSE(r.ok());
  EXPECT_THROW(GostOracle::run({"dgst", "-no_such_digest"}, bytes("x")), std::runtime_error);
}
