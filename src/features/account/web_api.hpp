// What every request to the web service shares: the errors of web-service work and their
// texts, and the desktop user agent.
//
// The road of a web-service operation (see web_session.hpp): load the stored session, build the
// operation's own client, make sure the session is fresh, then send requests with the access token as
// bearer credentials (net::add_bearer). Success is a status in 200 to 299; a status shown in an
// error text is http_status_text (support/text.hpp); there are no retries.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "support/result.hpp"

namespace tulvik {

// The errors of web-service work: an Error whose kind says what failed and whose text is the form that
// reaches the page and the log as it is. `web_error` writes that form from the lower-level text as it
// stands: NotFound gives "no auth session" (no stored session; the text is not shown), Http "http: {}",
// Io "io: {}", Decode "decode: {}" (a response body that is not the expected record), and Other the text
// alone. `http_error` and `io_error` are its two common cases; `is_no_session` tells the one kind that
// callers may treat apart.
Error web_error(ErrorKind kind, std::string_view text);
Error http_error(std::string_view text);
Error io_error(std::string_view text);
bool is_no_session(const Error& error);

// "TulvikDesktop/0.x": sent only by clients built through `with_desktop_user_agent`.
inline constexpr std::string_view kDesktopUserAgent = "TulvikDesktop/0.x";

net::HttpClientOptions with_desktop_user_agent(net::HttpClientOptions options);

}  // namespace tulvik
