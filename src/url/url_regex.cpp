// A backtracking matcher: the pattern is parsed into a tree, compiled into a small instruction
// list, and run by a loop whose choice points and register changes live on a heap stack.
#include "url/url_regex.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <unicode/uchar.h>

#include "url/url_regex_property.hpp"
#include "url/url_text.hpp"

namespace tulvik::net {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kInfinity = std::numeric_limits<uint32_t>::max();
// How deep groups, lookarounds and classes may nest. Parsing, compiling and matching recurse once per
// level, so the bound keeps them within any thread's stack.
constexpr size_t kMaxNesting = 256;
// The steps one exec may take (instructions run plus code points that repeats consume) and the
// choice points and register changes it may hold for backtracking (tens of megabytes). Far more than
// URL-sized inputs need with any pattern that does not backtrack without end.
constexpr uint64_t kMaxMatchSteps = uint64_t{1} << 24;
constexpr size_t kMaxBacktrackEntries = size_t{1} << 20;

// Simple case folding (Unicode CaseFolding.txt, statuses C and S), as the "u" and "v" flags use.
char32_t fold_case(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// A set of code points as sorted, disjoint, non-adjacent ranges.
struct CharSet {
  std::vector<std::pair<char32_t, char32_t>> ranges;

  void add(char32_t lo, char32_t hi) {
    ranges.emplace_back(lo, hi);
    normalize();
  }
  void add(const CharSet& other) {
    ranges.insert(ranges.end(), other.ranges.begin(), other.ranges.end());
    normalize();
  }
  void normalize() {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<char32_t, char32_t>> merged;
    for (const auto& r : ranges) {
      if (!merged.empty() && r.first <= merged.back().second + 1) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges = std::move(merged);
  }
  bool contains(char32_t c) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(c, kMaxCodePoint));
    return it != ranges.begin() && std::prev(it)->second >= c;
  }
  CharSet complement() const {
    CharSet out;
    char32_t next = 0;
    for (const auto& r : ranges) {
      if (r.first > next) out.ranges.emplace_back(next, r.first - 1);
      next = r.second + 1;
    }
    if (next <= kMaxCodePoint) out.ranges.emplace_back(next, kMaxCodePoint);
    return out;
  }
  CharSet intersect(const CharSet& other) const {
    CharSet out;
    for (const auto& a : ranges) {
      for (const auto& b : other.ranges) {
        const char32_t lo = std::max(a.first, b.first);
        const char32_t hi = std::min(a.second, b.second);
        if (lo <= hi) out.ranges.emplace_back(lo, hi);
      }
    }
    out.normalize();
    return out;
  }
  // Adds every code point that is a case variant of a member, so that membership no longer
  // depends on case.
  void close_over_case() { add(CharSet{net::close_over_case(ranges)}); }
};

CharSet digit_set() { return CharSet{{{'0', '9'}}}; }
CharSet word_set() { return CharSet{{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}}; }
CharSet space_set() {
  CharSet s{{{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
             {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
             {0xFEFF, 0xFEFF}}};
  s.normalize();
  return s;
}

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
bool is_syntax_character(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|").find(c) != std::u32string_view::npos;
}

// ---- Syntax tree ----

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
  enum class Kind {
    kEmpty, kChar, kAny, kClass, kSequence, kAlternation, kGroup, kBackref, kNamedBackref,
    kStart, kEnd, kWordBoundary, kNotWordBoundary, kLook, kRepeat,
  };
  Kind kind = Kind::kEmpty;
  char32_t c = 0;
  size_t class_index = 0;
  std::vector<NodePtr> children;
  int capture = 0;  // group number of a capturing group or backreference; 0 for none
  std::string name;  // a named backreference
  bool ahead = true;  // lookaround direction
  bool negative = false;
  uint32_t min = 0, max = 0;
  bool greedy = true;
  int first_capture = 0, last_capture = 0;  // groups inside a repeat, [first, last)
};

NodePtr make(Node::Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

struct SyntaxError {
  std::string reason;
};

struct TooDeeplyNested {};

class Parser {
 public:
  Parser(std::u32string pattern, bool ignore_case, std::vector<CharSet>& classes)
      : s_(std::move(pattern)), ignore_case_(ignore_case), classes_(classes) {}

  NodePtr parse() {
    count_groups();
    NodePtr root = disjunction();
    if (i_ < s_.size()) throw SyntaxError{s_[i_] == ')' ? "unmatched ')'" : "unexpected character"};
    return root;
  }
  int group_count() const { return total_groups_; }
  int group_named(const std::string& name) const {
    for (const auto& [n, index] : names_) {
      if (n == name) return index;
    }
    return 0;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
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
        ++k;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']' && depth > 0) {
        --depth;
      } else if (c == '(' && depth == 0) {
        if (k + 1 < s_.size() && s_[k + 1] != '?') {
          ++total_groups_;
        } else if (k + 2 < s_.size() && s_[k + 1] == '?' && s_[k + 2] == '<' &&
                   k + 3 < s_.size() && s_[k + 3] != '=' && s_[k + 3] != '!') {
          ++total_groups_;
        }
      }
    }
  }

  // Counts one more level of nesting for as long as it lives.
  class Nesting {
   public:
    explicit Nesting(size_t& depth) : depth_(depth) {
      if (depth_ == kMaxNesting) throw TooDeeplyNested{};
      ++depth_;
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    size_t& depth_;
  };

  NodePtr disjunction() {
    const Nesting nesting(depth_);
    auto alt = make(Node::Kind::kAlternation);
    alt->children.push_back(alternative());
    while (eat('|')) alt->children.push_back(alternative());
    if (alt->children.size() == 1) return std::move(alt->children[0]);
    return alt;
  }

  NodePtr alternative() {
    auto seq = make(Node::Kind::kSequence);
    while (!at_end() && peek() != '|' && peek() != ')') seq->children.push_back(term());
    return seq;
  }

  NodePtr term() {
    const int groups_before = groups_seen_;
    NodePtr atom_node;
    bool quantifiable = true;
    const char32_t c = peek();
    if (c == '^' || c == '$') {
      ++i_;
      return make(c == '^' ? Node::Kind::kStart : Node::Kind::kEnd);
    }
    if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      i_ += 2;
      return make(s_[i_ - 1] == 'b' ? Node::Kind::kWordBoundary : Node::Kind::kNotWordBoundary);
    }
    if (c == '(' && peek(1) == '?' &&
        (peek(2) == '=' || peek(2) == '!' || (peek(2) == '<' && (peek(3) == '=' || peek(3) == '!')))) {
      auto look = make(Node::Kind::kLook);
      i_ += 2;
      if (eat('<')) look->ahead = false;
      look->negative = s_[i_] == '!';
      ++i_;
      look->children.push_back(disjunction());
      if (!eat(')')) throw SyntaxError{"unterminated group"};
      atom_node = std::move(look);
      quantifiable = false;
    } else {
      atom_node = atom();
    }
    if (!at_quantifier()) return atom_node;
    if (!quantifiable) throw SyntaxError{"nothing to repeat"};
    auto repeat = make(Node::Kind::kRepeat);
    quantifier(*repeat);
    repeat->first_capture = groups_before + 1;
    repeat->last_capture = groups_seen_ + 1;
    repeat->children.push_back(std::move(atom_node));
    return repeat;
  }

  bool at_quantifier() const {
    const char32_t c = peek();
    return c == '*' || c == '+' || c == '?' || c == '{';
  }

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
      if (eat(',')) {
        auto hi = decimal();
        repeat.max = hi ? *hi : kInfinity;
      }
      if (!eat('}')) throw SyntaxError{"incomplete quantifier"};
      if (repeat.min > repeat.max) throw SyntaxError{"numbers out of order in {} quantifier"};
    }
    repeat.greedy = !eat('?');
  }

  std::optional<uint32_t> decimal() {
    if (!(peek() >= '0' && peek() <= '9')) return std::nullopt;
    uint64_t value = 0;
    while (peek() >= '0' && peek() <= '9') {
      value = std::min<uint64_t>(value * 10 + (s_[i_++] - '0'), kInfinity - 1);
    }
    return static_cast<uint32_t>(value);
  }

  NodePtr char_node(char32_t c) {
    auto n = make(Node::Kind::kChar);
    n->c = ignore_case_ ? fold_case(c) : c;
    return n;
  }

  NodePtr class_node(CharSet set) {
    auto n = make(Node::Kind::kClass);
    n->class_index = classes_.size();
    classes_.push_back(std::move(set));
    return n;
  }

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
        if (group_named(name) != 0) throw SyntaxError{"duplicate capture group name"};
        capture = ++groups_seen_;
        names_.emplace_back(std::move(name), capture);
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
      if (n > static_cast<uint32_t>(total_groups_)) throw SyntaxError{"invalid escape"};
      auto b = make(Node::Kind::kBackref);
      b->capture = static_cast<int>(n);
      return b;
    }
    if (c == 'k') {
      ++i_;
      if (!eat('<')) throw SyntaxError{"invalid named reference"};
      auto b = make(Node::Kind::kNamedBackref);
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
    if (ignore_case_) set.close_over_case();
    if (c == 'D' || c == 'S' || c == 'W' || c == 'P') set = set.complement();
    return set;
  }

  // "{Name}" or "{Name=Value}" after \p or \P.
  CharSet property_escape() {
    if (!eat('{')) throw SyntaxError{"invalid property name"};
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
        return letter % 32;
      }
      case '0':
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
    if (in_class && (c == '-' || std::u32string_view(U"&!#%,:;<=>@`~").find(c) != std::u32string_view::npos)) {
      return c;
    }
    if (in_class && c == 'b') return 0x08;
    throw SyntaxError{"invalid escape"};
  }

  char32_t unicode_escape() {
    if (eat('{')) {
      uint32_t value = 0;
      size_t digits = 0;
      while (hex_digit(peek()) >= 0) {
        value = value * 16 + static_cast<uint32_t>(hex_digit(s_[i_++]));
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
      i_ = saved;
    }
    return lead;
  }

  // ---- Classes in "v" mode ----

  struct Operand {
    CharSet set;
    std::optional<char32_t> single;
  };

  CharSet single_set(char32_t c) {
    CharSet set{{{c, c}}};
    if (ignore_case_) set.close_over_case();
    return set;
  }

  // After "[": the contents up to and including the closing "]".
  CharSet class_contents() {
    const Nesting nesting(depth_);
    const bool negated = eat('^');
    CharSet result;
    if (eat(']')) return negated ? result.complement() : result;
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
    if (!eat(']')) throw SyntaxError{"unterminated character class"};
    return negated ? result.complement() : result;
  }

  void union_member(CharSet& result, Operand operand) {
    if (operand.single && peek() == '-' && peek(1) != '-') {
      ++i_;
      Operand high = class_operand();
      if (!high.single) throw SyntaxError{"invalid character class"};
      if (*operand.single > *high.single) throw SyntaxError{"range out of order in character class"};
      CharSet range{{{*operand.single, *high.single}}};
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
    if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) {
      throw SyntaxError{"invalid character in character class"};
    }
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
  std::vector<CharSet>& classes_;
  int total_groups_ = 0;
  int groups_seen_ = 0;
  std::vector<std::pair<std::string, int>> names_;
};

// ---- Instructions ----

enum class Op : uint8_t {
  kChar, kAny, kClass,          // one code point (the atoms)
  kSplit,                       // try x, on failure y
  kJump,                        // go to x
  kSave,                        // register a = position
  kStart, kEnd, kWordBoundary, kNotWordBoundary,
  kBackref,                     // group a
  kLook,                        // sub-program at pc + 1, continue at x
  kRepeatStart,                 // counter a = 0
  kRepeatLoop,                  // decide on another iteration of counter a; exit at x
  kRepeatBody,                  // mark the iteration start (register b), clear groups [x, y)
  kRepeatEnd,                   // refuse an empty iteration past the minimum, count, go to x
  kSimpleRepeat,                // repeat the atom at pc + 1, continue at pc + 2
  kMatch,
};

struct Inst {
  Op op;
  bool backward = false;
  bool flag = false;  // greedy for repeats, negative for lookarounds
  char32_t c = 0;
  uint32_t a = 0, b = 0;
  uint32_t min = 0, max = 0;
  size_t x = 0, y = 0;
};

}  // namespace

