// Second launches and deep links. Both send the page the event "tulvik:deep-link" with a link text and
// bring the main window forward; both run on the main thread and keep no state.
//
// - handle_second_instance: a second launch of the program handed over by the single-instance service
//   (after the deep-link service has seen the same arguments). Logs "[single-instance] another launch
//   with argv=[…]", shows, unminimizes and focuses the main window, then sends every argument after the
//   program path that begins with the bytes "tulvik://" (a case-sensitive test), unchanged, in order.
// - handle_deep_link_urls: an open-URL event of the deep-link service, whose payload is the JSON text of
//   an array of URL texts. A payload that is not such an array of valid absolute URLs is dropped
//   without a log line. Each URL's normalised text (its serialisation by the URL parser, so a scheme
//   in capitals arrives in lower case) is logged as "[deep-link] received: {}" and sent, and the main
//   window is shown and focused (not unminimized).
// A failed send is logged ("[single-instance] emit failed: {}", "[deep-link] emit failed: {}") and the
// next link goes on; failed window actions are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tulvik {

class Host;

void handle_second_instance(Host& host, const std::vector<std::string>& args, const std::string& cwd);

void handle_deep_link_urls(Host& host, std::string_view payload);

// The argument list as the second-launch log line writes it: ["a", "b"], each argument in double quotes
// with "\" and '"' escaped by a backslash and tab, carriage return and line feed as \t, \r and \n.
std::string argv_text(const std::vector<std::string>& args);

}  // namespace tulvik
