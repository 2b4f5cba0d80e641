/*
 * Looks up a command's arguments by key and words each failure, a missing key or a value of the
 * wrong kind, as one error naming both key and command.
 */
#include "host/command_args.hpp"

#include <fmt/format.h>

#include "support/json_record.hpp"

namespace tulvik {

Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Result<nlohmann::json> CommandArgs::value(std::string_view key) const {
  // Arguments that are not a JSON object take the missing-key path too.
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return *it;
  }
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return record<std::string>(key, [](const nlohmann::json& v) -> Result<std::string> {
    auto checked = check_kind(v, FieldKind::Text);
    if (!checked) return checked.take_error();
    return v.get<std::string>();
  });
}

}  // namespace tulvik
