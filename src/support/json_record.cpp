#include "support/json_record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;

namespace {

constexpr std::string_view kNestingTooDeep = "nesting too deep";

// " at line L column C" for the character that the parser failed on; `byte` counts the characters read,
// that one included (one past the end of the text when the text ended too early). A line break that
// fails counts as the column just past the end of its line.
std::string position_text(std::string_view text, size_t byte) {
  size_t index = std::min(byte > 0 ? byte - 1 : 0, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, index - line_start + 1);
}

// The library's own description without its "[json.exception.…] " prefix, and for a syntax error also
// without the "parse error at line L, column C: " that follows it (positions are given our way). It
// quotes the text it last read, which may be invalid UTF-8; the result is made valid so that it can
// travel in JSON itself.
std::string library_message(const json::exception& e) {
  std::string_view what = e.what();
  std::string_view end_of_prefix = dynamic_cast<const json::parse_error*>(&e) != nullptr ? ": " : "] ";
  size_t cut = what.find(end_of_prefix);
  if (cut != std::string_view::npos) what.remove_prefix(cut + end_of_prefix.size());
  return utf8_lossy(what);
}

// Receives the parser's events and builds the document with the library's own builder, adding what
// that builder lacks: the refusal of repeated keys and of deep nesting, and our error texts. A handler
// that answers false stops the parser at once, so nothing past the fault is read or built.
class StrictBuilder {
 public:
  StrictBuilder(json& root, std::string_view text) : dom_(root, false), text_(text) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }

  bool start_object(size_t length) {
    if (!enter()) return false;
    open_objects_.emplace_back();
    return dom_.start_object(length);
  }
  bool key(std::string& key) {
    if (!open_objects_.back().insert(key).second) return stop(fmt::format("duplicate field `{}`", key));
    return dom_.key(key);
  }
  bool end_object() {
    open_objects_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t length) { return enter() && dom_.start_array(length); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  // `position` counts the characters read, the failing one included.
  bool parse_error(size_t position, const std::string& /*last_token*/, const json::exception& e) {
    return stop(library_message(e) + position_text(text_, position));
  }

  // Why a handler stopped the parser.
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonNesting) return stop(std::string(kNestingTooDeep));
    return true;
  }
  bool stop(std::string error) {
    error_ = std::move(error);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string_view text_;
  size_t depth_ = 0;
  // One set of seen keys per open object; arrays need no entry because keys only occur in objects.
  std::vector<std::set<std::string>> open_objects_;
  std::string error_;
};

// A string as error texts quote it: in double quotes, with quotes, backslashes and control characters
// escaped (\n, \u{1b}).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
          // U+0080 to U+009F, the second control block.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back as `value`, as error texts write numbers: "1.5", "2.0", "0.0001",
// "1e20", "1.5e-7" (plain notation for 16 digits before the point and 4 zeros after it, else exponent).
std::string float_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  int length = static_cast<int>(digits.size());
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point >= length && point <= 16) {
    out = digits + std::string(static_cast<size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (length == 1) {
    out = fmt::format("{}e{}", digits, exponent);
  } else {
    out = fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), exponent);
  }
  return sign + out;
}

std::string_view expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::Int64: return "i64";
    case FieldKind::UInt64: return "u64";
    case FieldKind::Bool: return "a boolean";
    case FieldKind::Float: return "f64";
    case FieldKind::TextList: return "a sequence";
    case FieldKind::Any: return "any value";
  }
  return "";
}

Error invalid_type(const json& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

Error invalid_value(const json& value, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

Result<Record> read_object(const json& value, std::span<const FieldSpec> fields) {
  std::vector<json> out(fields.size());
  std::vector<bool> present(fields.size(), false);
  for (const auto& [key, member] : value.items()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (member.is_null() && !fields[i].required) break;
      auto checked = check_kind(member, fields[i].kind);
      if (!checked) return checked.take_error();
      out[i] = member;
      present[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !present[i]) return fail(fmt::format("missing field `{}`", fields[i].name));
  }
  return Record(fields, std::move(out));
}

Result<Record> read_array(const json& value, std::string_view record_name, std::span<const FieldSpec> fields) {
  std::vector<json> out(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i >= value.size()) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                              record_name, fields.size()));
    }
    const json& element = value[i];
    if (element.is_null() && !fields[i].required) continue;
    auto checked = check_kind(element, fields[i].kind);
    if (!checked) return checked.take_error();
    out[i] = element;
  }
  if (value.size() > fields.size()) {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  return Record(fields, std::move(out));
}

}  // namespace

Result<json> parse_json(std::string_view text) {
  json root;
  StrictBuilder builder(root, text);
  try {
    if (json::sax_parse(text, &builder)) return root;
  } catch (const json::exception& e) {
    // The parser reports its own errors to the builder; this is for anything else the library throws.
    return fail(library_message(e));
  }
  return fail(builder.error());
}

Result<void> check_nesting(const json& value) {
  // Depth-first over the arrays and objects, with an explicit stack instead of recursion.
  std::vector<std::pair<const json*, size_t>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    if (depth > kMaxJsonNesting) return fail(std::string(kNestingTooDeep));
    for (const json& child : *node) {
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
    }
  }
  return {};
}

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded value";
  }
  return "value";
}

Result<void> check_kind(const json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::Any:
      return {};
    case FieldKind::Text:
      if (value.is_string()) return {};
      break;
    case FieldKind::Bool:
      if (value.is_boolean()) return {};
      break;
    case FieldKind::Float:
      if (value.is_number()) return {};
      break;
    case FieldKind::Int64:
      if (value.is_number_integer() && !value.is_number_unsigned()) return {};
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return {};
        return invalid_value(value, expected_text(kind));
      }
      break;
    case FieldKind::UInt64:
      if (value.is_number_unsigned()) return {};
      if (value.is_number_integer()) {
        if (value.get<int64_t>() >= 0) return {};
        return invalid_value(value, expected_text(kind));
      }
      break;
    case FieldKind::TextList:
      if (!value.is_array()) break;
      for (const json& element : value) {
        auto checked = check_kind(element, FieldKind::Text);
        if (!checked) return checked;
      }
      return {};
  }
  return invalid_type(value, expected_text(kind));
}

const json& Record::at(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return values_[i];
  }
  std::fprintf(stderr, "record has no field `%.*s`\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

Result<Record> read_record(const json& value, std::string_view record_name, std::span<const FieldSpec> fields) {
  if (value.is_object()) return read_object(value, fields);
  if (value.is_array()) return read_array(value, record_name, fields);
  return invalid_type(value, fmt::format("struct {}", record_name));
}

const json& member_or_null(const json& value, std::string_view name) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(name);
  return it == value.end() ? kNull : *it;
}

std::optional<std::string> string_member(const json& value, std::string_view name) {
  const json& found = member_or_null(value, name);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace tulvik
