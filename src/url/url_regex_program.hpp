// The compiled form of a regular expression: the instruction list the compiler writes and the matcher
// runs, with the sets that its class instructions test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "url/url_regex.hpp"
#include "url/url_regex_charset.hpp"

namespace tulvik::url {

namespace regex {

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

}  // namespace regex

// Registers 2g and 2g + 1 hold where group g starts and ends (group 0 is the whole match), -1 while
// it has taken no part; the repeats' counters and marks follow them.
struct Regex::Program {
  std::vector<regex::Inst> code;
  std::vector<regex::CharSet> classes;
  bool ignore_case = false;
  bool anchored = false;  // the match can only start at position 0
  size_t groups = 0;
  size_t registers = 0;
};

}  // namespace tulvik::url
