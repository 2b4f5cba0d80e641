// The pattern-string syntax of URL patterns, inside the URL engine: the tokenizer, the parser into
// a part list, and the two generators from a part list (the regular expression with its group
// names, and the canonical pattern string).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace tulvik::url::pattern {

enum class TokenType {
  kOpen, kClose, kRegexp, kName, kChar, kEscapedChar, kOtherModifier, kAsterisk, kEnd, kInvalidChar,
};

struct Token {
  TokenType type;
  size_t index;          // code point index of the token in the input
  std::u32string value;
};

enum class TokenizePolicy { kStrict, kLenient };

// Strict tokenizing fails on the first malformed piece; lenient tokenizing turns it into an
// invalid-char token.
Result<std::vector<Token>> tokenize(std::u32string_view input, TokenizePolicy policy);

// The delimiter and prefix code points are ASCII, or 0 for none.
struct Options {
  char delimiter = 0;
  char prefix = 0;
  bool ignore_case = false;
};

enum class PartType { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard };
enum class Modifier { kNone, kOptional, kZeroOrMore, kOneOrMore };

struct Part {
  PartType type = PartType::kFixedText;
  std::string value;
  Modifier modifier = Modifier::kNone;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// Canonicalises a fixed piece of pattern text, or fails.
using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options,
                                               EncodingCallback encode);

// The regular expression ("^...$") and the names of its capturing groups in order.
std::pair<std::string, std::vector<std::string>> generate_regular_expression(
    const std::vector<Part>& parts, const Options& options);

std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options);

// `input` with the pattern syntax characters + * ? : { } ( ) \ escaped by a backslash.
std::string escape_pattern_string(std::string_view input);

bool is_valid_name_code_point(char32_t c, bool first);

}  // namespace tulvik::url::pattern
