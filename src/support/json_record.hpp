// Strict JSON reading: parsing text with duplicate-key detection, and reading records (objects with
// named fields, or the positional array form) with the error texts that the page and the logs show.
//
// Error texts:
//   "missing field `x`"                     a required field is absent
//   "duplicate field `x`"                   a key appears twice in one object
//   "invalid type: <found>, expected <exp>" a value of the wrong JSON type, e.g.
//                                           "invalid type: integer `5`, expected a string",
//                                           "invalid type: string \"x\", expected i64",
//                                           "invalid type: null, expected a boolean",
//                                           "invalid type: map, expected a sequence"
//   "invalid value: integer `-1`, expected u64"
//   "invalid length N, expected struct X with K elements"   positional form with too few elements
//   "invalid length N, expected fewer elements in array"    positional form with too many
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace tulvik {

// The deepest nesting of arrays and objects that is read: `[[1]]` is nested two levels deep. Copies
// and comparisons of a value recurse once per level, so deeper values from outside are refused.
inline constexpr size_t kMaxJsonNesting = 512;

// Parses `text` as one JSON document. Fails with "duplicate field `x`" for a key repeated within one
// object, with "nesting too deep" for arrays and objects nested deeper than kMaxJsonNesting (before the
// rest is read), and with the parser's message followed by " at line L column C" for malformed text
// or a number beyond the range of a double. No error of the JSON library escapes as an exception.
Result<nlohmann::json> parse_json(std::string_view text);

// Fails with "nesting too deep" when `value` nests arrays and objects deeper than kMaxJsonNesting. For
// values that were not read by `parse_json`; it does not recurse, whatever the depth.
Result<void> check_nesting(const nlohmann::json& value);

enum class FieldKind { Text, Int64, UInt64, Bool, Float, TextList, Any };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
};

// A record that `read_record` accepted: one value per field, looked up by the field's name. Every
// value has the kind of its field, and an absent optional field is null, so `get` never fails for a
// required field and `optional` never fails. The record refers to the fields it was read with, which
// must outlive it. Naming a field the record does not have is a mistake in the caller and aborts.
class Record {
 public:
  Record(std::span<const FieldSpec> fields, std::vector<nlohmann::json> values)
      : fields_(fields), values_(std::move(values)) {}

  // The field's value; null for an absent optional field.
  const nlohmann::json& at(std::string_view name) const;

  // The field's value converted to T (std::string, int64_t, bool, std::vector<std::string>, ...).
  template <class T>
  T get(std::string_view name) const {
    return at(name).get<T>();
  }

  // The field's value converted to T, or none when the field is absent.
  template <class T>
  std::optional<T> optional(std::string_view name) const {
    const nlohmann::json& value = at(name);
    if (value.is_null()) return std::nullopt;
    return value.get<T>();
  }

 private:
  std::span<const FieldSpec> fields_;
  std::vector<nlohmann::json> values_;
};

// Reads `value` as the record `record_name` with `fields`. Object members are matched by name (other
// members are ignored); an array is read positionally, one element per field in order. Null counts as
// absent for an optional field. Answers the record, or the first error.
Result<Record> read_record(const nlohmann::json& value, std::string_view record_name,
                           std::span<const FieldSpec> fields);

// Checks one value against a kind; `Any` accepts everything. Used by `read_record` and by argument
// decoding.
Result<void> check_kind(const nlohmann::json& value, FieldKind kind);

// Lenient reading of JSON from peers: the member `name` of `value` when `value` is an object that has
// it, else null; and that member's text when it is a string, else none.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view name);
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name);

// The text as a JSON string, or null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& text);

// "integer `5`", "string \"x\"", "map", ... as used in "invalid type" texts.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace tulvik
