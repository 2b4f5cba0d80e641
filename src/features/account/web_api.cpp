#include "features/account/web_api.hpp"

#include <mutex>

#include "config/build_settings.hpp"

namespace tulvik {
namespace {

constexpr std::string_view kNoSessionText = "no auth session";

std::mutex g_base_mutex;
std::string g_test_base_url;

}  // namespace

std::string web_base_url() {
  std::lock_guard lock(g_base_mutex);
  return g_test_base_url.empty() ? std::string(config::kWebBaseUrl) : g_test_base_url;
}

void set_web_base_url(std::string url) {
  std::lock_guard lock(g_base_mutex);
  g_test_base_url = std::move(url);
}

std::string web_url(std::string_view path) { return web_base_url() + std::string(path); }

std::string sync_error_to_text(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::NoSession: return std::string(kNoSessionText);
    case SyncError::Kind::Http: return "http: " + error.text;
    case SyncError::Kind::Io: return "io: " + error.text;
    case SyncError::Kind::Decode: return "decode: " + error.text;
  }
  return {};
}

Error sync_fail(SyncError error) { return fail(sync_error_to_text(error)); }

bool is_no_session(const Error& error) { return error.text == kNoSessionText; }

net::HttpClientOptions with_desktop_user_agent(net::HttpClientOptions options) {
  options.user_agent = std::string(kDesktopUserAgent);
  return options;
}

}  // namespace tulvik
