// What every request to the web service shares: the base URL, the error kind of web-service work and
// its texts, and the desktop user agent.
//
// The road of a web-service operation (see sync_session.hpp): load the stored session, build the
// operation's own client, make sure the session is fresh, then send requests with the access token as
// bearer credentials (net::add_bearer). Success is a status in 200 to 299; a status shown in an
// error text is http_status_text (support/text.hpp); there are no retries.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "support/result.hpp"

namespace tulvik {

// The web service's origin, without a trailing "/": the build setting config::kWebBaseUrl unless a
// test has set another.
std::string web_base_url();

// Tests only: points every later web-service request at `url` (e.g. a local fake). An empty text
// restores the build setting.
void set_web_base_url(std::string url);

// The base URL followed by `path`, which begins with "/api/".
std::string web_url(std::string_view path);

// The error of web-service work. Text forms: "no auth session", "http: {text}", "io: {text}",
// "decode: {text}" (the last when a response body is not the expected record).
struct SyncError {
  enum class Kind { NoSession, Http, Io, Decode };
  Kind kind = Kind::NoSession;
  std::string text;  // the lower-level text as it stands; empty for NoSession
};

std::string sync_error_to_text(const SyncError& error);

// Web-service operations fail with an Error holding the text form, so that it reaches the page and the
// log as it is. `sync_fail` builds that Error; `is_no_session` tells the one kind that callers may
// treat apart.
Error sync_fail(SyncError error);
bool is_no_session(const Error& error);

// "TulvikDesktop/0.x": sent only by clients built through `with_desktop_user_agent`.
inline constexpr std::string_view kDesktopUserAgent = "TulvikDesktop/0.x";

net::HttpClientOptions with_desktop_user_agent(net::HttpClientOptions options);

}  // namespace tulvik
