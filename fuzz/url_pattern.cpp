// URL patterns: built from a constructor string or from an init of components, then matched against
// URLs and against inputs given as components. The input is lines of "<key> <value>", the value being
// the rest of the line (possibly empty); other lines are ignored:
//   pattern <text>           the pattern as a constructor string; without it, the init below
//   base <URL>               the constructor string's base URL or the init's base URL; also the base
//                            of every `url` line (each is matched with and without it)
//   ignore-case              (no value) match the pathname, search and hash without regard to case
//   protocol <text> ... hash <text>   a component of the pattern's init (the eight component names)
//   url <text>               a URL to match
//   in.<component> <text>, in.base <URL>   a component of one input given as components
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "url/url_pattern.hpp"

namespace {

using tulvik::url::UrlPattern;
using tulvik::url::UrlPatternInit;

using InitMember = std::optional<std::string> UrlPatternInit::*;

constexpr std::array<std::pair<std::string_view, InitMember>, 9> kMembers = {{
    {"protocol", &UrlPatternInit::protocol},
    {"username", &UrlPatternInit::username},
    {"password", &UrlPatternInit::password},
    {"hostname", &UrlPatternInit::hostname},
    {"port", &UrlPatternInit::port},
    {"pathname", &UrlPatternInit::pathname},
    {"search", &UrlPatternInit::search},
    {"hash", &UrlPatternInit::hash},
    {"base", &UrlPatternInit::base_url},
}};

// Sets the member of `init` named `key`; answers whether there is one.
bool set_member(UrlPatternInit& init, std::string_view key, std::string_view value) {
  for (const auto& [name, member] : kMembers) {
    if (name != key) continue;
    init.*member = std::string(value);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string_view> constructor;
  UrlPatternInit init;
  UrlPatternInit input;
  bool has_input = false;
  bool ignore_case = false;
  std::vector<std::string_view> urls;
  for (std::string_view line : tulvik::fuzz::split(tulvik::fuzz::as_text(data, size), '\n')) {
    size_t space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "pattern") {
      constructor = value;
    } else if (key == "ignore-case") {
      ignore_case = true;
    } else if (key == "url") {
      urls.push_back(value);
    } else if (key.starts_with("in.")) {
      has_input |= set_member(input, key.substr(3), value);
    } else {
      set_member(init, key, value);
    }
  }

  auto pattern = constructor ? UrlPattern::parse(*constructor, init.base_url, ignore_case)
                             : UrlPattern::compile(init, ignore_case);
  if (!pattern) return 0;
  (void)pattern->has_regexp_groups();
  for (std::string_view url : urls) {
    (void)pattern->exec(url);
    if (init.base_url) (void)pattern->exec(url, *init.base_url);
  }
  if (has_input) (void)pattern->exec(input);
  return 0;
}
