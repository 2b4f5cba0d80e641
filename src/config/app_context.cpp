/*
 * Assembles the application context from constants, build settings and embedded resources.
 * build_app_context does the work and returns the first parse error, while
 * build_app_context_on_thread runs it on a thread with a larger stack and hands the result back
 * through a ContextJob.
 */
#include "config/app_context.hpp"

#include <optional>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "platform/thread.hpp"
#include "resources/embedded.hpp"
#include "support/text.hpp"

namespace tulvik::config {

namespace {

// 8 * 1024 * 1024 is 8388608 bytes, the 8MiB named in the thread error below; change both
// together.
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

WindowSpec main_window() {
  return {
      .label = "main",
      .url = fmt::format("{}/?source=desktop", kWebBaseUrl),
      .title = "Tulvik",
      .width = 1280.0,
      .height = 800.0,
      .min_width = 700.0,
      .min_height = 500.0,
      .visible = false,
      .user_agent = "Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                    "TulvikDesktop/0.1.0 Safari/605.1.15",
      .unreachable_page = "/unreachable.html",
  };
}

// The ordered JSON type keeps insertion order, so "deep-link" comes before "updater". Its objects
// store their members in a vector, so adding another key to plugins would invalidate the updater
// reference while it is in use.
nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json plugins;
  plugins["deep-link"]["desktop"]["schemes"] = {"tulvik"};
  nlohmann::ordered_json& updater = plugins["updater"];
  updater["active"] = true;
  updater["dialog"] = false;
  updater["endpoints"] = {kUpdaterEndpoint};
  updater["pubkey"] = kUpdaterPubkey;
  return plugins;
}

// Makes a view without copying, so the bytes must outlive each script that refers to them.
std::string_view text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<HostScript> host_scripts() {
  return {
      {"core", text_of(resources::host_script_core_js())},
      {"deep-link", text_of(resources::host_script_deep_link_js())},
      {"dialog", text_of(resources::host_script_dialog_js())},
      {"fs", text_of(resources::host_script_fs_js())},
      {"http", text_of(resources::host_script_http_js())},
      {"notification", text_of(resources::host_script_notification_js())},
      {"opener", text_of(resources::host_script_opener_js())},
      {"os", text_of(resources::host_script_os_js())},
      {"process", text_of(resources::host_script_process_js())},
      {"shell", text_of(resources::host_script_shell_js())},
      {"store", text_of(resources::host_script_store_js())},
      {"updater", text_of(resources::host_script_updater_js())},
  };
}

// Carries the assets into the thread and the outcome out of it. The result stays empty until the
// build has run.
struct ContextJob {
  EmbeddedAssets assets;
  std::optional<Result<AppContext>> result;
};

}  // namespace

Result<AppContext> build_app_context(EmbeddedAssets assets) {
  // The steps that can fail come first, so an error returns before the assets are moved into a
  // context.
  Result<SemVer> version = parse_semver(kVersion);
  if (!version) return version.take_error();
  Result<access::AccessAuthority> access = access::build_access_authority();
  if (!access) return access.take_error();
  return AppContext{
      .config =
          {
              .product_name = "Tulvik",
              .version = std::string(kVersion),
              .identifier = "com.tulvikai.desktop",
              .windows = {main_window()},
              .capabilities = {"default"},
              .plugins = plugin_settings(),
          },
      .assets = std::move(assets),
      .default_window_icon = default_window_icon(),
      .package =
          {
              .name = "Tulvik",
              .version = std::move(*version),
              .authors = "Tulvik AI",
              .description = "Tulvik AI Desktop",
              .package_name = "tulvik-desktop",
          },
      .access = std::move(*access),
      .scripts = host_scripts(),
  };
}

Result<AppContext> build_app_context_on_thread() {
  ContextJob job{embedded_assets(), std::nullopt};
  // The lambda refers to the local job, which works because the call waits for the thread to
  // finish.
  Result<void> ran = platform::run_on_thread_with_stack(
      kContextThreadStack, [&job] { job.result.emplace(build_app_context(std::move(job.assets))); });
  // This test must come before the result is read: if the thread did not run, the optional is
  // empty. A build error is not handled here but travels inside the result.
  if (!ran) return context("unable to create thread with 8MiB stack", ran.error());
  return std::move(*job.result);
}

}  // namespace tulvik::config
