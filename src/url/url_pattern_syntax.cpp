/*
 * Turns URL pattern text into a list of parts, and renders such a list as a regular expression or
 * as pattern text again. Parsing decodes the input, splits it into tokens closed by an end token,
 * then walks the tokens once, sending fixed text, prefixes and suffixes through the caller's
 * encoding callback. Wildcard parts are stored with an empty value and the generators rebuild
 * their expression from the options, so a list should be rendered with the same delimiter and
 * prefix it was parsed with.
 */
#include "url/url_pattern_syntax.hpp"

#include <unicode/uchar.h>

#include "url/url_text.hpp"

namespace tulvik::url::pattern {

namespace {

constexpr std::string_view kFullWildcardRegexp = ".*";

Error invalid_pattern(std::string_view reason) {
  return fail("invalid pattern: " + std::string(reason));
}

bool is_ascii(char32_t c) { return c <= 0x7F; }

// The tokenizer's cursor over the code points of the input.
class Tokenizer {
 public:
  Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  Result<std::vector<Token>> run();

 private:
  void next_code_point() { code_point_ = input_[next_index_++]; }
  void seek(size_t index) {
    next_index_ = index;
    next_code_point();
  }
  // The token takes its start from index_ before index_ jumps to next_position, so the token and
  // its value may start at different places. For ":id" at 0 the token has index 0, its value
  // starts at 1 with length 2, and scanning goes on at 3.
  void add_token(TokenType type, size_t next_position, size_t value_position, size_t value_length) {
    tokens_.push_back(Token{type, index_, std::u32string(input_.substr(value_position, value_length))});
    index_ = next_position;
  }
  void add_token(TokenType type, size_t next_position, size_t value_position) {
    add_token(type, next_position, value_position, next_position - value_position);
  }
  void add_token(TokenType type) { add_token(type, next_index_, index_); }
  // Strict: fails. Lenient: records the piece as an invalid-char token.
  bool tokenizing_error(size_t next_position, size_t value_position) {
    // A false return leaves index_ where it was and makes run() stop. In lenient mode add_token
    // moves index_ on, so the scan still advances.
    if (policy_ == TokenizePolicy::kStrict) return false;
    add_token(TokenType::kInvalidChar, next_position, value_position);
    return true;
  }
  bool name();
  bool regexp();

