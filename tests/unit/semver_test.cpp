/*
 * Checks that version texts are split into their parts, that malformed ones are refused with an
 * error quoting the input, and that parsed versions are ordered by precedence. Comparison works on
 * the parsed parts, so its tests parse both sides first.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

namespace tulvik {
namespace {

TEST(ParseSemver, ReadsAllParts) {
  auto v = parse_semver("1.20.300-rc.1+build.7");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  // The pre-release is split at its dots because precedence compares it piece by piece; the build
  // part stays one string.
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");
}

TEST(ParseSemver, RefusesWhatTheStandardDoesNotAllow) {
  // Leading zeros are refused in the numeric pre-release piece "01" as well as in the main
  // numbers. The last text has a major number above 18446744073709551615, the 64-bit limit.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+",
        "1.2.3-a b", " 1.2.3", "1.2.x", "1.2.-3", "99999999999999999999.0.0"}) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error(), std::string("`") + text + "` is not a semantic version");
  }
}

TEST(CompareSemver, OrdersByPrecedence) {
  // Each is lower than the next (the standard's own example, then numbers past one digit).
  const char* ascending[] = {"0.1.19-rc.1", "0.1.19",       "0.1.20",        "0.2.0",
                             "0.10.0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",       "2.0.0",        "10.0.0"};
  // Neighbours are compared both ways round, so a comparison that gave the same sign for either
  // order would fail.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_semver(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(CompareSemver, IgnoresBuildMetadata) {
  EXPECT_TRUE(compare_semver(*parse_semver("0.1.19+a"), *parse_semver("0.1.19+b")) == 0);
  EXPECT_TRUE(compare_semver(*parse_semver("0.1.19"), *parse_semver("0.1.19")) == 0);
}

}  // namespace
}  // namespace tulvik
