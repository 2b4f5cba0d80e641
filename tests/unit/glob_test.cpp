/*
 * Pins what glob_match accepts, first by a table of pattern, text and expected result, then by
 * texts that hold a NUL byte.
 */
#include "access/glob.hpp"

#include <gtest/gtest.h>

namespace tulvik::access {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// A `?` takes one whole character and not one byte: the three UTF-8 bytes of "日" match a single
// `?`. A bracket that is not closed stands for itself, and a `]` right after the opening bracket
// is a member of the class.
TEST(GlobMatch, Table) {
  const GlobCase cases[] = {
      // A plain label matches itself only, case-sensitively and as a whole.
      {"main", "main", true},
      {"main", "chat", false},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"", "", true},
      // Wildcards.
      {"*", "", true},
      {"*", "any label", true},
      {"chat-*", "chat-1", true},
      {"chat-*", "chat-", true},
      {"chat-*", "main", false},
      {"*-win", "settings-win", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"?", "x", true},
      {"?", "", false},
      {"?", "日", true},
      {"m??n", "main", true},
      // Classes.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[", "[", true},
      {"[ab", "[ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobMatch, EmbeddedNulIsAnOrdinaryCharacter) {
  // The length 6 takes in the NUL and the x. A matcher that stopped at the NUL would see "main"
  // and match.
  EXPECT_FALSE(glob_match("main", std::string_view("main\0x", 6)));
  EXPECT_TRUE(glob_match(std::string_view("a\0*", 3), std::string_view("a\0bc", 4)));
}

}  // namespace
}  // namespace tulvik::access