  std::u32string_view input_;
  TokenizePolicy policy_;
  std::vector<Token> tokens_;
  size_t index_ = 0;
  size_t next_index_ = 0;
  char32_t code_point_ = 0;
};

// Each pass produces one token starting at index_. After seek(), next_index_ is one past the
// loaded code point, which is what the short add_token() relies on. The token list is moved out at
// the end, so a tokenizer runs once.
Result<std::vector<Token>> Tokenizer::run() {
  while (index_ < input_.size()) {
    seek(index_);
    bool ok = true;
    switch (code_point_) {
      case '*':
        add_token(TokenType::kAsterisk);
        break;
      case '+':
      case '?':
        add_token(TokenType::kOtherModifier);
        break;
      case '\\': {
        // A final backslash has nothing to escape, and next_code_point() would read past the end
        // of the input.
        if (index_ == input_.size() - 1) {
          ok = tokenizing_error(next_index_, index_);
          break;
        }
        // The value leaves out the backslash while the token's index stays on it, so "\*" at 0
        // gives the value "*" with index 0.
        const size_t escaped_index = next_index_;
        next_code_point();
        add_token(TokenType::kEscapedChar, next_index_, escaped_index);
        break;
      }
      case '{':
        add_token(TokenType::kOpen);
        break;
      case '}':
        add_token(TokenType::kClose);
        break;
      case ':':
        ok = name();
        break;
      case '(':
        ok = regexp();
        break;
      default:
        add_token(TokenType::kChar);
        break;
    }
    if (!ok) return invalid_pattern("malformed pattern text");
  }
  // The parser reads its current token without a bounds check and depends on this token being
  // last.
  add_token(TokenType::kEnd, index_, index_);
  return std::move(tokens_);
}

// Takes the longest run of name code points after the colon. seek() has already moved next_index_
// past the code point that ends the name, so the end is kept in position: ":id/" ends at 3 and "/"
// becomes the next token.
bool Tokenizer::name() {
  size_t position = next_index_;
  const size_t start = position;
  while (position < input_.size()) {
    seek(position);
    if (!is_valid_name_code_point(code_point_, position == start)) break;
    position = next_index_;
  }
  // With no name, the error piece covers the colon alone, so lenient scanning resumes right after
  // it.
  if (position <= start) return tokenizing_error(start, index_);
  add_token(TokenType::kName, position, start);
  return true;
}

// Finds the matching parenthesis by counting depth from 1. In "(a(?:b))" depth rises to 2 at index
// 2, returns to 1 at 6 and reaches 0 at 7; position becomes 8 and the value is the 6 code points
// "a(?:b)".
bool Tokenizer::regexp() {
  size_t depth = 1;
  size_t position = next_index_;
  const size_t start = position;
  while (position < input_.size()) {
    seek(position);
    // The generator puts the value directly inside its own "(", so a leading "?" would turn that
    // capturing group into another construct and the captures would no longer line up with the
    // names.
    if (!is_ascii(code_point_) || (position == start && code_point_ == '?')) {
      return tokenizing_error(start, index_);
    }
    // An escaped pair is skipped as a unit, so "\)" and "\(" do not change the depth.
    if (code_point_ == '\\') {
      if (position == input_.size() - 1) return tokenizing_error(start, index_);
      next_code_point();
      if (!is_ascii(code_point_)) return tokenizing_error(start, index_);
      position = next_index_;
      continue;
    }
    if (code_point_ == ')') {
      if (--depth == 0) {
        position = next_index_;
        break;
      }
    } else if (code_point_ == '(') {
      // A nested "(" must be followed by "?". This keeps out plain capturing groups, which would
      // add captures that the list of names knows nothing about.
      ++depth;
      if (position == input_.size() - 1) return tokenizing_error(start, index_);
      const size_t temporary = next_index_;
      next_code_point();
      if (code_point_ != '?') return tokenizing_error(start, index_);
      // The "?" was only peeked at; stepping back lets the loop read it as ordinary text.
      next_index_ = temporary;
    }
    position = next_index_;
  }
  if (depth != 0) return tokenizing_error(start, index_);
  // position is past the closing parenthesis, so one more is taken off. "()" gives 0 and is an
  // error.
  const size_t length = position - start - 1;
  if (length == 0) return tokenizing_error(start, index_);
  add_token(TokenType::kRegexp, position, start, length);
  return true;
}

std::string escape_regexp_string(std::string_view input) {
  std::string out;
  // Working byte by byte is enough for UTF-8, because the bytes of a multi-byte sequence are all
  // above 0x7F and cannot equal a syntax character.
  for (char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// With the delimiter "/" the result is "[^\/]+?". With no delimiter it is "[^]+?", which in
// ECMAScript matches one or more of any code point. add_part() also compares against this exact
// text to recognise the wildcard.
std::string segment_wildcard_regexp(const Options& options) {
  std::string out = "[^";
  if (options.delimiter != 0) out += escape_regexp_string(std::string(1, options.delimiter));
  out += "]+?";
  return out;
}

std::string_view modifier_text(Modifier modifier) {
  switch (modifier) {
    case Modifier::kZeroOrMore: return "*";
    case Modifier::kOptional: return "?";
    case Modifier::kOneOrMore: return "+";
    case Modifier::kNone: return "";
  }
  return "";
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The pattern parser over a token list.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const Options& options, EncodingCallback encode)
      : tokens_(std::move(tokens)), encode_(std::move(encode)),
        segment_wildcard_(segment_wildcard_regexp(options)), options_(options) {}

  Result<std::vector<Part>> run();

 private:
  // The returned pointer refers into tokens_, which does not change during parsing, so callers can
  // hold it while consuming more tokens.
  const Token* try_consume(TokenType type) {
    if (tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* try_consume_modifier() {
    if (const Token* t = try_consume(TokenType::kOtherModifier)) return t;
    return try_consume(TokenType::kAsterisk);
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name) {
    const Token* t = try_consume(TokenType::kRegexp);
    // After a name the asterisk is left alone, so in ":id*" it is later read as a modifier;
    // without a name, "*" is a wildcard of its own.
    if (name == nullptr && t == nullptr) t = try_consume(TokenType::kAsterisk);
    return t;
  }
  std::string consume_text() {
    std::string out;
    while (true) {
      const Token* t = try_consume(TokenType::kChar);
      if (t == nullptr) t = try_consume(TokenType::kEscapedChar);
      if (t == nullptr) return out;
      out += encode_utf8(t->value);
    }
  }
  // Fixed text gathers in pending_ and is encoded in one piece, so the callback sees "abc" and not
  // three separate characters. It must be flushed before a group is appended, or the text would
  // land after the group.
  Result<void> maybe_add_part_from_pending() {
    if (pending_.empty()) return {};
    auto encoded = encode_(pending_);
    if (!encoded) return encoded.take_error();
    pending_.clear();
    Part part;
    part.value = std::move(*encoded);
    parts_.push_back(std::move(part));
    return {};
  }
  Result<void> add_part(std::string prefix, const Token* name, const Token* regexp_or_wildcard,
                        std::string suffix, const Token* modifier_token);

  std::vector<Token> tokens_;
  EncodingCallback encode_;
  std::string segment_wildcard_;
  Options options_;
  std::vector<Part> parts_;
  std::string pending_;
  size_t index_ = 0;
  size_t next_numeric_name_ = 0;
};

// A plain character is consumed first because it may be the prefix of a group right behind it.
// What follows decides whether it is a prefix or fixed text.
Result<std::vector<Part>> PatternParser::run() {
  while (index_ < tokens_.size()) {
    const Token* char_token = try_consume(TokenType::kChar);
    const Token* name_token = try_consume(TokenType::kName);
    const Token* regexp_token = try_consume_regexp_or_wildcard(name_token);
    if (name_token != nullptr || regexp_token != nullptr) {
      std::string prefix = char_token != nullptr ? encode_utf8(char_token->value) : std::string();
      // Only the configured prefix character stays with the group. With the prefix "/", "/:id"
      // gives a part with prefix "/", while in "a:id" the "a" joins the fixed text. An escaped
      // character is a different token type and is not taken as a prefix here.
      if (!prefix.empty() && !(prefix.size() == 1 && prefix[0] == options_.prefix)) {
        pending_ += prefix;
        prefix.clear();
      }
      if (auto r = maybe_add_part_from_pending(); !r) return r.take_error();
      const Token* modifier = try_consume_modifier();
      if (auto r = add_part(std::move(prefix), name_token, regexp_token, "", modifier); !r) {
        return r.take_error();
      }
      continue;
    }
    // char_token has already been consumed above, so it must be used here or its text would be
    // lost.
    const Token* fixed = char_token != nullptr ? char_token : try_consume(TokenType::kEscapedChar);
    if (fixed != nullptr) {
      pending_ += encode_utf8(fixed->value);
      continue;
    }
    if (try_consume(TokenType::kOpen) != nullptr) {
      std::string prefix = consume_text();
      name_token = try_consume(TokenType::kName);
      regexp_token = try_consume_regexp_or_wildcard(name_token);
      std::string suffix = consume_text();
      // Braces hold at most one group with text around it. A second group or a nested brace is
      // left unconsumed and fails here.
      if (try_consume(TokenType::kClose) == nullptr) return invalid_pattern("unclosed group");
      const Token* modifier = try_consume_modifier();
      if (auto r = add_part(std::move(prefix), name_token, regexp_token, std::move(suffix), modifier);
          !r) {
        return r.take_error();
      }
      continue;
    }
    // Reached at the end token, which flushes the trailing text, or at a token that cannot start
    // anything, such as a stray "}" or "+", which is an error.
    if (auto r = maybe_add_part_from_pending(); !r) return r.take_error();
    if (try_consume(TokenType::kEnd) == nullptr) return invalid_pattern("unexpected token");
  }
  return std::move(parts_);
}

Result<void> PatternParser::add_part(std::string prefix, const Token* name,
                                     const Token* regexp_or_wildcard, std::string suffix,
                                     const Token* modifier_token) {
  Modifier modifier = Modifier::kNone;
  if (modifier_token != nullptr) {
    const char32_t m = modifier_token->value[0];
    modifier = m == '?' ? Modifier::kOptional : m == '*' ? Modifier::kZeroOrMore : Modifier::kOneOrMore;
  }
  // Braces around plain text without a modifier have no effect, so "a{b}c" ends up as the single
  // text "abc". The suffix is empty here, since with no group in between the prefix has taken all
  // the text.
  if (name == nullptr && regexp_or_wildcard == nullptr && modifier == Modifier::kNone) {
    pending_ += prefix;
    return {};
  }
  if (auto r = maybe_add_part_from_pending(); !r) return r;
  if (name == nullptr && regexp_or_wildcard == nullptr) {
    // An empty group with a modifier, such as "{}?", adds no part.
    if (prefix.empty()) return {};
    auto encoded = encode_(prefix);
    if (!encoded) return encoded.take_error();
    Part part;
    part.value = std::move(*encoded);
    part.modifier = modifier;
    parts_.push_back(std::move(part));
    return {};
  }
  std::string regexp_value;
  if (regexp_or_wildcard == nullptr) {
    regexp_value = segment_wildcard_;
  } else if (regexp_or_wildcard->type == TokenType::kAsterisk) {
    regexp_value = kFullWildcardRegexp;
  } else {
    regexp_value = encode_utf8(regexp_or_wildcard->value);
  }
  Part part;
  part.type = PartType::kRegexp;
  // The kind is decided by the expression text, not by how it was written, so "(.*)" becomes the
  // same part as "*". The value is cleared because the generators supply it again.
  if (regexp_value == segment_wildcard_) {
    part.type = PartType::kSegmentWildcard;
    regexp_value.clear();
  } else if (regexp_value == kFullWildcardRegexp) {
    part.type = PartType::kFullWildcard;
    regexp_value.clear();
  }
  if (name != nullptr) {
    part.name = encode_utf8(name->value);
  } else {
    // Only unnamed groups use up a number, so ":a", "*" and "(x)" are named "a", "0" and "1". A
    // written name cannot start with a digit, which is how generate_pattern_string() tells the two
    // apart.
    part.name = std::to_string(next_numeric_name_++);
  }
  // Fixed-text parts have an empty name and so never count as duplicates.
  for (const auto& existing : parts_) {
    if (existing.name == part.name) return invalid_pattern("duplicate group name");
  }
  auto encoded_prefix = encode_(prefix);
  if (!encoded_prefix) return encoded_prefix.take_error();
  auto encoded_suffix = encode_(suffix);
  if (!encoded_suffix) return encoded_suffix.take_error();
  part.value = std::move(regexp_value);
  part.modifier = modifier;
  part.prefix = std::move(*encoded_prefix);
  part.suffix = std::move(*encoded_suffix);
  parts_.push_back(std::move(part));
  return {};
}

char32_t first_code_point(std::string_view text) {
  const std::u32string cps = decode_utf8(text);
  // The 0 for empty text is not a name code point, so callers treat empty text as unable to extend
  // a name.
  return cps.empty() ? 0 : cps.front();
}

}  // namespace

bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_') return true;
  if (!first && (c == 0x200C || c == 0x200D)) return true;
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, first ? UCHAR_ID_START : UCHAR_ID_CONTINUE) != 0;
}

Result<std::vector<Token>> tokenize(std::u32string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).run();
}

Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options,
                                               EncodingCallback encode) {
  // Strict tokenizing means the parser never meets an invalid-char token.
  auto tokens = tokenize(decode_utf8(input), TokenizePolicy::kStrict);
  if (!tokens) return tokens.take_error();
  return PatternParser(std::move(*tokens), options, std::move(encode)).run();
}