struct Regex::Program {
  std::vector<Inst> code;
  std::vector<CharSet> classes;
  bool ignore_case = false;
  bool anchored = false;
  size_t groups = 0;
  size_t registers = 0;
};

namespace {

class Compiler {
 public:
  Compiler(Regex::Program& program, const Parser& parser) : p_(program), parser_(parser) {
    p_.registers = 2 * (p_.groups + 1);
  }

  void emit(const Node& n, bool backward) {
    switch (n.kind) {
      case Node::Kind::kEmpty:
        return;
      case Node::Kind::kChar:
        push({.op = Op::kChar, .backward = backward, .c = n.c});
        return;
      case Node::Kind::kAny:
        push({.op = Op::kAny, .backward = backward});
        return;
      case Node::Kind::kClass:
        push({.op = Op::kClass, .backward = backward, .a = static_cast<uint32_t>(n.class_index)});
        return;
      case Node::Kind::kSequence:
        if (backward) {
          for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) emit(**it, backward);
        } else {
          for (const auto& child : n.children) emit(*child, backward);
        }
        return;
      case Node::Kind::kAlternation:
        alternation(n, backward);
        return;
      case Node::Kind::kGroup:
        group(n, backward);
        return;
      case Node::Kind::kBackref:
        push({.op = Op::kBackref, .backward = backward, .a = static_cast<uint32_t>(n.capture)});
        return;
      case Node::Kind::kNamedBackref: {
        const int index = parser_.group_named(n.name);
        if (index == 0) throw SyntaxError{"invalid named capture referenced"};
        push({.op = Op::kBackref, .backward = backward, .a = static_cast<uint32_t>(index)});
        return;
      }
      case Node::Kind::kStart: push({.op = Op::kStart}); return;
      case Node::Kind::kEnd: push({.op = Op::kEnd}); return;
      case Node::Kind::kWordBoundary: push({.op = Op::kWordBoundary}); return;
      case Node::Kind::kNotWordBoundary: push({.op = Op::kNotWordBoundary}); return;
      case Node::Kind::kLook: {
        const size_t look = push({.op = Op::kLook, .flag = n.negative});
        emit(*n.children[0], !n.ahead);
        push({.op = Op::kMatch});
        p_.code[look].x = p_.code.size();
        return;
      }
      case Node::Kind::kRepeat:
        repeat(n, backward);
        return;
    }
  }

