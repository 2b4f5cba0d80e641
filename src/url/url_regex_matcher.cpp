// The matcher of regular expressions: one loop over the program's instructions that keeps its choice
// points and register changes on a heap stack and undoes them on failure.
#include "url/url_regex_matcher.hpp"

#include <utility>

namespace tulvik::url::regex {

namespace {

// The steps one exec may take (instructions run plus code points that repeats consume) and the
// choice points and register changes it may hold for backtracking (tens of megabytes). Far more than
// URL-sized inputs need with any pattern that does not backtrack without end.
constexpr uint64_t kMaxMatchSteps = uint64_t{1} << 24;
constexpr size_t kMaxBacktrackEntries = size_t{1} << 20;

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// One matcher serves one exec: its bounds cover every start position and lookaround together.
class Matcher {
 public:
  // Keeps references to the program and the input, so both must outlive the matcher.
  Matcher(const Regex::Program& program, const std::u32string& input)
      : p_(program), in_(input), n_(static_cast<int64_t>(input.size())) {}

  // Whether a bound was reached; every run then answers false.
  bool gave_up() const { return gave_up_; }

  // Runs the program from `pc` at `pos` with `regs`; on success `regs` hold the match.
  bool run(size_t pc, int64_t pos, std::vector<int64_t>& regs) {
    // Each run owns its stack, so once a lookaround's run returns, its choice points are gone and
    // the outer run cannot backtrack into it.
    std::vector<Entry> stack;
    // Records the old value before overwriting it. Entries are popped newest first, so several
    // writes to one register unwind back to the oldest value.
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
          // A failed step may leave `pc` already advanced; that is harmless, because backtrack
          // sets both `pc` and `pos` before the loop goes on.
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
          // At position 0 before a letter the left side counts as no word character, so this is a
          // boundary; in an empty input both sides are false and there is none.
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
          // The inner run works on a copy, so a failed or negative lookaround leaves the outer
          // registers as they were.
          std::vector<int64_t> inner = regs;
          // The inner run sees only its own stack, so the entries waiting here are added to
          // `held_` to count against the same bound.
          held_ += stack.size();
          const bool matched = run(pc + 1, pos, inner);
          held_ -= stack.size();
          if (gave_up_) return false;
          ok = matched != inst.flag;
          // Only a positive lookaround gets here. Its captures are copied through set_reg, so
          // backtracking past the lookaround takes them back.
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
          // With {2,4}, counts 0 and 1 enter the body without a choice point, counts 2 and 3 leave
          // one for the other way, and count 4 exits.
          const auto count = static_cast<uint32_t>(regs[inst.a]);
          if (count < inst.min) {
            ++pc;
          } else if (count >= inst.max) {
            pc = inst.x;
          } else if (inst.flag) {
            stack.push_back({Entry::kBranch, inst.x, pos, 0, 0, 0});
            ++pc;
          } else {
            // A lazy repeat tries the exit first and keeps another iteration as the fallback.
            stack.push_back({Entry::kBranch, pc + 1, pos, 0, 0, 0});
            pc = inst.x;
          }
          break;
        }
        case Op::kRepeatBody:
          set_reg(inst.b, pos);
          // Groups inside the repeat start each iteration unset, so a capture from the previous
          // iteration cannot leak into this one.
          for (size_t g = inst.x; g < inst.y; ++g) {
            set_reg(static_cast<uint32_t>(2 * g), -1);
            set_reg(static_cast<uint32_t>(2 * g + 1), -1);
          }
          ++pc;
          break;
        case Op::kRepeatEnd: {
          const auto count = static_cast<uint32_t>(regs[inst.a]);
          // An empty iteration past the minimum would repeat forever at the same position, so it
          // fails and an earlier choice is resumed. Below the minimum it is counted, which lets an
          // empty body reach a required count.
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
          // Skips the repeat and its atom; the call above still needs the old `pc` to find that
          // atom.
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
  // `kind` decides which fields matter: kRestore uses `reg` and `old`, kBranch uses `pc` and
  // `pos`, and the two repeat kinds use `pc` (of the kSimpleRepeat instruction), `pos` and
  // `count`.
  struct Entry {
    enum Kind : uint8_t { kBranch, kRestore, kGreedy, kLazy } kind;
    size_t pc;
    int64_t pos;    // branch: position to resume at; repeats: where the repeat started
    uint32_t count; // repeats: atoms currently taken
    uint32_t reg;
    int64_t old;
  };

  // Pops entries until one offers an untried way on, undoing register changes as it passes them.
  // False means the stack is empty and this run has nothing left to try.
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
          // Gives back one atom. With a minimum of 1 and 3 atoms taken, it resumes at 2 and keeps
          // the entry, then at 1 and drops it. The position can be computed because an atom is
          // exactly one code point.
          --e.count;
          if (e.count > repeat.min) stack.push_back(e);
          pc = e.pc + 2;
          pos = repeat.backward ? e.pos - e.count : e.pos + e.count;
          return true;
        }
        case Entry::kLazy: {
          const Inst& repeat = p_.code[e.pc];
          int64_t at = repeat.backward ? e.pos - e.count : e.pos + e.count;
          // When the next atom does not match, the entry is dropped and the loop goes on to an
          // older one.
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

  // Takes as many atoms as it can when greedy, or just the minimum when lazy, and leaves one entry
  // for all the other lengths instead of one per atom. For [0-9]{2,4} on "12345" it takes 4, and
  // the entry can later fall back to 3 and 2.
  bool start_simple_repeat(const Inst& repeat, size_t pc, int64_t& pos,
                           std::vector<Entry>& stack) {
    const Inst& atom = p_.code[pc + 1];
    const int64_t start = pos;
    const uint32_t limit = repeat.flag ? repeat.max : repeat.min;
    uint32_t count = 0;
    while (count < limit && step_atom(atom, pos)) ++count;
    // Charged after the loop and tested at the next instruction, so one repeat can pass the bound
    // by no more than the input's length.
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
      // Only the input is folded here; the parser's char_node has already folded the pattern's
      // character.
      case Op::kChar: ok = (p_.ignore_case ? fold_case(ch) : ch) == atom.c; break;
      case Op::kAny: ok = !is_line_terminator(ch); break;
      // No folding is needed, since the parser closes class sets over case.
      case Op::kClass: ok = p_.classes[atom.a].contains(ch); break;
      default: break;
    }
    if (ok) pos = atom.backward ? pos - 1 : pos + 1;
    return ok;
  }

