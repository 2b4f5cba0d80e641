#include "support/text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tulvik {
namespace {

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(409), "409 Conflict");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

TEST(OsErrorText, DescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(IsValidUtf8, StrictDecoding) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Grüße 日記 🎉", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},  // overlong, four bytes
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"a\xe6\x97", false},         // truncated at the end
      {"\xff", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Grüße 日記", "Grüße 日記"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"a\xe6\x97", "a\uFFFD"},                     // a truncated sequence is one replacement
      {"\xe6\x97\xe6\x97\xa5", "\uFFFD日"},          // the valid sequence after it survives
      {"\xc0\xaf", "\uFFFD\uFFFD"},                  // overlong: two stray bytes
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate
      {"\xf0\x9f\x8e", "\uFFFD"},                    // truncated emoji
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << testing::PrintToString(bytes);
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("日記を書く", 2), "日記");
  EXPECT_EQ(utf8_prefix("a🎉b", 2), "a🎉");
  EXPECT_EQ(utf8_prefix("short", 10), "short");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trim_white_space("\u3000\u00a0id\u2003\u0085"), "id");
  EXPECT_EQ(trim_white_space("\u200bzero-width\u200b"), "\u200bzero-width\u200b");  // not White_Space
  EXPECT_EQ(trim_white_space(" \u2029 "), "");
  EXPECT_EQ(trim_white_space("é"), "é");
}

}  // namespace
}  // namespace tulvik