  size_t push(Inst inst) {
    p_.code.push_back(inst);
    return p_.code.size() - 1;
  }

 private:
  void alternation(const Node& n, bool backward) {
    std::vector<size_t> jumps;
    for (size_t k = 0; k < n.children.size(); ++k) {
      if (k + 1 < n.children.size()) {
        const size_t split = push({.op = Op::kSplit});
        p_.code[split].x = split + 1;
        emit(*n.children[k], backward);
        jumps.push_back(push({.op = Op::kJump}));
        p_.code[split].y = p_.code.size();
      } else {
        emit(*n.children[k], backward);
      }
    }
    for (size_t j : jumps) p_.code[j].x = p_.code.size();
  }

  void group(const Node& n, bool backward) {
    if (n.capture == 0) {
      emit(*n.children[0], backward);
      return;
    }
    const auto start = static_cast<uint32_t>(2 * n.capture);
    push({.op = Op::kSave, .a = backward ? start + 1 : start});
    emit(*n.children[0], backward);
    push({.op = Op::kSave, .a = backward ? start : start + 1});
  }

  static bool is_single_atom(const Node& n) {
    return n.kind == Node::Kind::kChar || n.kind == Node::Kind::kAny || n.kind == Node::Kind::kClass;
  }

  void repeat(const Node& n, bool backward) {
    const Node& child = *n.children[0];
    if (n.max == 0) return;
    if (is_single_atom(child)) {
      push({.op = Op::kSimpleRepeat, .backward = backward, .flag = n.greedy, .min = n.min,
            .max = n.max});
      emit(child, backward);
      return;
    }
    const auto counter = static_cast<uint32_t>(p_.registers++);
    const auto mark = static_cast<uint32_t>(p_.registers++);
    push({.op = Op::kRepeatStart, .a = counter});
    const size_t loop = push({.op = Op::kRepeatLoop, .flag = n.greedy, .a = counter, .min = n.min,
                              .max = n.max});
    push({.op = Op::kRepeatBody, .a = counter, .b = mark,
          .x = static_cast<size_t>(n.first_capture), .y = static_cast<size_t>(n.last_capture)});
    emit(child, backward);
    push({.op = Op::kRepeatEnd, .a = counter, .b = mark, .min = n.min, .x = loop});
    p_.code[loop].x = p_.code.size();
  }

