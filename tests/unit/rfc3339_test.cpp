/*
 * Checks the two conversions between a UTC instant and RFC 3339 text, each against fixed values
 * and then against each other. Formatting writes one form, with a +00:00 offset and a fraction no
 * longer than the instant needs, while parsing also takes other offsets, separators and fraction
 * lengths and brings them to the same instant. Failed parses come back as results that carry an
 * error text, and those texts are pinned here as well.
 */
#include "support/rfc3339.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tulvik {
namespace {

using namespace std::chrono;

// The day becomes a UtcTime before the addition, so the sum is computed in that type and not in
// the narrower type of the two arguments.
UtcTime at(sys_days day, nanoseconds since_midnight) { return UtcTime(day) + since_midnight; }

TEST(FormatRfc3339, FractionUsesFewestOfThreeSixOrNineDigits) {
  const sys_days day = 2026y / December / 14;
  // Digits come in groups of three: 120 microseconds needs six, so its last zero stays as .000120,
  // while a whole second gets no fraction at all.
  const std::pair<nanoseconds, const char*> cases[] = {
      {hours(18) + minutes(23) + seconds(48), "2026-12-14T18:23:48+00:00"},
      {seconds(1) + milliseconds(500), "2026-12-14T00:00:01.500+00:00"},
      {seconds(1) + microseconds(1), "2026-12-14T00:00:01.000001+00:00"},
      {seconds(1) + microseconds(120), "2026-12-14T00:00:01.000120+00:00"},
      {seconds(1) + nanoseconds(7), "2026-12-14T00:00:01.000000007+00:00"},
      {seconds(1) + nanoseconds(999'999'999), "2026-12-14T00:00:01.999999999+00:00"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(format_rfc3339(at(day, offset)), text);
  // One nanosecond before 1970 must round down to the second before it, giving 59 seconds plus
  // 999999999 nanoseconds. Rounding towards zero would leave a negative fraction.
  EXPECT_EQ(format_rfc3339(UtcTime(nanoseconds(-1))), "1969-12-31T23:59:59.999999999+00:00");
}

TEST(ParseRfc3339, AcceptsOffsetsSeparatorsAndFractions) {
  // Local times lose their offset: 18:23:48 at +09:00 and 03:53:48 at -05:30 both come to 09:23:48
  // UTC.
  const UtcTime expected = at(2026y / December / 14, hours(9) + minutes(23) + seconds(48) + milliseconds(75));
  const char* texts[] = {
      "2026-12-14T09:23:48.075Z",         "2026-12-14t09:23:48.075z",
      "2026-12-14 09:23:48.075+00:00",    "2026-12-14T18:23:48.075+09:00",
      "2026-12-14T03:53:48.075-05:30",    "2026-12-14T09:23:48.0750000000001Z",
      "2026-12-14T09:23:48.075000+00:00",
  };
  for (const char* text : texts) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  // A single fraction digit counts tenths, so .1 is 100 milliseconds.
  EXPECT_EQ(*parse_rfc3339("2024-02-29T00:00:00.1Z"), at(2024y / February / 29, milliseconds(100)));
  // Digits past the ninth are cut off, not rounded; rounding would end in 790.
  EXPECT_EQ(*parse_rfc3339("2026-01-01T00:00:00.123456789999Z"), at(2026y / January / 1, nanoseconds(123456789)));
}

TEST(ParseRfc3339, RoundTripsItsOwnForm) {
  const UtcTime time = at(2031y / March / 2, hours(4) + nanoseconds(10'000));
  EXPECT_EQ(*parse_rfc3339(format_rfc3339(time)), time);
}

// The first and last instants of four-digit years, and the instants just past what 64-bit nanoseconds
// since 1970 can hold, in order: each reads back to its own text and compares as a time.
TEST(ParseRfc3339, EveryFourDigitYearKeepsItsInstantAndOrder) {
  // The third text is one nanosecond below the 64-bit minimum, which ends in 192, and the fifth is
  // one above the maximum, which ends in 807.
  const char* texts[] = {
      "0000-01-01T00:00:00+00:00",
      "0001-02-28T12:00:00.000000001+00:00",
      "1677-09-21T00:12:43.145224191+00:00",
      "2026-12-14T09:23:48.075+00:00",
      "2262-04-11T23:47:16.854775808+00:00",
      "9999-12-31T23:59:59.999999999+00:00",
  };
  std::vector<UtcTime> times;
  for (const char* text : texts) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(format_rfc3339(*parsed), text);
    times.push_back(*parsed);
  }
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << texts[i];
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("9999-12-31T23:59:59Z")), "9999-12-31T23:59:59+00:00");
  // The comparisons the sync makes against the clock and file times.
  EXPECT_GT(*parse_rfc3339("9999-12-31T23:59:59Z"), system_clock::now());
  // Both comparisons must be made in a type wider than 64-bit nanoseconds, since neither year 0
  // nor year 9999 fits there and a wrapped value could reverse the order.
  EXPECT_LT(*parse_rfc3339("0000-01-01T00:00:00Z"), file_clock::to_sys(file_clock::now()));
}

TEST(ParseRfc3339, RejectsMalformedAndImpossibleTimes) {
  // The year limit applies after the offset: 0000-01-01T00:00:00+00:01 is a valid local time, but
  // its UTC instant falls one minute before year 0.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-02-30T00:00:00Z", "input is out of range"},
      {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2026-12-14T24:00:00Z", "input is out of range"},
      {"2026-12-14T10:60:00Z", "input is out of range"},
      {"2026-12-14T10:00:00+24:00", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:60Z", "input is out of range"},
      {"2026-12-14T10:00:00", "premature end of input"},
      {"2026-12-14", "premature end of input"},
      {"2026-12-14T10:00:00.Z", "input contains invalid characters"},
      {"2026-12-14X10:00:00Z", "input contains invalid characters"},
      {"2026-12-14T10:00:00+0900", "input contains invalid characters"},
      {"2026-12-14T10:00:00Z ", "trailing input"},
      {"", "premature end of input"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_rfc3339(text);
    // An accepted text yields "ok", which matches no expected error, so the failure names the
    // input and error() is not called on a success.
    EXPECT_EQ(parsed.ok() ? "ok" : parsed.error(), error) << text;
  }
}

}  // namespace
}  // namespace tulvik
