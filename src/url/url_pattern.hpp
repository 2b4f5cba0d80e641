// URL patterns of the WHATWG URL Pattern Standard: a pattern string per URL component (protocol,
// username, password, hostname, port, pathname, search, hash) in the path-to-regexp syntax
// (":name", "*", "(regexp)", "{...}" groups, "?" "+" "*" modifiers), compiled to regular
// expressions and matched against URLs component by component.
//
//   auto pattern = UrlPattern::parse("https://app.example.com/**");
//   pattern->test("https://app.example.com/a/b?x#y");   // true
//
// Pattern texts are canonicalised as the URL parser would canonicalise the matching URL parts
// (percent-encoding, IDNA host names, default ports). Errors are "invalid pattern: <reason>"; a
// regular expression nested past the matcher's bound gives "invalid pattern: too deeply nested".
//
// A component whose match reaches the matcher's bounds (see url/url_regex.hpp) does not match:
// `test` answers false and `exec` nothing. While a pattern is built, where its protocol is tried
// against the special schemes, the same gives "invalid pattern: too many backtracking steps".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url.hpp"
#include "url/url_regex.hpp"
#include "support/result.hpp"

namespace tulvik::url {

// The URLPatternInit dictionary: the components given, as pattern text (for a pattern) or as URL
// parts (for an input to match), plus an optional base URL.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

// Splits a constructor string ("https://example.com/:id?*") into its components. Components the
// string does not reach are left absent (the pattern then treats them as "*"), except that a
// hostname without a port gets the empty port.
Result<UrlPatternInit> parse_constructor_string(std::string_view input);

// The match of one component: the component text matched and each group's value by name (group
// order); a group that took no part in the match has no value.
struct UrlPatternComponentResult {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  UrlPatternComponentResult protocol;
  UrlPatternComponentResult username;
  UrlPatternComponentResult password;
  UrlPatternComponentResult hostname;
  UrlPatternComponentResult port;
  UrlPatternComponentResult pathname;
  UrlPatternComponentResult search;
  UrlPatternComponentResult hash;
};

class UrlPattern {
 public:
  // Builds the pattern from its components (a missing one matches anything). `ignore_case` makes
  // the pathname, search and hash match without regard to case.
  static Result<UrlPattern> compile(const UrlPatternInit& init, bool ignore_case = false);

  // Builds the pattern from a constructor string, relative to `base_url` when given; without a
  // base the string must name a protocol.
  static Result<UrlPattern> parse(std::string_view input,
                                  std::optional<std::string_view> base_url = {},
                                  bool ignore_case = false);

  // Whether the URL (parsed against `base` when given) matches; an unparsable URL does not.
  bool test(std::string_view url, std::optional<std::string_view> base = {}) const;
  bool test(const Url& url) const;
  bool test(const UrlPatternInit& input) const;

  std::optional<UrlPatternResult> exec(std::string_view url,
                                       std::optional<std::string_view> base = {}) const;
  std::optional<UrlPatternResult> exec(const Url& url) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The canonical pattern string of each component.
  const std::string& protocol() const { return components_[0].pattern; }
  const std::string& username() const { return components_[1].pattern; }
  const std::string& password() const { return components_[2].pattern; }
  const std::string& hostname() const { return components_[3].pattern; }
  const std::string& port() const { return components_[4].pattern; }
  const std::string& pathname() const { return components_[5].pattern; }
  const std::string& search() const { return components_[6].pattern; }
  const std::string& hash() const { return components_[7].pattern; }

  // Whether any component uses a custom regular expression group.
  bool has_regexp_groups() const;

  struct Component {
    std::string pattern;
    Regex regex;
    std::vector<std::string> group_names;
    bool has_regexp_groups = false;
  };

 private:
  explicit UrlPattern(std::vector<Component> components) : components_(std::move(components)) {}
  std::optional<UrlPatternResult> match(const std::vector<std::string>& values) const;

  std::vector<Component> components_;  // in the order of the getters above
};

}  // namespace tulvik::url
