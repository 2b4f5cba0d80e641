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

Error web_error(ErrorKind kind, std::string_view text) {
  switch (kind) {
    case ErrorKind::NotFound: return fail(kind, std::string(kNoSessionText));
    case ErrorKind::Http: return fail(kind, "http: " + std::string(text));
    case ErrorKind::Io: return fail(kind, "io: " + std::string(text));
    case ErrorKind::Decode: return fail(kind, "decode: " + std::string(text));
    case ErrorKind::Other: break;
  }
  return fail(kind, std::string(text));
}

Error http_error(std::string_view text) { return web_error(ErrorKind::Http, text); }

Error io_error(std::string_view text) { return web_error(ErrorKind::Io, text); }

bool is_no_session(const Error& error) { return error.kind == ErrorKind::NotFound; }

net::HttpClientOptions with_desktop_user_agent(net::HttpClientOptions options) {
  options.user_agent = std::string(kDesktopUserAgent);
  return options;
}

}  // namespace tulvik
