// The parser of the regular-expression matcher: a recursive descent over the pattern's code points.
#include "url/url_regex_parser.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "url/url_regex_property.hpp"
#include "url/url_text.hpp"

namespace tulvik::url::regex {

namespace {

// How deep groups, lookarounds and classes may nest. Parsing, compiling and matching recurse once per
// level, so the bound keeps them within any thread's stack.
constexpr size_t kMaxNesting = 256;

CharSet digit_set() { return CharSet{{{'0', '9'}}}; }
// The ranges are written in ascending code point order, because this set is not normalized here.
CharSet word_set() { return CharSet{{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}}; }
// Holds line terminators as well as blanks, so \s matches the line breaks that "." refuses.
CharSet space_set() {
  CharSet s{{{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
             {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
             {0xFEFF, 0xFEFF}}};
  s.normalize();
  return s;
}

bool is_syntax_character(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|").find(c) != std::u32string_view::npos;
}

NodePtr make(Node::Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

// One recursive descent over `s_` with a single cursor, `i_`, that only unicode_escape ever moves
// back. An object serves one parse, since parse() moves the tree out.
class Parser {
 public:
  Parser(std::u32string pattern, bool ignore_case)
      : s_(std::move(pattern)), ignore_case_(ignore_case) {}

  SyntaxTree parse() {
    // Has to run before the descent, because atom_escape checks numbered backreferences against
    // the total.
    count_groups();
    tree_.root = disjunction();
    // The descent stops early only at a ")" that no group opened.
    if (i_ < s_.size()) throw SyntaxError{s_[i_] == ')' ? "unmatched ')'" : "unexpected character"};
    // The move is needed: a member is not moved implicitly, and the tree's node pointers cannot be
    // copied.
    return std::move(tree_);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Past the end this answers 0, which matches no syntax character, so lookahead needs no bounds
  // checks. Loops that accept arbitrary characters must still test at_end().
  char32_t peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
  bool eat(char32_t c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // Counts the capturing groups first: a backreference may name a later group.
  void count_groups() {
    int depth = 0;
    for (size_t k = 0; k < s_.size(); ++k) {
      const char32_t c = s_[k];
      if (c == '\\') {
        // Skips the escaped character, so "\(" and "\[" are not taken for openers.
        ++k;
      } else if (c == '[') {
        // Classes nest, and a "(" inside one opens no group, hence a depth rather than a flag.
        ++depth;
      } else if (c == ']' && depth > 0) {
        --depth;
      } else if (c == '(' && depth == 0) {
        // A "(" at the very end is not counted, but such a pattern fails later as an unterminated
        // group.
        if (k + 1 < s_.size() && s_[k + 1] != '?') {
          ++tree_.groups;
        } else if (k + 2 < s_.size() && s_[k + 1] == '?' && s_[k + 2] == '<' &&
                   k + 3 < s_.size() && s_[k + 3] != '=' && s_[k + 3] != '!') {
          // "(?<name>" captures, while "(?<=" and "(?<!" open lookbehinds and are left out.
          ++tree_.groups;
        }
      }
    }
  }

  // Counts one more level of nesting for as long as it lives.
  class Nesting {
   public:
    explicit Nesting(size_t& depth) : depth_(depth) {
      // The outermost disjunction is level 1, so 255 nested groups pass and the next one throws.
      // When this throws, the depth is unchanged and the destructor does not run, so the count
      // stays balanced.
      if (depth_ == kMaxNesting) throw TooDeeplyNested{};
      ++depth_;
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    size_t& depth_;
  };

  // Leaves a closing ")" for the caller to consume. A lone alternative is returned without a
  // wrapper, so a kAlternation node has at least two children.
  NodePtr disjunction() {
    const Nesting nesting(depth_);
    auto alt = make(Node::Kind::kAlternation);
    alt->children.push_back(alternative());
    while (eat('|')) alt->children.push_back(alternative());
    if (alt->children.size() == 1) return std::move(alt->children[0]);
    return alt;
  }

  // An empty alternative, as after the bar in "a|", becomes a sequence with no children.
  NodePtr alternative() {
    auto seq = make(Node::Kind::kSequence);
    while (!at_end() && peek() != '|' && peek() != ')') seq->children.push_back(term());
    return seq;
  }

  NodePtr term() {
    // Taken before the atom is parsed, so that the groups opened inside it can be told from
    // earlier ones.
    const int groups_before = groups_seen_;
    NodePtr atom_node;
    bool quantifiable = true;
    const char32_t c = peek();
    if (c == '^' || c == '$') {
      ++i_;
      // Returns before the quantifier check, so in "^*" the "*" starts the next term and atom()
      // rejects it.
      return make(c == '^' ? Node::Kind::kStart : Node::Kind::kEnd);
    }
    // Has to come before atom(): outside a class, character_escape rejects "b" and "B".
    if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      i_ += 2;
      return make(s_[i_ - 1] == 'b' ? Node::Kind::kWordBoundary : Node::Kind::kNotWordBoundary);
    }
    if (c == '(' && peek(1) == '?' &&
        (peek(2) == '=' || peek(2) == '!' || (peek(2) == '<' && (peek(3) == '=' || peek(3) == '!')))) {
      auto look = make(Node::Kind::kLook);
      i_ += 2;
      if (eat('<')) look->ahead = false;
      // In range, because the condition above has seen "=" or "!" at this place.
      look->negative = s_[i_] == '!';
      ++i_;
      look->children.push_back(disjunction());
      if (!eat(')')) throw SyntaxError{"unterminated group"};
      atom_node = std::move(look);
      // A quantifier after any lookaround is an error, ahead or behind.
      quantifiable = false;
    } else {
      atom_node = atom();
    }
    if (!at_quantifier()) return atom_node;
    if (!quantifiable) throw SyntaxError{"nothing to repeat"};
    auto repeat = make(Node::Kind::kRepeat);
    quantifier(*repeat);
    // In (a)(?:(b)(c))* one group precedes the repeat and three have been seen after it, giving
    // [2, 4). An atom without groups gives an empty range.
    repeat->first_capture = groups_before + 1;
    repeat->last_capture = groups_seen_ + 1;
    repeat->children.push_back(std::move(atom_node));
    return repeat;
  }

  bool at_quantifier() const {
    const char32_t c = peek();
    // "{" counts as a quantifier wherever it follows an atom, so "a{" is an error and not a
    // literal brace.
    return c == '*' || c == '+' || c == '?' || c == '{';
  }

  // The caller has checked at_quantifier(), so there is a character to read.
  void quantifier(Node& repeat) {
    const char32_t c = s_[i_++];
    if (c == '*') {
      repeat.min = 0;
      repeat.max = kInfinity;
    } else if (c == '+') {
      repeat.min = 1;
      repeat.max = kInfinity;
    } else if (c == '?') {
      repeat.min = 0;
      repeat.max = 1;
    } else {
      auto lo = decimal();
      if (!lo) throw SyntaxError{"incomplete quantifier"};
      repeat.min = *lo;
      repeat.max = *lo;
      // "{3}" gives 3 and 3, "{2,}" gives 2 and kInfinity, and "{2,5}" gives 2 and 5.
      if (eat(',')) {
        auto hi = decimal();
        repeat.max = hi ? *hi : kInfinity;
      }
      if (!eat('}')) throw SyntaxError{"incomplete quantifier"};
      if (repeat.min > repeat.max) throw SyntaxError{"numbers out of order in {} quantifier"};
    }
    repeat.greedy = !eat('?');
  }

  // Consumes nothing when there is no digit, which is how quantifier() tells "{2,}" from "{2,5}".
  std::optional<uint32_t> decimal() {
    if (!(peek() >= '0' && peek() <= '9')) return std::nullopt;
    uint64_t value = 0;
    while (peek() >= '0' && peek() <= '9') {
      // Saturates one below kInfinity, so a huge written bound is never mistaken for a missing
      // one: "99999999999" gives 4294967294. The value stays under 32 bits between rounds, so the
      // product cannot overflow 64.
      value = std::min<uint64_t>(value * 10 + (s_[i_++] - '0'), kInfinity - 1);
    }
    return static_cast<uint32_t>(value);
  }

  NodePtr char_node(char32_t c) {
    auto n = make(Node::Kind::kChar);
    // Folding here once means the matcher has to fold only the input's side.
    n->c = ignore_case_ ? fold_case(c) : c;
    return n;
  }

  NodePtr class_node(CharSet set) {
    auto n = make(Node::Kind::kClass);
    // The set is appended right after, so the current size is its index; sets are never removed,
    // which keeps earlier indexes valid.
    n->class_index = tree_.classes.size();
    tree_.classes.push_back(std::move(set));
    return n;
  }

  // Called only from term(), when a character is left and it is neither "|" nor ")".
  NodePtr atom() {
    const char32_t c = s_[i_];
    switch (c) {
      case '.':
        ++i_;
        return make(Node::Kind::kAny);
      case '(':
        return group();
      case '[':
        ++i_;
        return class_node(class_contents());
      case '\\':
        ++i_;
        return atom_escape();
      case '*': case '+': case '?': case '{':
        // Reached when no atom precedes the quantifier, as in "*a", "(+)" or "a**".
        throw SyntaxError{"nothing to repeat"};
      case ']': case '}':
        throw SyntaxError{"lone quantifier brackets"};
      default:
        ++i_;
        return char_node(c);
    }
  }

  NodePtr group() {
    ++i_;  // "("
    int capture = 0;
    if (eat('?')) {
      if (eat('<')) {
        std::string name = group_name();
        if (tree_.group_named(name) != 0) throw SyntaxError{"duplicate capture group name"};
        // Numbered before the contents are parsed, so numbers follow the opening parentheses: in
        // ((a)b) the outer group is 1 and the inner one 2.
        capture = ++groups_seen_;
        tree_.names.emplace_back(std::move(name), capture);
      } else if (!eat(':')) {
        throw SyntaxError{"invalid group"};
      }
    } else {
      capture = ++groups_seen_;
    }
    auto g = make(Node::Kind::kGroup);
    g->capture = capture;
    g->children.push_back(disjunction());
    if (!eat(')')) throw SyntaxError{"unterminated group"};
    return g;
  }

  // Starts after "<" and consumes the ">". An empty `name` marks the first character, where a
  // digit is refused: "a1" passes and "1a" throws. Code points from 0x80 up are accepted as they
  // are.
  std::string group_name() {
    std::string name;
    while (!at_end() && peek() != '>') {
      const char32_t c = s_[i_++];
      const bool start_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' ||
                            c == '_' || c >= 0x80;
      const bool part_ok = start_ok || (c >= '0' && c <= '9');
      if (!(name.empty() ? start_ok : part_ok)) throw SyntaxError{"invalid capture group name"};
      append_utf8(name, c);
    }
    if (name.empty() || !eat('>')) throw SyntaxError{"invalid capture group name"};
    return name;
  }

  NodePtr atom_escape() {
    if (at_end()) throw SyntaxError{"\\ at end of pattern"};
    const char32_t c = peek();
    if (c >= '1' && c <= '9') {
      const uint32_t n = *decimal();
      // The whole digit run is one number, so "\12" needs twelve groups. A saturated value is
      // still above any group count and is rejected here.
      if (n > static_cast<uint32_t>(tree_.groups)) throw SyntaxError{"invalid escape"};
      auto b = make(Node::Kind::kBackref);
      b->capture = static_cast<int>(n);
      return b;
    }
    if (c == 'k') {
      ++i_;
      if (!eat('<')) throw SyntaxError{"invalid named reference"};
      auto b = make(Node::Kind::kNamedBackref);
      // Only the name is kept, since the group may come later in the pattern; whether it exists is
      // decided at compile time.
      b->name = group_name();
      return b;
    }
    if (auto set = class_escape()) return class_node(std::move(*set));
    return char_node(character_escape(false));
  }

  // \d \D \s \S \w \W and property escapes as sets; nothing for any other escape (the "\" is
  // already consumed).
  std::optional<CharSet> class_escape() {
    const char32_t c = peek();
    // At the end of the pattern peek() gives 0, which is not in this list.
    if (std::u32string_view(U"dDsSwWpP").find(c) == std::u32string_view::npos) {
      return std::nullopt;
    }
    ++i_;
    CharSet set;
    switch (c) {
      case 'd': case 'D': set = digit_set(); break;
      case 's': case 'S': set = space_set(); break;
      case 'w': case 'W': set = word_set(); break;
      default: set = property_escape(); break;
    }
    // Closing must come before complementing. For \P{Lu} the closed set holds both "A" and "a", so
    // the complement has neither; complementing first would keep "a", and closing would then bring
    // "A" back.
    if (ignore_case_) set.close_over_case();
    if (c == 'D' || c == 'S' || c == 'W' || c == 'P') set = set.complement();
    return set;
  }

  // "{Name}" or "{Name=Value}" after \p or \P.
  CharSet property_escape() {
    if (!eat('{')) throw SyntaxError{"invalid property name"};
    // Reads the longest run of letters and underscores, with digits allowed only in the value
    // part.
    auto word = [&](bool digits) {
      std::string out;
      while (i_ < s_.size()) {
        const char32_t c = s_[i_];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(digits && c >= '0' && c <= '9')) break;
        out += static_cast<char>(c);
        ++i_;
      }
      return out;
    };
    const std::string name = word(false);
    const std::string value = eat('=') ? word(true) : std::string();
    if (name.empty() || !eat('}')) throw SyntaxError{"invalid property name"};
    auto ranges = unicode_property_ranges(name, value);
    if (!ranges) throw SyntaxError{"invalid property name"};
    CharSet set{std::move(*ranges)};
    set.normalize();
    return set;
  }

  // Needs exactly `count` digits: the end of the pattern reads as 0, which is no hex digit, so a
  // cut-off escape throws.
  uint32_t hex_digits(size_t count) {
    uint32_t value = 0;
    for (size_t k = 0; k < count; ++k) {
      const int d = hex_digit(peek());
      if (d < 0) throw SyntaxError{"invalid escape"};
      value = value * 16 + static_cast<uint32_t>(d);
      ++i_;
    }
    return value;
  }
  static int hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
  }

  // A character escape after "\": control escapes, \cX, \0, \xHH, \u forms and identity escapes.
  char32_t character_escape(bool in_class) {
    // Both callers have checked that a character follows the backslash.
    const char32_t c = s_[i_++];
    switch (c) {
      case 't': return '\t';
      case 'n': return '\n';
      case 'v': return '\v';
      case 'f': return '\f';
      case 'r': return '\r';
      case 'c': {
        const char32_t letter = peek();
        if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) {
          throw SyntaxError{"invalid unicode escape"};
        }
        ++i_;
        // Maps a letter of either case to its control code: "A" is 65 and "a" is 97, and both give
        // 1.
        return letter % 32;
      }
      case '0':
        // "\01" is refused rather than read as a NUL followed by "1".
        if (peek() >= '0' && peek() <= '9') throw SyntaxError{"invalid decimal escape"};
        return 0;
      case 'x':
        return hex_digits(2);
      case 'u':
        return unicode_escape();
      default:
        break;
    }
    if (is_syntax_character(c) || c == '/') return c;
    // Inside a class "-" and the punctuators that class_operand refuses when doubled may be
    // escaped too.
    if (in_class && (c == '-' || std::u32string_view(U"&!#%,:;<=>@`~").find(c) != std::u32string_view::npos)) {
      return c;
    }
    // In a class "\b" is a backspace; outside one, term() has already taken it as a word boundary.
    if (in_class && c == 'b') return 0x08;
    throw SyntaxError{"invalid escape"};
  }

  char32_t unicode_escape() {
    if (eat('{')) {
      uint32_t value = 0;
      size_t digits = 0;
      while (hex_digit(peek()) >= 0) {
        value = value * 16 + static_cast<uint32_t>(hex_digit(s_[i_++]));
        // Tested after each digit, so leading zeros may run on freely while the value can never
        // overflow 32 bits.
        if (value > kMaxCodePoint) throw SyntaxError{"invalid unicode escape"};
        ++digits;
      }
      if (digits == 0 || !eat('}')) throw SyntaxError{"invalid unicode escape"};
      return value;
    }
    const uint32_t lead = hex_digits(4);
    if (lead >= 0xD800 && lead <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      const size_t saved = i_;
      i_ += 2;
      bool ok = true;
      uint32_t trail = 0;
      for (size_t k = 0; k < 4 && ok; ++k) {
        const int d = hex_digit(peek());
        if (d < 0) {
          ok = false;
        } else {
          trail = trail * 16 + static_cast<uint32_t>(d);
          ++i_;
        }
      }
      if (ok && trail >= 0xDC00 && trail <= 0xDFFF) {
        return 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
      }
      // Steps back so that the second escape is parsed separately, and the lead surrogate stands
      // alone.
      i_ = saved;
    }
    return lead;
  }

  // ---- Classes in "v" mode ----

  struct Operand {
    CharSet set;
    // Set only when the operand is one character, the only kind that may bound a range.
    std::optional<char32_t> single;
  };

  CharSet single_set(char32_t c) {
    CharSet set{{{c, c}}};
    // Classes are tested against the unfolded input, so the set itself has to hold every case
    // variant.
    if (ignore_case_) set.close_over_case();
    return set;
  }

  // After "[": the contents up to and including the closing "]".
  CharSet class_contents() {
    const Nesting nesting(depth_);
    const bool negated = eat('^');
    CharSet result;
    // "[]" matches nothing and "[^]" matches any code point.
    if (eat(']')) return negated ? result.complement() : result;
    // What follows the first operand fixes the form of this class: intersection, subtraction or
    // union. Forms cannot be mixed at one level; the other has to go into a nested class.
    Operand first = class_operand();
    if (peek() == '&' && peek(1) == '&') {
      result = first.set;
      while (peek() == '&' && peek(1) == '&') {
        i_ += 2;
        if (peek() == '&') throw SyntaxError{"invalid set operation in character class"};
        result = result.intersect(class_operand().set);
      }
    } else if (peek() == '-' && peek(1) == '-') {
      result = first.set;
      while (peek() == '-' && peek(1) == '-') {
        i_ += 2;
        // Subtraction is intersection with the complement. The left side must be one operand, so
        // [[a-z]--[aeiou]] works while [a-z--[aeiou]] throws.
        result = result.intersect(class_operand().set.complement());
      }
    } else {
      union_member(result, std::move(first));
      while (!at_end() && peek() != ']') {
        if ((peek() == '&' && peek(1) == '&') || (peek() == '-' && peek(1) == '-')) {
          throw SyntaxError{"invalid set operation in character class"};
        }
        union_member(result, class_operand());
      }
    }
    // Also the error for an operand that follows "&&" or "--" terms without an operator.
    if (!eat(']')) throw SyntaxError{"unterminated character class"};
    return negated ? result.complement() : result;
  }

  void union_member(CharSet& result, Operand operand) {
    // A "--" is left alone here, for class_contents to reject.
    if (operand.single && peek() == '-' && peek(1) != '-') {
      ++i_;
      // In "[a-]" this meets the "]", which is no operand, so a trailing "-" throws.
      Operand high = class_operand();
      if (!high.single) throw SyntaxError{"invalid character class"};
      if (*operand.single > *high.single) throw SyntaxError{"range out of order in character class"};
      CharSet range{{{*operand.single, *high.single}}};
      // The whole range is closed, not just its ends, so [a-c] also takes in "B".
      if (ignore_case_) range.close_over_case();
      result.add(range);
      return;
    }
    result.add(operand.set);
  }

  Operand class_operand() {
    if (at_end()) throw SyntaxError{"unterminated character class"};
    const char32_t c = peek();
    if (c == '[') {
      ++i_;
      // A nested class has no `single`, even when it holds one character, so it cannot bound a
      // range.
      return Operand{class_contents(), std::nullopt};
    }
    if (c == '\\') {
      ++i_;
      if (at_end()) throw SyntaxError{"\\ at end of pattern"};
      if (peek() == 'q') throw SyntaxError{"class string disjunctions are not supported"};
      if (auto set = class_escape()) return Operand{std::move(*set), std::nullopt};
      const char32_t e = character_escape(true);
      return Operand{single_set(e), e};
    }
    // These have to be escaped to stand for themselves in a class.
    if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) {
      throw SyntaxError{"invalid character in character class"};
    }
    // A single "!" is a literal, but "!!" is refused, as is any of these doubled.
    if (std::u32string_view(U"&!#$%*+,.:;<=>?@^`~").find(c) != std::u32string_view::npos &&
        peek(1) == c) {
      throw SyntaxError{"invalid set operation in character class"};
    }
    ++i_;
    return Operand{single_set(c), c};
  }

  std::u32string s_;
  size_t i_ = 0;
  size_t depth_ = 0;
  bool ignore_case_;
  SyntaxTree tree_;
  // Groups opened so far, against the total in `tree_.groups`; it gives the next group its number
  // and repeats their capture range.
  int groups_seen_ = 0;
};

}  // namespace

// 0 can mean "none" because group numbers start at 1.
int SyntaxTree::group_named(const std::string& name) const {
  for (const auto& [n, index] : names) {
    if (n == name) return index;
  }
  return 0;
}

SyntaxTree parse_regex(std::u32string pattern, bool ignore_case) {
  return Parser(std::move(pattern), ignore_case).parse();
}

}  // namespace tulvik::url::regex
