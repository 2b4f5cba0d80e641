/*
 * Pins how JSON text becomes a checked record, and the exact wording of the errors on the way.
 * parse_json turns text into a value and refuses duplicate keys, numbers too large for a double
 * and deep nesting; read_record then lays a table of FieldSpec entries over that value.
 * check_kind, check_nesting and describe_json_value are also tested on values built directly,
 * without the parser. Since whole error texts are compared, a change of wording has to be made
 * here as well.
 */
#include "support/json_record.hpp"

#include <gtest/gtest.h>

#include "support/deep_json.hpp"
#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;

namespace {

// The shape of the stored session: two required texts, then three optional fields.
constexpr FieldSpec kSession[] = {
    {"access_token", FieldKind::Text, true},  {"refresh_token", FieldKind::Text, true},
    {"expires_at", FieldKind::Int64, false},  {"user_id", FieldKind::Text, false},
    {"email", FieldKind::Text, false},
};

// Runs a text through both steps and reduces the outcome to one string. The prefix "parse: " keeps
// a malformed test text from passing for an error of read_record.
std::string read_error(std::string_view text, std::span<const FieldSpec> fields = kSession) {
  auto parsed = parse_json(text);
  if (!parsed) return "parse: " + parsed.error();
  auto record = read_record(*parsed, "StoredSession", fields);
  return record ? "ok" : record.error();
}

TEST(ParseJson, RejectsDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(parse_json(R"({"x":[{"b":1},{"c":{"d":1,"d":2}}]})").error(), "duplicate field `d`");
  // The same key in sibling or nested objects is no duplicate.
  EXPECT_TRUE(parse_json(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})").ok());
}

TEST(ParseJson, MalformedTextNamesLineAndColumn) {
  auto result = parse_json("{\n  \"a\": tru\n}");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find(" at line 2 column "), std::string::npos) << result.error();
  // The JSON library begins its own messages with "[json.exception"; that prefix must not reach
  // the caller.
  EXPECT_EQ(result.error().find("[json.exception"), std::string::npos) << result.error();

  // The text has five characters, so its unexpected end is reported as column 6, one past the last
  // of them.
  auto truncated = parse_json(R"({"a":)");
  ASSERT_FALSE(truncated.ok());
  EXPECT_NE(truncated.error().find(" at line 1 column 6"), std::string::npos) << truncated.error();
  // The parser quotes what it read; the error text stays valid UTF-8 all the same.
  auto invalid = parse_json("\"\xff\"");
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(is_valid_utf8(invalid.error())) << invalid.error();
}

TEST(ParseJson, NumbersBeyondADoubleAreAnErrorWithTheirPosition) {
  // The column is that of the number's last character: "1e400" ends at column 5, and in the second
  // text the minus sign stands at column 11 and the last 9 at column 16.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
      {"{\"a\": [1, -2e999]}", "number overflow parsing '-2e999' at line 1 column 16"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), error);
  }
  // The largest finite double is still accepted, so the error begins only where the value would
  // turn infinite.
  EXPECT_TRUE(parse_json("1.7976931348623157e308").ok());
}

// `depth` arrays as the member of an object: `depth` + 1 levels.
std::string nested_text(size_t depth) { return "{\"a\":" + testing::nested_arrays_text(depth) + "}"; }
// Builds the same shape as nested_text, but directly as a value, because parse_json refuses the
// deep texts that check_nesting has to be tried on.
nlohmann::json nested_value(size_t depth) {
  nlohmann::json object = nlohmann::json::object();
  object["a"] = testing::nested_arrays(depth);
  return object;
}

TEST(ParseJson, NestingIsReadToItsLimitAndRefusedBeyond) {
  // The object around the arrays counts as a level: kMaxJsonNesting - 1 arrays reach the limit
  // exactly, and one array more passes it.
  EXPECT_TRUE(parse_json(nested_text(kMaxJsonNesting - 1)).ok());
  // The first depth is one level too many. The second is deep enough that a reader recursing
  // without a bound could exhaust its stack instead of answering an error.
  for (size_t depth : {kMaxJsonNesting, size_t{100000}}) {
    auto parsed = parse_json(nested_text(depth));
    ASSERT_FALSE(parsed.ok()) << depth;
    EXPECT_EQ(parsed.error(), "nesting too deep");
  }
  // Refused where the limit is passed, before the malformed rest is read.
  EXPECT_EQ(parse_json(std::string(kMaxJsonNesting + 1, '[') + "oops").error(), "nesting too deep");
}

TEST(CheckNesting, SameLimitAsTheParser) {
  EXPECT_TRUE(check_nesting(nested_value(kMaxJsonNesting - 1)).ok());
  // Arrays and objects both count as levels; the deepest path here has three. The library's own
  // parser builds the value, so the check does not lean on parse_json.
  EXPECT_TRUE(check_nesting(nlohmann::json::parse(R"([[1], {"a": [2]}, [[3]]])")).ok());
  for (size_t depth : {kMaxJsonNesting, size_t{100000}}) {
    auto checked = check_nesting(nested_value(depth));
    ASSERT_FALSE(checked.ok()) << depth;
    EXPECT_EQ(checked.error(), "nesting too deep");
  }
}

TEST(ReadRecord, ObjectFormMatchesByNameAndTreatsNullAsAbsent) {
  // The members stand in another order than in kSession, and the unknown `extra` is passed over
  // without an error.
  auto value = parse_json(R"({"refresh_token":"r","access_token":"a","extra":[1],"email":null,"expires_at":17})");
  ASSERT_TRUE(value.ok());
  auto record = read_record(*value, "StoredSession", kSession);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->at("access_token"), "a");
  EXPECT_EQ(record->at("refresh_token"), "r");
  EXPECT_EQ(record->at("expires_at"), 17);
  // An optional field that was left out can still be asked for and reads as null, just like
  // `email`, which was given as null.
  EXPECT_TRUE(record->at("user_id").is_null());
  EXPECT_TRUE(record->at("email").is_null());
}

