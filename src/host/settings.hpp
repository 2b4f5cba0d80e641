// The program's settings: one value made at start, its defaults those of the build, and handed to the
// host, through which the features read it (Host::settings). Tests build their own for each host.
#pragma once

#include <string>

#include "config/build_settings.hpp"

namespace tulvik {

struct Settings {
  // The web service's origin, without a trailing "/".
  std::string web_base_url{config::kWebBaseUrl};
};

}  // namespace tulvik
