// Regex: a pattern is parsed into a tree (url_regex_parser), compiled into a small instruction list
// (url_regex_compiler) and run by a backtracking matcher (url_regex_matcher).
#include "url/url_regex.hpp"

#include <utility>

#include "url/url_regex_compiler.hpp"
#include "url/url_regex_matcher.hpp"
#include "url/url_regex_parser.hpp"
#include "url/url_text.hpp"

namespace tulvik::url {

Regex::Regex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

// The case flag goes to both the parser and the compiler. Both kinds of exception are turned into
// error results here.
Result<Regex> Regex::compile(std::string_view pattern, bool ignore_case) {
  try {
    return Regex(std::make_shared<const Program>(
        regex::compile_program(regex::parse_regex(decode_utf8(pattern), ignore_case), ignore_case)));
  } catch (const regex::SyntaxError& e) {
    return fail("invalid regular expression: " + e.reason);
  } catch (const regex::TooDeeplyNested&) {
    return fail("too deeply nested");
  }
}

// There are three outcomes: an error from the matcher, an empty optional for no match, and the
// captures.
Result<std::optional<Regex::Captures>> Regex::exec(std::string_view input) const {
  const std::u32string text = decode_utf8(input);
  auto match = regex::find_match(*program_, text);
  if (!match) return match.take_error();
  if (!*match) return std::optional<Captures>();
  const std::vector<int64_t>& regs = **match;
  Captures captures;
  // Registers hold a start and an end for each group, with pair 0 for the whole match, so group 1
  // is in registers 2 and 3. Offsets count code points, so the slice is taken from the decoded
  // text and not from input.
  for (size_t g = 1; g <= program_->groups; ++g) {
    const int64_t s = regs[2 * g], e = regs[2 * g + 1];
    // A negative bound marks a group that took no part, which differs from a group that captured
    // an empty string.
    if (s < 0 || e < 0) {
      captures.emplace_back(std::nullopt);
    } else {
      captures.emplace_back(encode_utf8(std::u32string_view(text).substr(
          static_cast<size_t>(s), static_cast<size_t>(e - s))));
    }
  }
  return std::optional<Captures>(std::move(captures));
}

size_t Regex::group_count() const { return program_->groups; }

}  // namespace tulvik::url
