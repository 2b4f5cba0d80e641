/*
 * Pins percent_encode, which escapes each byte outside letters, digits and "-._~" in upper-case
 * hexadecimal, and percent_encode_path, which also leaves slashes.
 */
#include "support/percent.hpp"

#include <gtest/gtest.h>

namespace tulvik {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f+g%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25");
  EXPECT_EQ(percent_encode("日記"), "%E6%97%A5%E8%A8%98");
  // The explicit length keeps the NUL, at which a bare literal would end.
  EXPECT_EQ(percent_encode(std::string_view("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(PercentEncode, PathFormAlsoKeepsSlash) {
  EXPECT_EQ(percent_encode_path("2026/12/日記 1.md"), "2026/12/%E6%97%A5%E8%A8%98%201.md");
  EXPECT_EQ(percent_encode_path("a?b#c"), "a%3Fb%23c");
}

}  // namespace
}  // namespace tulvik