  // For (ab)\1 on "abab" the group holds 0 and 2, so the text from 2 is compared and `pos` becomes
  // 4. Backward, the compared text ends at `pos`, which then moves to its start.
  bool step_backref(const Inst& inst, const std::vector<int64_t>& regs, int64_t& pos) const {
    const int64_t start = regs[2 * inst.a];
    const int64_t end = regs[2 * inst.a + 1];
    // A group that is unset or not yet closed matches the empty string.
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
  // Signed like the positions, so that the position before the start, -1, compares correctly.
  int64_t n_;
  uint64_t steps_ = 0;
  size_t held_ = 0;  // entries kept by the runs that wait for a lookaround
  bool gave_up_ = false;
};

}  // namespace

Result<std::optional<std::vector<int64_t>>> find_match(const Regex::Program& program,
                                                      const std::u32string& input) {
  Matcher matcher(program, input);
  // The end of the input is a start position too, so an empty match can be found there: "abc"
  // tries 0 to 3.
  const int64_t last_start = program.anchored ? 0 : static_cast<int64_t>(input.size());
  for (int64_t start = 0; start <= last_start; ++start) {
    std::vector<int64_t> regs(program.registers, -1);
    if (matcher.run(0, start, regs)) return std::optional<std::vector<int64_t>>(std::move(regs));
    // A run that gave up also answers false, so this check keeps it from passing for "no match".
    if (matcher.gave_up()) return fail("too many backtracking steps");
  }
  return std::optional<std::vector<int64_t>>();
}

}  // namespace tulvik::url::regex
