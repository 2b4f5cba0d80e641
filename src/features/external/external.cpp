#include "features/external/external.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "host/host.hpp"
#include "url/url.hpp"

namespace tulvik {

namespace {

// The links the page may have opened: the scheme with its ":" and whatever follows.
constexpr std::array<std::string_view, 4> kAllowedPrefixes = {"http://", "https://", "mailto:", "tel:"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_allowed_external_url(std::string_view url) {
  for (std::string_view prefix : kAllowedPrefixes) {
    if (starts_with_ignoring_case(url, prefix)) return true;
  }
  return false;
}

}  // namespace

Result<Answer> open_external_url(Host& host, AppState&, const CommandArgs& args) {
  Result<std::string> url = args.text("url");
  if (!url) return url.take_error();
  if (!is_allowed_external_url(*url)) {
    return fail(
        fmt::format("open_url failed: not allowed to open `{}`: only http, https, mailto and tel "
                    "links are opened",
                    *url));
  }
  // The opener gets the URL as the URL parser writes it, never the page's text: tabs and newlines are
  // gone and spaces and other unsafe characters are percent-encoded.
  Result<url::Url> parsed = url::Url::parse(*url);
  if (!parsed) return fail(fmt::format("open_url failed: `{}` is not a valid URL", *url));
  Result<void> opened = host.open_url(parsed->href());
  if (!opened) return context("open_url failed", opened.error());
  return Answer();
}

}  // namespace tulvik