TEST(ReadRecordDeathTest, NamingAFieldTheRecordLacksAborts) {
  auto value = parse_json(R"({"access_token":"a","refresh_token":"r"})");
  auto record = read_record(*value, "StoredSession", kSession);
  ASSERT_TRUE(record.ok());
  // A name outside the field table is a mistake in the calling code, so it aborts, whereas faulty
  // data comes back as an error. EXPECT_DEATH runs the statement in a child process, and the test
  // run goes on.
  EXPECT_DEATH((void)record->at("acess_token"), "record has no field `acess_token`");
}

TEST(ReadRecord, PositionalForm) {
  // Array elements are matched to the fields by their order in kSession, and null stands for an
  // absent optional field.
  EXPECT_EQ(read_error(R"(["a","r",5,null,"e"])"), "ok");
  // In this form even optional fields need their place: two elements satisfy the required fields,
  // yet five are expected.
  EXPECT_EQ(read_error(R"(["a","r"])"), "invalid length 2, expected struct StoredSession with 5 elements");
  EXPECT_EQ(read_error(R"([])"), "invalid length 0, expected struct StoredSession with 5 elements");
  EXPECT_EQ(read_error(R"(["a","r",5,null,"e",6])"), "invalid length 6, expected fewer elements in array");
  // Element types are checked before the surplus is noticed.
  EXPECT_EQ(read_error(R"([1,"r",5,null,"e",6])"), "invalid type: integer `1`, expected a string");
}

TEST(ReadRecord, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A null for a required field is a type error, not a missing field. A number's notation decides
  // its type, so 1e3 is a float although it is whole. 9223372036854775808 is one above the largest
  // i64: the type fits and the value does not, hence "invalid value" instead of "invalid type".
  const Case cases[] = {
      {R"({"access_token":"a"})", "missing field `refresh_token`"},
      {R"({})", "missing field `access_token`"},
      // Present members are type-checked before missing ones are reported.
      {R"({"expires_at":"soon"})", "invalid type: string \"soon\", expected i64"},
      {R"({"access_token":5,"refresh_token":"r"})", "invalid type: integer `5`, expected a string"},
      {R"({"access_token":null,"refresh_token":"r"})", "invalid type: null, expected a string"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"access_token":"a","refresh_token":"r","user_id":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"access_token":"a","refresh_token":"r","email":{}})", "invalid type: map, expected a string"},
      {R"({"access_token":"a","refresh_token":["r"]})", "invalid type: sequence, expected a string"},
      {R"("session")", "invalid type: string \"session\", expected struct StoredSession"},
      {R"(42)", "invalid type: integer `42`, expected struct StoredSession"},
      {R"(null)", "invalid type: null, expected struct StoredSession"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(CheckKind, KindsAndTheirTexts) {
  struct Case {
    json value;
    FieldKind kind;
    const char* error;  // null when accepted
  };
  // An integer passes as Float, but 1.0 does not pass as UInt64. TextList looks into the array and
  // reports the first element that is no string, and Any accepts even null.
  const Case cases[] = {
      {json(5), FieldKind::UInt64, nullptr},
      {json(-1), FieldKind::UInt64, "invalid value: integer `-1`, expected u64"},
      {json(1.0), FieldKind::UInt64, "invalid type: floating point `1.0`, expected u64"},
      {json(-7), FieldKind::Int64, nullptr},
      {json(3), FieldKind::Float, nullptr},
      {json(2.5), FieldKind::Float, nullptr},
      {json("x"), FieldKind::Float, "invalid type: string \"x\", expected f64"},
      {json(false), FieldKind::Bool, nullptr},
      {json(nullptr), FieldKind::Bool, "invalid type: null, expected a boolean"},
      {json::array({"a", "b"}), FieldKind::TextList, nullptr},
      {json::object(), FieldKind::TextList, "invalid type: map, expected a sequence"},
      {json::array({"a", 2}), FieldKind::TextList, "invalid type: integer `2`, expected a string"},
      {json(nullptr), FieldKind::Any, nullptr},
  };
  for (const Case& c : cases) {
    auto checked = check_kind(c.value, c.kind);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is asked of a
      // failed result alone.
      EXPECT_TRUE(checked.ok()) << c.value.dump() << ": " << checked.error();
    } else {
      EXPECT_EQ(checked.ok() ? "ok" : checked.error(), c.error) << c.value.dump();
    }
  }
}

TEST(DescribeJsonValue, FloatsAndEscapedStrings) {
  // A whole float keeps its ".0", which tells it from an integer in the error texts. Large and
  // small values take an exponent without a plus sign or padding zeros. Quotes, backslashes and
  // control characters are escaped, while "ü" and "ß" stay as they are.
  const std::pair<json, const char*> cases[] = {
      {json(0.5), "floating point `0.5`"},
      {json(0.0001), "floating point `0.0001`"},
      {json(1e20), "floating point `1e20`"},
      {json(1.5e-7), "floating point `1.5e-7`"},
      {json(-2.0), "floating point `-2.0`"},
      {json(123456.75), "floating point `123456.75`"},
      {json(std::string("a\"b\\c\nd\x01")), "string \"a\\\"b\\\\c\\nd\\u{1}\""},
      {json("Grüße"), "string \"Grüße\""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text);
}

}  // namespace
}  // namespace tulvik
