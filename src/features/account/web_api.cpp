/*
 * Builds the errors of web-service work with the kind kept beside the text, so that callers can
 * branch on the kind and show the text.
 */
#include "features/account/web_api.hpp"

namespace tulvik {
namespace {

constexpr std::string_view kNoSessionText = "no auth session";

}  // namespace

Error web_error(ErrorKind kind, std::string_view text) {
  switch (kind) {
    case ErrorKind::NotFound: return fail(kind, std::string(kNoSessionText));
    case ErrorKind::Http: return fail(kind, "http: " + std::string(text));
    case ErrorKind::Io: return fail(kind, "io: " + std::string(text));
    case ErrorKind::Decode: return fail(kind, "decode: " + std::string(text));
    // These two get no prefix and leave the switch for the plain text below. There is no
    // `default`, so a compiler can warn when a new kind is not handled.
    case ErrorKind::Other:
    case ErrorKind::Unsupported: break;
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