  Regex::Program& p_;
  const Parser& parser_;
};

// ---- Matching ----

// One matcher serves one exec: its bounds cover every start position and lookaround together.
class Matcher {
 public:
  Matcher(const Regex::Program& program, const std::u32string& input)
      : p_(program), in_(input), n_(static_cast<int64_t>(input.size())) {}

  // Whether a bound was reached; every run then answers false.
  bool gave_up() const { return gave_up_; }

  // Runs the program from `pc` at `pos` with `regs`; on success `regs` hold the match.
  bool run(size_t pc, int64_t pos, std::vector<int64_t>& regs) {
    std::vector<Entry> stack;
    auto set_reg = [&](uint32_t r, int64_t value) {
      stack.push_back({Entry::kRestore, 0, 0, 0, r, regs[r]});
      regs[r] = value;
    };
    while (true) {
      if (++steps_ > kMaxMatchSteps || held_ + stack.size() > kMaxBacktrackEntries) {
        gave_up_ = true;
        return false;
      }
      const Inst& inst = p_.code[pc];
      bool ok = true;
      switch (inst.op) {
        case Op::kChar:
        case Op::kAny:
        case Op::kClass:
          ok = step_atom(inst, pos);
          ++pc;
          break;
        case Op::kSplit:
          stack.push_back({Entry::kBranch, inst.y, pos, 0, 0, 0});
          pc = inst.x;
          break;
        case Op::kJump:
          pc = inst.x;
          break;
        case Op::kSave:
          set_reg(inst.a, pos);
          ++pc;
          break;
        case Op::kStart:
          ok = pos == 0;
          ++pc;
          break;
        case Op::kEnd:
          ok = pos == n_;
          ++pc;
          break;
        case Op::kWordBoundary:
        case Op::kNotWordBoundary: {
          const bool boundary = is_word(pos - 1) != is_word(pos);
          ok = boundary == (inst.op == Op::kWordBoundary);
          ++pc;
          break;
        }
        case Op::kBackref:
          ok = step_backref(inst, regs, pos);
          ++pc;
          break;
        case Op::kLook: {
          std::vector<int64_t> inner = regs;
          held_ += stack.size();
          const bool matched = run(pc + 1, pos, inner);
          held_ -= stack.size();
          if (gave_up_) return false;
          ok = matched != inst.flag;
          if (ok && matched) {
            for (uint32_t r = 0; r < regs.size(); ++r) {
              if (inner[r] != regs[r]) set_reg(r, inner[r]);
            }
          }
          pc = inst.x;
          break;
        }
        case Op::kRepeatStart:
          set_reg(inst.a, 0);
          ++pc;
          break;
        case Op::kRepeatLoop: {
          const auto count = static_cast<uint32_t>(regs[inst.a]);
          if (count < inst.min) {
            ++pc;
          } else if (count >= inst.max) {
            pc = inst.x;
          } else if (inst.flag) {
            stack.push_back({Entry::kBranch, inst.x, pos, 0, 0, 0});
            ++pc;
          } else {
            stack.push_back({Entry::kBranch, pc + 1, pos, 0, 0, 0});
            pc = inst.x;
          }
          break;
        }
        case Op::kRepeatBody:
          set_reg(inst.b, pos);
          for (size_t g = inst.x; g < inst.y; ++g) {
            set_reg(static_cast<uint32_t>(2 * g), -1);
            set_reg(static_cast<uint32_t>(2 * g + 1), -1);
          }
          ++pc;
          break;
        case Op::kRepeatEnd: {
          const auto count = static_cast<uint32_t>(regs[inst.a]);
          if (count >= inst.min && pos == regs[inst.b]) {
            ok = false;
            break;
          }
          set_reg(inst.a, count + 1);
          pc = inst.x;
          break;
        }
        case Op::kSimpleRepeat:
          ok = start_simple_repeat(inst, pc, pos, stack);
          pc += 2;
          break;
        case Op::kMatch:
          return true;
      }
      if (ok) continue;
      if (!backtrack(stack, regs, pc, pos)) return false;
    }
  }

