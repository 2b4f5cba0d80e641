#include "host/host.hpp"

#include <fmt/format.h>

namespace tulvik {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> Host::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return emit_checked(event, payload);
}

}  // namespace tulvik
