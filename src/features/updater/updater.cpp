/*
 * Finds a newer release in the manifest and streams its package to disk for the install.
 * Updater::build parses the endpoint, key and running version up front, so a bad setting fails
 * before any request. check returns a Release whose URL and signature download_and_install then
 * uses. The download and the signature check travel together as one callback, which
 * install_package runs at the point where its staging folder is ready.
 */
#include "features/updater/updater.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>

#include "net/http_client.hpp"
#include "url/url.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;

#if defined(__x86_64__)
// Must equal the key in the manifest's `platforms` exactly. The extern declaration in the header
// gives this const external linkage, which it would not have by itself.
const std::string_view kUpdatePlatform = "linux-x86_64";
#elif defined(__aarch64__)
const std::string_view kUpdatePlatform = "linux-aarch64";
#else
#error "no update platform name for this architecture"
#endif

namespace {

bool is_http_url(std::string_view text) {
  Result<url::Url> url = url::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

// The last value says whether the field is required; the two optional ones fall back to empty
// texts in check. `platforms` is accepted in any shape here because read_package examines it
// later, and only for a newer version.
constexpr std::array<FieldSpec, 4> kManifestFields = {{
    {"version", FieldKind::Text, true},
    {"notes", FieldKind::Text, false},
    {"pub_date", FieldKind::Text, false},
    {"platforms", FieldKind::Any, true},
}};

constexpr std::array<FieldSpec, 2> kPackageFields = {{
    {"url", FieldKind::Text, true},
    {"signature", FieldKind::Text, true},
}};

Error invalid_manifest(std::string_view reason) { return context("invalid release manifest", reason); }

// The package of this platform, once the manifest's version is known to be newer.
Result<Release> read_package(const json& platforms, Release release) {
  // find returns end() on anything but an object, so without this test an array would be reported
  // as lacking this platform's package.
  if (!platforms.is_object()) return invalid_manifest("`platforms` is not an object");
  auto entry = platforms.find(kUpdatePlatform);
  if (entry == platforms.end()) {
    return fail(fmt::format("the release manifest has no package for {}", kUpdatePlatform));
  }
  Result<Record> package = read_record(*entry, "PlatformPackage", kPackageFields);
  if (!package) return invalid_manifest(fmt::format("{}: {}", kUpdatePlatform, package.error()));
  release.package_url = package->get<std::string>("url");
  release.signature = package->get<std::string>("signature");
  if (!is_http_url(release.package_url)) {
    return invalid_manifest(fmt::format("the package URL `{}` is not an http(s) URL", release.package_url));
  }
  return release;
}

// Streams the package at `url` into `file`, at most `max_size` bytes of it.
Result<void> download_package(const std::string& url, const std::filesystem::path& file, uint64_t max_size,
                              const ChunkCallback& on_chunk) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  net::HttpClient client({.max_body = max_size});
  // Returns false on a failed write before calling on_chunk, so the progress counts only bytes
  // that the stream accepted. A file that could not be opened also shows up here, at the first
  // chunk.
  auto write = [&](std::string_view chunk, std::optional<uint64_t> total) {
    if (!out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) return false;
    on_chunk(chunk.size(), total);
    return true;
  };
  Result<net::HttpResponse> response = client.download(net::HttpRequest{"GET", url, {}, {}}, write);
  // Closing flushes the last buffered bytes and can itself fail, so the stream is tested
  // afterwards. That test comes before the response's, so that a disk error is named even when the
  // request failed too. The file must also be complete before the signature check opens it by its
  // path.
  out.close();
  if (!out) return fail(fmt::format("writing {} failed", file.string()));
  if (!response) return context("download failed", response.error());
  if (!response->success()) {
    return fail(fmt::format("Download request failed with status: {}", http_status_text(response->status)));
  }
  // A good status line does not prove a complete body: the transfer can still break off after it.
  if (response->body_error) return context("download failed", *response->body_error);
  return {};
}

}  // namespace

Result<Updater> Updater::build(const UpdaterConfig& config) {
  if (!is_http_url(config.endpoint))
    return fail(fmt::format("invalid updater endpoint `{}`", config.endpoint));
  Result<MinisignKey> key = read_minisign_key_base64(config.pubkey);
  if (!key) return key.take_error();
  Result<SemVer> current = parse_semver(config.current_version);
  if (!current) return current.take_error();
  return Updater(config, *key, std::move(*current));
}

Result<std::optional<Release>> Updater::check() const {
  net::HttpClient client;
  Result<net::HttpResponse> response = client.send(net::HttpRequest{"GET", config_.endpoint, {}, {}});
  if (!response) return response.take_error();
  if (!response->success()) {
    return fail(
        fmt::format("release manifest request failed with status: {}", http_status_text(response->status)));
  }
  // Tested before parsing, so that a broken transfer is not reported as an invalid manifest.
  if (response->body_error) return context("release manifest request failed", *response->body_error);
  Result<json> manifest = parse_json(response->body);
  if (!manifest) return invalid_manifest(manifest.error());
  Result<Record> fields = read_record(*manifest, "ReleaseManifest", kManifestFields);
  if (!fields) return invalid_manifest(fields.error());

  Release release;
  release.version = fields->get<std::string>("version");
  release.notes = fields->optional<std::string>("notes").value_or("");
  release.pub_date = fields->optional<std::string>("pub_date").value_or("");
  Result<SemVer> version = parse_semver(release.version);
  if (!version) return invalid_manifest(version.error());
  // Equal and older versions both give an empty optional, so a manifest at 0.1.19 does not
  // downgrade a running 0.1.20. The parsed versions are compared because as text "0.1.9" would
  // sort after "0.1.20".
  if (compare_semver(*version, current_) <= 0) return std::optional<Release>();
  Result<Release> newer = read_package(fields->at("platforms"), std::move(release));
  if (!newer) return newer.take_error();
  return std::optional<Release>(std::move(*newer));
}

Error Updater::download_and_install(const Release& release, const ChunkCallback& on_chunk,
                                    const DownloadEndCallback& on_end,
                                    std::chrono::milliseconds child_stop_grace) const {
  // A configured target wins over this process's own tree. It is settled first, so a process
  // without a usable install tree fails before anything is downloaded.
  Result<InstallTarget> target =
      config_.install_target ? Result<InstallTarget>(*config_.install_target) : this_process_install_target();
  if (!target) return target.take_error();
  // Runs while install_package holds its lock, so an overlapping check does not begin its download
  // until the earlier install has failed. The captures by reference hold because install_package
  // calls this before it returns.
  auto receive = [&](const std::filesystem::path& package_file) -> Result<void> {
    Result<void> downloaded =
        download_package(release.package_url, package_file, config_.max_package_size, on_chunk);
    if (!downloaded) return downloaded;
    on_end();
    return minisign_verify_file(key_, release.signature, package_file);
  };
  return install_package(*target, receive, child_stop_grace);
}

}  // namespace tulvik
