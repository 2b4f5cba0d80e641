// The updater service: reads the release manifest at the configured endpoint, tells whether it offers a
// newer version than the running one, and downloads, verifies and installs that version's package.
//
// The manifest (see the README's "Releases" section) is a JSON object:
//   {"version": "0.1.20", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../tulvik-desktop-0.1.20-linux-x86_64.tar.gz",
//                                   "signature": "<the text of the package's minisign signature file>"}}}
// `version` and `platforms` are required; `notes` and `pub_date` are informational texts.
//
// A package is checked against the configured minisign public key before any of it is unpacked, and
// is installed by `install_package` (features/updater/update_install.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/updater/minisign.hpp"
#include "features/updater/update_install.hpp"
#include "host/settings.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"

namespace tulvik {

// This machine's key in the manifest's `platforms`.
extern const std::string_view kUpdatePlatform;

// A newer release, as the manifest describes it.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string package_url;
  std::string signature;  // the text of the package's minisign signature file
};

// Called for every received chunk of the package with its size and the total size from a valid
// Content-Length header (none when there is none).
using ChunkCallback = std::function<void(size_t chunk_size, std::optional<uint64_t> total)>;
// Called once when the whole package has arrived, before its signature is checked.
using DownloadEndCallback = std::function<void()>;

class Updater {
 public:
  // Fails with "invalid updater endpoint `{}`", "invalid public key: …" or the version's own text.
  static Result<Updater> build(const UpdaterConfig& config);

  // None when the manifest's version is not newer than the running one. Fails with the request's
  // error, "release manifest request failed with status: {}", "invalid release manifest: …" or "the
  // release manifest has no package for {platform}".
  Result<std::optional<Release>> check() const;

  // Finds the install target, downloads the package into a file of its staging folder, checks the
  // file's signature and installs it, which ends the process (its children each given
  // `child_stop_grace`). Returns only with an error: an install error of
  // features/updater/update_install.hpp, "download failed: …" ("download failed: http: response too
  // large" past `max_package_size` bytes), "Download request failed with status: {}" (a status outside
  // 200 to 299, shown with its reason phrase), "writing {path} failed", or a signature error of
  // features/updater/minisign.hpp.
  Error download_and_install(const Release& release, const ChunkCallback& on_chunk,
                             const DownloadEndCallback& on_end,
                             std::chrono::milliseconds child_stop_grace) const;

 private:
  Updater(UpdaterConfig config, MinisignKey key, SemVer current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}

  UpdaterConfig config_;
  MinisignKey key_;
  SemVer current_;
};

}  // namespace tulvik
