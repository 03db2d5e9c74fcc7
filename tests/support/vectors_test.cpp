/*
 * Checks the reader on the first Streebog record, and that unhex output is lower-cased and odd
 * length or a non-hex digit throws.
 */
#include <gtest/gtest.h>

#include "vectors.h"

using namespace vqtest;

TEST(Vectors, ReadsRecordsWithTitlesAndFields) {
  auto recs = loadVectors("streebog.txt");
  ASSERT_FALSE(recs.empty());
  const Record& r = recs.front();
  EXPECT_EQ(r.title, "Streebog-512 of M1 (63 bytes)");
  EXPECT_EQ(r.num("hash_bits"), 512);
  EXPECT_EQ(r.bytes("message").size(), 63u);
  // The two hash fields hold the same bytes in opposite order.
  EXPECT_EQ(reversed(r.bytes("hash")), r.bytes("hash_printed_rfc"));
  EXPECT_THROW(loadVectors("no-such-file.txt"), std::runtime_error);
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(hex(unhex("00ff7A")), "00ff7a");
  EXPECT_THROW(unhex("abc"), std::invalid_argument);
  EXPECT_THROW(unhex("zz"), std::invalid_argument);
}