 private:
  struct Entry {
    enum Kind : uint8_t { kBranch, kRestore, kGreedy, kLazy } kind;
    size_t pc;
    int64_t pos;    // branch: position to resume at; repeats: where the repeat started
    uint32_t count; // repeats: atoms currently taken
    uint32_t reg;
    int64_t old;
  };

  bool backtrack(std::vector<Entry>& stack, std::vector<int64_t>& regs, size_t& pc,
                 int64_t& pos) const {
    while (!stack.empty()) {
      Entry e = stack.back();
      stack.pop_back();
      switch (e.kind) {
        case Entry::kRestore:
          regs[e.reg] = e.old;
          break;
        case Entry::kBranch:
          pc = e.pc;
          pos = e.pos;
          return true;
        case Entry::kGreedy: {
          const Inst& repeat = p_.code[e.pc];
          --e.count;
          if (e.count > repeat.min) stack.push_back(e);
          pc = e.pc + 2;
          pos = repeat.backward ? e.pos - e.count : e.pos + e.count;
          return true;
        }
        case Entry::kLazy: {
          const Inst& repeat = p_.code[e.pc];
          int64_t at = repeat.backward ? e.pos - e.count : e.pos + e.count;
          if (e.count >= repeat.max || !step_atom(p_.code[e.pc + 1], at)) break;
          ++e.count;
          if (e.count < repeat.max) stack.push_back(e);
          pc = e.pc + 2;
          pos = at;
          return true;
        }
      }
    }
    return false;
  }

