/*
 * Passes deep links on to the page as events and raises the main window, whether they come as
 * arguments of a second launch or as a JSON payload. The first path sends matching arguments as
 * they stand, while the second parses and normalises the whole list before it sends anything.
 */
#include "app/second_launch.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "host/host.hpp"
#include "url/url.hpp"
#include "support/log.hpp"

namespace tulvik {

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kDeepLinkEvent = "tulvik:deep-link";
constexpr std::string_view kLinkPrefix = "tulvik://";

// The normalised texts of the payload's URLs, or none when the payload is not an array of URL texts.
std::optional<std::vector<std::string>> opened_urls(std::string_view payload) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and so
  // leaves at the next test.
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const nlohmann::json& element : value) {
    if (!element.is_string()) return std::nullopt;
    Result<url::Url> url = url::Url::parse(element.get<std::string>());
    // One bad element drops the whole list, including the valid URLs before it.
    if (!url) return std::nullopt;
    urls.push_back(url->href());
  }
  return urls;
}

void raise_main_window(Host& host, std::initializer_list<WindowAction> actions) {
  if (!host.has_window(kMainWindow)) return;
  for (WindowAction action : actions) (void)host.window_action(kMainWindow, action);
}

}  // namespace

std::string argv_text(const std::vector<std::string>& args) {
  std::string text = "[";
  for (const std::string& arg : args) {
    // The text is longer than "[" once any argument is written, even an empty one: {"", "b"} gives
    // ["", "b"].
    if (text.size() > 1) text += ", ";
    text += '"';
    for (char c : arg) {
      switch (c) {
        case '\\':
          text += "\\\\";
          break;
        case '"':
          text += "\\\"";
          break;
        case '\t':
          text += "\\t";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\n':
          text += "\\n";
          break;
        default:
          text += c;
      }
    }
    text += '"';
  }
  return text + "]";
}

void handle_second_instance(Host& host, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  logf("[single-instance] another launch with argv={}", argv_text(args));
  raise_main_window(host, {WindowAction::Show, WindowAction::Unminimize, WindowAction::Focus});
  // Index 0 is the program path; an empty list skips the loop.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with(kLinkPrefix)) continue;
    Result<void> sent = host.emit(kDeepLinkEvent, args[i]);
    if (!sent) logf("[single-instance] emit failed: {}", sent.error());
  }
}

void handle_deep_link_urls(Host& host, std::string_view payload) {
  std::optional<std::vector<std::string>> urls = opened_urls(payload);
  if (!urls) return;
  for (const std::string& url : *urls) {
    logf("[deep-link] received: {}", url);
    Result<void> sent = host.emit(kDeepLinkEvent, url);
    if (!sent) logf("[deep-link] emit failed: {}", sent.error());
    // Runs once per URL, even after a failed send; an empty array raises nothing.
    raise_main_window(host, {WindowAction::Show, WindowAction::Focus});
  }
}

}  // namespace tulvik
