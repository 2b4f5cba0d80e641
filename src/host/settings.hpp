// The program's settings: one value made at start, its defaults those of the build and the product, and
// handed to the host, through which the features read it (Host::settings). The layers below the
// features get the values they need from their callers. Tests build their own for each host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/build_settings.hpp"
#include "host/install_layout.hpp"
#include "support/timing.hpp"

namespace tulvik {

// The largest update package that is downloaded.
inline constexpr uint64_t kMaxPackageSize = uint64_t{1} << 30;

// Where the updater (features/updater/updater.hpp) looks for releases and what it installs.
struct UpdaterConfig {
  std::string endpoint;                         // http(s) URL of the release manifest
  std::string pubkey;                           // base64 of a minisign public-key file
  std::string current_version;                  // the running version
  std::optional<InstallTarget> install_target;  // none: this process's own install tree
  uint64_t max_package_size = kMaxPackageSize;
};

struct Settings {
  // The web service's origin, without a trailing "/".
  std::string web_base_url{config::kWebBaseUrl};
  // Every delay and interval.
  Timing timing;
  // The port on 127.0.0.1 where the chat relay serves (features/chat).
  uint16_t relay_port = 8791;
  // The voice-recording daemon's address (features/voice).
  std::string voice_daemon_base{"http://127.0.0.1:6543"};
  // The release feed of the build, its key and the running version.
  UpdaterConfig updater{.endpoint = std::string(config::kUpdaterEndpoint),
                        .pubkey = std::string(config::kUpdaterPubkey),
                        .current_version = std::string(config::kVersion)};
};

}  // namespace tulvik