std::pair<std::string, std::vector<std::string>> generate_regular_expression(
    const std::vector<Part>& parts, const Options& options) {
  std::string out = "^";
  std::vector<std::string> names;
  for (const Part& part : parts) {
    const std::string_view modifier = modifier_text(part.modifier);
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        out += escape_regexp_string(part.value);
      } else {
        // The non-capturing group makes the modifier apply to the whole text: "{ab}?" becomes
        // "(?:ab)?", where "ab?" would make only the "b" optional.
        out += "(?:" + escape_regexp_string(part.value) + ")";
        out += modifier;
      }
      continue;
    }
    names.push_back(part.name);
    std::string value = part.value;
    if (part.type == PartType::kSegmentWildcard) {
      value = segment_wildcard_regexp(options);
    } else if (part.type == PartType::kFullWildcard) {
      value = kFullWildcardRegexp;
    }
    const bool repeating =
        part.modifier == Modifier::kZeroOrMore || part.modifier == Modifier::kOneOrMore;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (!repeating) {
        out += "(" + value + ")";
        out += modifier;
      } else {
        // The modifier sits inside the capturing group so that the capture holds the whole run;
        // outside, it would hold only the last repetition.
        out += "((?:" + value + ")";
        out += modifier;
        out += ")";
      }
      continue;
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    if (!repeating) {
      out += "(?:" + prefix + "(" + value + ")" + suffix + ")";
      out += modifier;
      continue;
    }
    // Suffix and prefix are repeated between the values but kept out of the capture at both ends.
    // For prefix "/" and value V this gives "(?:\/((?:V)(?:\/(?:V))*))", so "/a/b" captures "a/b".
    out += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" +
           suffix + ")";
    // The expression already needs one occurrence, so zero-or-more only has to make it optional as
    // a whole.
    if (part.modifier == Modifier::kZeroOrMore) out += "?";
  }
  out += "$";
  return {std::move(out), std::move(names)};
}

