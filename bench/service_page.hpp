// The URL of a page of the web service: its base URL followed by `rest` (path, query, fragment).
#pragma once

#include <string>
#include <string_view>

#include "config/build_settings.hpp"

namespace tulvik::bench {

inline std::string service_page(std::string_view rest) {
  return std::string(config::kWebBaseUrl) + std::string(rest);
}

}  // namespace tulvik::bench