  bool start_simple_repeat(const Inst& repeat, size_t pc, int64_t& pos,
                           std::vector<Entry>& stack) {
    const Inst& atom = p_.code[pc + 1];
    const int64_t start = pos;
    const uint32_t limit = repeat.flag ? repeat.max : repeat.min;
    uint32_t count = 0;
    while (count < limit && step_atom(atom, pos)) ++count;
    steps_ += count;
    if (count < repeat.min) return false;
    if (repeat.flag) {
      if (count > repeat.min) stack.push_back({Entry::kGreedy, pc, start, count, 0, 0});
    } else if (count < repeat.max) {
      stack.push_back({Entry::kLazy, pc, start, count, 0, 0});
    }
    return true;
  }

  // Matches one atom at `pos` (before it when backward) and moves past it.
  bool step_atom(const Inst& atom, int64_t& pos) const {
    const int64_t at = atom.backward ? pos - 1 : pos;
    if (at < 0 || at >= n_) return false;
    const char32_t ch = in_[static_cast<size_t>(at)];
    bool ok = false;
    switch (atom.op) {
      case Op::kChar: ok = (p_.ignore_case ? fold_case(ch) : ch) == atom.c; break;
      case Op::kAny: ok = !is_line_terminator(ch); break;
      case Op::kClass: ok = p_.classes[atom.a].contains(ch); break;
      default: break;
    }
    if (ok) pos = atom.backward ? pos - 1 : pos + 1;
    return ok;
  }

