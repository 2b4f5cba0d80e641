// The compiler of the regular-expression matcher: emits the instructions of each syntax tree node,
// in reverse order inside lookbehinds.
#include "url/url_regex_compiler.hpp"

#include <utility>

namespace tulvik::url::regex {

namespace {

class Compiler {
 public:
  // Registers 0 and 1 belong to the whole match and each group has the next pair, so one group
  // needs 4. repeat() takes further registers beyond these, so the group count must be set first.
  Compiler(Regex::Program& program, const SyntaxTree& tree) : p_(program), tree_(tree) {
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
        // A lookbehind reads the text from right to left, so the last child has to be matched
        // first.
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
        // The name is looked up in the finished tree, so a reference may stand before its group.
        const int index = tree_.group_named(n.name);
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
        // The body's direction comes from the lookaround itself, not from the code around it. It
        // ends in its own kMatch, and x, filled in once the body's length is known, points past
        // it.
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
  // Each branch but the last is preceded by a split and followed by a jump to the common end.
  // Counting from 0, "a|b" becomes split (x 1, y 3), char a, jump (x 4), char b.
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
    // Going backward, the group's end is reached first, so the two saves swap registers: group 1
    // writes 3 and then 2. The start register thus still holds the lower position.
    push({.op = Op::kSave, .a = backward ? start + 1 : start});
    emit(*n.children[0], backward);
    push({.op = Op::kSave, .a = backward ? start : start + 1});
  }

  static bool is_single_atom(const Node& n) {
    return n.kind == Node::Kind::kChar || n.kind == Node::Kind::kAny || n.kind == Node::Kind::kClass;
  }

  void repeat(const Node& n, bool backward) {
    const Node& child = *n.children[0];
    // With a maximum of zero the child emits no code at all.
    if (n.max == 0) return;
    // A single atom is exactly one instruction, placed right behind kSimpleRepeat, and needs no
    // registers.
    if (is_single_atom(child)) {
      push({.op = Op::kSimpleRepeat, .backward = backward, .flag = n.greedy, .min = n.min,
            .max = n.max});
      emit(child, backward);
      return;
    }
    // Every other repeat gets its own counter and mark registers, so nested repeats do not share
    // state. The layout is start, loop, body, child, end: the end instruction holds the loop's
    // index, and the loop's exit is filled in last.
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
  const SyntaxTree& tree_;
};

}  // namespace

Regex::Program compile_program(SyntaxTree tree, bool ignore_case) {
  Regex::Program program;
  program.ignore_case = ignore_case;
  program.groups = static_cast<size_t>(tree.groups);
  program.classes = std::move(tree.classes);
  // The classes have been moved out of the tree by now; the compiler uses only their indexes,
  // along with the nodes and the group names.
  Compiler compiler(program, tree);
  compiler.push({.op = Op::kSave, .a = 0});
  compiler.emit(*tree.root, false);
  compiler.push({.op = Op::kSave, .a = 1});
  compiler.push({.op = Op::kMatch});
  // Instruction 0 is the save of the match start, so a leading "^" shows up at index 1. "^a|b" has
  // a split there and is not marked, since its second branch may match anywhere.
  program.anchored = program.code.size() > 1 && program.code[1].op == Op::kStart;
  return program;
}

}  // namespace tulvik::url::regex
