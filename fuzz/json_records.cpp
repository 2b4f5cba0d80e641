// JSON from peers (web-service and Supabase answers, Realtime frames, the release manifest): the strict
// parser, then the records read from it. The input is the JSON text. The parsed value is read by the
// public record readers (the refresh answer, the embody status, a Realtime job at the depths a frame
// holds it, the manifest's version) and, with the record reader itself, as a record with a field of
// every kind, all required and all optional, in the object and in the array form. Invariants: every
// error text is valid UTF-8 (errors reach logs and JSON answers), and a field that the record reader
// accepted converts to its kind's C++ type as the readers convert it.
#include <array>
#include <string>
#include <vector>

#include "features/account/auth.hpp"
#include "features/bridge/bridge_realtime.hpp"
#include "features/embody/embody.hpp"
#include "fuzz_support.hpp"
#include "support/semver.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace {

using tulvik::FieldKind;
using tulvik::FieldSpec;
using nlohmann::json;

template <class T>
void check_error(const tulvik::Result<T>& read) {
  if (!read) tulvik::fuzz::check(tulvik::is_valid_utf8(read.error()), "an error text is UTF-8", read.error());
}

constexpr std::array<FieldSpec, 7> fields_of_every_kind(bool required) {
  return {{
      {"text", FieldKind::Text, required},
      {"int", FieldKind::Int64, required},
      {"uint", FieldKind::UInt64, required},
      {"bool", FieldKind::Bool, required},
      {"float", FieldKind::Float, required},
      {"texts", FieldKind::TextList, required},
      {"any", FieldKind::Any, required},
  }};
}

// Converts a value accepted as `kind` the way the record readers do; a type error would throw.
void convert(const json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: (void)value.get<std::string>(); break;
    case FieldKind::Int64: (void)value.get<int64_t>(); break;
    case FieldKind::UInt64: (void)value.get<uint64_t>(); break;
    case FieldKind::Bool: (void)value.get<bool>(); break;
    case FieldKind::Float: (void)value.get<double>(); break;
    case FieldKind::TextList: (void)value.get<std::vector<std::string>>(); break;
    case FieldKind::Any: break;
  }
}

void read_every_kind(const json& value, bool required) {
  static constexpr auto kRequired = fields_of_every_kind(true);
  static constexpr auto kOptional = fields_of_every_kind(false);
  const auto& fields = required ? kRequired : kOptional;
  auto record = tulvik::read_record(value, "EveryKind", fields);
  check_error(record);
  if (!record) return;
  for (const FieldSpec& field : fields) {
    const json& value = record->at(field.name);
    if (!value.is_null()) convert(value, field.kind);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = tulvik::parse_json(tulvik::fuzz::as_text(data, size));
  check_error(parsed);
  if (!parsed) return 0;
  const json& value = *parsed;

  read_every_kind(value, true);
  read_every_kind(value, false);
  check_error(tulvik::session_from_value(value));
  check_error(tulvik::embody_status_from_value(value));
  const json& broadcast = tulvik::member_or_null(value, "payload");
  for (const json* payload : {&value, &broadcast, &tulvik::member_or_null(broadcast, "payload")}) {
    (void)tulvik::read_remote_job(*payload);
  }
  if (auto version = tulvik::string_member(value, "version")) check_error(tulvik::parse_semver(*version));
  return 0;
}