  bool step_backref(const Inst& inst, const std::vector<int64_t>& regs, int64_t& pos) const {
    const int64_t start = regs[2 * inst.a];
    const int64_t end = regs[2 * inst.a + 1];
    if (start < 0 || end < 0) return true;
    const int64_t length = end - start;
    const int64_t from = inst.backward ? pos - length : pos;
    if (from < 0 || from + length > n_) return false;
    for (int64_t k = 0; k < length; ++k) {
      char32_t a = in_[static_cast<size_t>(start + k)];
      char32_t b = in_[static_cast<size_t>(from + k)];
      if (p_.ignore_case) {
        a = fold_case(a);
        b = fold_case(b);
      }
      if (a != b) return false;
    }
    pos = inst.backward ? from : from + length;
    return true;
  }

  bool is_word(int64_t at) const {
    if (at < 0 || at >= n_) return false;
    const char32_t c = in_[static_cast<size_t>(at)];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  const Regex::Program& p_;
  const std::u32string& in_;
  int64_t n_;
  uint64_t steps_ = 0;
  size_t held_ = 0;  // entries kept by the runs that wait for a lookaround
  bool gave_up_ = false;
};

}  // namespace

Regex::Regex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

Result<Regex> Regex::compile(std::string_view pattern, bool ignore_case) {
  auto program = std::make_shared<Program>();
  program->ignore_case = ignore_case;
  try {
    Parser parser(decode_utf8(pattern), ignore_case, program->classes);
    NodePtr root = parser.parse();
    program->groups = static_cast<size_t>(parser.group_count());
    Compiler compiler(*program, parser);
    compiler.push({.op = Op::kSave, .a = 0});
    compiler.emit(*root, false);
    compiler.push({.op = Op::kSave, .a = 1});
    compiler.push({.op = Op::kMatch});
  } catch (const SyntaxError& e) {
    return fail("invalid regular expression: " + e.reason);
  } catch (const TooDeeplyNested&) {
    return fail("too deeply nested");
  }
  program->anchored = program->code.size() > 1 && program->code[1].op == Op::kStart;
  return Regex(std::move(program));
}

Result<std::optional<Regex::Captures>> Regex::exec(std::string_view input) const {
  const std::u32string text = decode_utf8(input);
  Matcher matcher(*program_, text);
  const int64_t last_start = program_->anchored ? 0 : static_cast<int64_t>(text.size());
  for (int64_t start = 0; start <= last_start; ++start) {
    std::vector<int64_t> regs(program_->registers, -1);
    if (!matcher.run(0, start, regs)) {
      if (matcher.gave_up()) return fail("too many backtracking steps");
      continue;
    }
    Captures captures;
    for (size_t g = 1; g <= program_->groups; ++g) {
      const int64_t s = regs[2 * g], e = regs[2 * g + 1];
      if (s < 0 || e < 0) {
        captures.emplace_back(std::nullopt);
      } else {
        captures.emplace_back(encode_utf8(std::u32string_view(text).substr(
            static_cast<size_t>(s), static_cast<size_t>(e - s))));
      }
    }
    return std::optional<Captures>(std::move(captures));
  }
  return std::optional<Captures>();
}

size_t Regex::group_count() const { return program_->groups; }

}  // namespace tulvik::net