std::string escape_pattern_string(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Braces, parentheses and backslashes are added where the plain text would bind differently when
// parsed again.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        out += escape_pattern_string(part.value);
      } else {
        out += "{" + escape_pattern_string(part.value) + "}";
        out += modifier_text(part.modifier);
      }
      continue;
    }
    const bool custom_name = !is_ascii_digit(part.name[0]);
    const bool prefix_is_option = part.prefix.size() == 1 && part.prefix[0] == options.prefix;
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && !prefix_is_option);
    // A bare name would swallow what follows: ":id" before the text "a" would read as ":ida", and
    // before an unnamed "(x)" it would take that as its own expression. Braces give "{:id}a" and
    // "{:id}(x)".
    if (!needs_grouping && custom_name && part.type == PartType::kSegmentWildcard &&
        part.modifier == Modifier::kNone && next != nullptr && next->prefix.empty() &&
        next->suffix.empty()) {
      if (next->type == PartType::kFixedText) {
        needs_grouping = is_valid_name_code_point(first_code_point(next->value), false);
      } else {
        needs_grouping = is_ascii_digit(next->name[0]);
      }
    }
    // Fixed text ending in the prefix character would lend it to this group. With the prefix "/",
    // the text "/" and a prefixless ":id" are written "/{:id}".
    if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
        previous->type == PartType::kFixedText && !previous->value.empty() &&
        options.prefix != 0 && previous->value.back() == options.prefix) {
      needs_grouping = true;
    }
    if (needs_grouping) out += "{";
    out += escape_pattern_string(part.prefix);
    if (custom_name) out += ":" + part.name;
    if (part.type == PartType::kRegexp) {
      out += "(" + part.value + ")";
    } else if (part.type == PartType::kSegmentWildcard && !custom_name) {
      out += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::kFullWildcard) {
      // Directly after a group without a modifier, "*" would be read as that group's modifier, so
      // "(.*)" is written there. A named wildcard needs it too, as in ":x(.*)".
      if (!custom_name &&
          (previous == nullptr || previous->type == PartType::kFixedText ||
           previous->modifier != Modifier::kNone || needs_grouping || !part.prefix.empty())) {
        out += "*";
      } else {
        out += "(";
        out += kFullWildcardRegexp;
        out += ")";
      }
    }
    // A suffix such as "a" would continue the name, so it is escaped: "{:id\a}".
    if (part.type == PartType::kSegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(first_code_point(part.suffix), false)) {
      out += "\\";
    }
    out += escape_pattern_string(part.suffix);
    if (needs_grouping) out += "}";
    out += modifier_text(part.modifier);
  }
  return out;
}

}  // namespace tulvik::url::pattern
