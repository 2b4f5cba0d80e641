#include "url/url_pattern.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "url/url_regex.hpp"
#include "support/wpt_table.hpp"

namespace tulvik::url {
namespace {

// The remote-origin pattern of the capability: the web service base URL followed by "/**", with
// the search and hash set to "*".
UrlPattern remote_origin() {
  auto init = parse_constructor_string("https://app.tulvik.ai/**");
  EXPECT_TRUE(init.ok());
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  auto pattern = UrlPattern::compile(*init);
  EXPECT_TRUE(pattern.ok()) << pattern.error();
  return std::move(*pattern);
}

TEST(RemoteOriginPattern, ConstructorStringComponents) {
  auto init = parse_constructor_string("https://app.tulvik.ai/**");
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->protocol, "https");
  EXPECT_EQ(init->hostname, "app.tulvik.ai");
  EXPECT_EQ(init->port, "");
  EXPECT_EQ(init->pathname, "/**");
  EXPECT_FALSE(init->username.has_value());
  EXPECT_FALSE(init->search.has_value());
  EXPECT_FALSE(init->hash.has_value());

  const UrlPattern pattern = remote_origin();
  EXPECT_EQ(pattern.protocol(), "https");
  EXPECT_EQ(pattern.hostname(), "app.tulvik.ai");
  EXPECT_EQ(pattern.port(), "");
  EXPECT_EQ(pattern.pathname(), "/**");
  EXPECT_EQ(pattern.search(), "*");
  EXPECT_EQ(pattern.hash(), "*");
}

TEST(RemoteOriginPattern, MatchesEveryPageOfTheOrigin) {
  const UrlPattern pattern = remote_origin();
  for (const char* url : {"https://app.tulvik.ai", "https://app.tulvik.ai/",
                          "https://app.tulvik.ai/?source=desktop", "https://app.tulvik.ai/a/b/c",
                          "https://app.tulvik.ai/notes?id=3&x=%20#section-2",
                          "https://APP.Tulvik.ai:443/x", "https://user:pw@app.tulvik.ai/x",
                          "https://app.tulvik.ai/%E6%97%A5", "https://app.tulvik.ai/日記"}) {
    EXPECT_TRUE(pattern.test(url)) << url;
    auto parsed = Url::parse(url);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(pattern.test(*parsed)) << url;
  }
}

TEST(RemoteOriginPattern, RefusesOtherOrigins) {
  const UrlPattern pattern = remote_origin();
  for (const char* url : {"http://app.tulvik.ai/", "wss://app.tulvik.ai/",
                          "https://app.tulvik.ai.evil.com/", "https://evil.com/app.tulvik.ai/",
                          "https://evilapp.tulvik.ai/", "https://tulvik.ai/",
                          "https://app.tulvik.ai:8443/", "https://app.tulvik.ai:80/",
                          "file:///app.tulvik.ai/", "not a url", ""}) {
    EXPECT_FALSE(pattern.test(url)) << url;
  }
}

TEST(RemoteOriginPattern, LongUrlIsMatchedWithoutExhaustingTheStack) {
  const UrlPattern pattern = remote_origin();
  const std::string query(2'000'000, 'q');
  EXPECT_TRUE(pattern.test("https://app.tulvik.ai/page?" + query + "#" + query));
  EXPECT_TRUE(pattern.test("https://app.tulvik.ai/" + std::string(500'000, 'a') + "/b"));
}

TEST(UrlPattern, NamedGroupsAndWildcards) {
  auto pattern = UrlPattern::parse("https://example.com/:category/*");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  auto result = pattern->exec("https://example.com/books/a/b?x=1");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->pathname.input, "/books/a/b");
  ASSERT_EQ(result->pathname.groups.size(), 2u);
  EXPECT_EQ(result->pathname.groups[0].first, "category");
  EXPECT_EQ(result->pathname.groups[0].second, "books");
  EXPECT_EQ(result->pathname.groups[1].first, "0");
  EXPECT_EQ(result->pathname.groups[1].second, "a/b");
  EXPECT_FALSE(pattern->test("https://example.com/"));
  EXPECT_FALSE(pattern->test("https://example.com:8443/books/x"));
}

TEST(UrlPattern, RelativePatternNeedsABase) {
  auto relative = UrlPattern::parse("/admin/*");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().rfind("invalid pattern: ", 0), 0u) << relative.error();

  auto based = UrlPattern::parse("../admin/*", "https://discussion.example/forum/?page=2");
  ASSERT_TRUE(based.ok()) << based.error();
  EXPECT_EQ(based->pathname(), "/admin/*");
  EXPECT_TRUE(based->test("https://edd:librarian@discussion.example/admin/update?id=1"));
  EXPECT_FALSE(based->test("https://discussion.example/forum/admin/"));
}

TEST(UrlPattern, MalformedPatternsAreErrors) {
  for (const char* text : {"https://example.com/:id/:id", "https://example.com/(", "https://example.com/(?x)",
                           "https://example.com/{a", "https://example.com/(a(b))",
                           "https://example.com/([a-)", "https://bad host/"}) {
    auto pattern = UrlPattern::parse(text);
    ASSERT_FALSE(pattern.ok()) << text;
    EXPECT_EQ(pattern.error().rfind("invalid pattern: ", 0), 0u) << pattern.error();
  }
}

// A pathname without a leading slash is canonicalized below a stand-in segment that is cut off again;
// dot segments that climb past that segment leave nothing behind instead of failing.
TEST(UrlPattern, RelativePathnamesKeepWhatTheirDotSegmentsLeave) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/../c", "a/c"}, {"..", ".."}, {"a/../..", ""}};
  for (const auto& [pathname, canonical] : cases) {
    UrlPatternInit init;
    init.pathname = pathname;
    auto pattern = UrlPattern::compile(init);
    ASSERT_TRUE(pattern.ok()) << pathname << ": " << pattern.error();
    EXPECT_EQ(pattern->pathname(), canonical) << pathname;
  }
}

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
  auto pattern = UrlPattern::parse("https://example.com/foo?bar#baz", std::nullopt, true);
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(pattern->test("https://example.com/FOO?BAR#BAZ"));
  auto strict = UrlPattern::parse("https://example.com/foo?bar#baz");
  ASSERT_TRUE(strict.ok());
  EXPECT_FALSE(strict->test("https://example.com/FOO?bar#baz"));
}

// Whether `regex` matches `input`; a match that gives up counts as a test failure.
bool regex_matches(const Regex& regex, std::string_view input) {
  auto match = regex.exec(input);
  EXPECT_TRUE(match.ok()) << input << ": " << match.error();
  return match.ok() && match->has_value();
}

// Regular expressions with ignoreCase compare simple case foldings, as the "v" flag does.
TEST(UrlPatternRegex, IgnoreCaseFoldsUnicodeCase) {
  auto sigma = Regex::compile("^\u03c3+$", true);
  ASSERT_TRUE(sigma.ok()) << sigma.error();
  EXPECT_TRUE(regex_matches(*sigma, "\u03a3\u03c2\u03c3"));
  auto letters = Regex::compile("^[a-z]$", true);
  ASSERT_TRUE(letters.ok()) << letters.error();
  EXPECT_TRUE(regex_matches(*letters, "\u212a"));  // KELVIN SIGN folds to "k"
  EXPECT_TRUE(regex_matches(*letters, "Q"));
  EXPECT_FALSE(regex_matches(*letters, "\u00e9"));
  auto strict = Regex::compile("^[a-z]$", false);
  ASSERT_TRUE(strict.ok());
  EXPECT_FALSE(regex_matches(*strict, "\u212a"));
}

TEST(UrlPatternRegex, PropertyEscapesNameCodePointProperties) {
  const std::pair<const char*, const char*> matches[] = {
      {"^\\p{L}+$", "abc\u00e9\u4e2d"},       {"^\\p{Lu}$", "\u00c9"},
      {"^\\p{Script=Greek}+$", "\u03b1\u03b2"}, {"^\\p{sc=Grek}$", "\u03a9"},
      {"^\\P{L}$", "1"},                        {"^\\p{ASCII_Hex_Digit}+$", "09aF"},
      {"^[\\p{L}--[a-z]]$", "Q"},                {"^\\p{General_Category=Decimal_Number}$", "7"},
      {"^\\p{Any}$", "\u2603"},                 {"^\\p{scx=Hira}$", "\u3042"}};
  for (const auto& [expression, input] : matches) {
    auto regex = Regex::compile(expression, false);
    ASSERT_TRUE(regex.ok()) << expression << ": " << regex.error();
    EXPECT_TRUE(regex_matches(*regex, input)) << expression;
  }
  const std::pair<const char*, const char*> refusals[] = {
      {"^\\p{Lu}$", "a"}, {"^[\\p{L}--[a-z]]$", "q"}, {"^\\P{L}$", "a"}, {"^\\p{ASCII}$", "\u00e9"}};
  for (const auto& [expression, input] : refusals) {
    auto regex = Regex::compile(expression, false);
    ASSERT_TRUE(regex.ok()) << expression << ": " << regex.error();
    EXPECT_FALSE(regex_matches(*regex, input)) << expression;
  }
  auto folded = Regex::compile("^\\p{Lu}$", true);
  ASSERT_TRUE(folded.ok());
  EXPECT_TRUE(regex_matches(*folded, "a"));
  // Names are matched exactly; properties of strings and unknown names are refused.
  for (const char* expression : {"\\p{letter}", "\\p{Foo}", "\\p{Script=greek}", "\\p{RGI_Emoji}", "\\pL",
                                 "\\p{L", "\\p{Lu=Lu}", "\\p{Hyphen}"}) {
    EXPECT_FALSE(Regex::compile(expression, false).ok()) << expression;
  }
  auto pattern = UrlPattern::parse("https://example.com/:word(\\p{L}+)");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  EXPECT_TRUE(pattern->test("https://example.com/abc"));
  EXPECT_FALSE(pattern->test("https://example.com/abc1"));
}

std::string nested(std::string_view open, std::string_view inner, std::string_view close, size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(UrlPatternRegex, NestingPastTheBoundIsAnErrorNotACrash) {
  for (const std::string& expression :
       {nested("(?:", "a", ")", 30'000), nested("(?=", "a", ")", 30'000), nested("[", "a", "]", 30'000)}) {
    auto regex = Regex::compile(expression, false);
    ASSERT_FALSE(regex.ok()) << expression.substr(0, 10);
    EXPECT_EQ(regex.error(), "too deeply nested");
  }
  auto pattern = UrlPattern::parse("https://example.com/(" + nested("(?:", "a", ")", 30'000) + ")");
  ASSERT_FALSE(pattern.ok());
  EXPECT_EQ(pattern.error(), "invalid pattern: too deeply nested");

  // Nesting that real patterns use is well inside the bound.
  auto deep = Regex::compile("^" + nested("(?:", "a", ")", 200) + nested("[", "b", "]", 50) + "$", false);
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_TRUE(regex_matches(*deep, "ab"));
  auto deep_pattern = UrlPattern::parse("https://example.com/(" + nested("(?:", "a", ")", 200) + ")");
  ASSERT_TRUE(deep_pattern.ok()) << deep_pattern.error();
  EXPECT_TRUE(deep_pattern->test("https://example.com/a"));
}

// Exponential backtracking and a repeat that must run billions of times both stop at the step bound.
TEST(UrlPatternRegex, AMatchPastTheStepBoundGivesUpWithAnError) {
  const std::pair<const char*, std::string> cases[] = {
      {"^(a*)*b$", std::string(40, 'a')},
      {"^(?:){4000000000}$", ""},
  };
  for (const auto& [expression, input] : cases) {
    auto regex = Regex::compile(expression, false);
    ASSERT_TRUE(regex.ok()) << regex.error();
    auto match = regex->exec(input);
    ASSERT_FALSE(match.ok()) << expression;
    EXPECT_EQ(match.error(), "too many backtracking steps");
  }

  // A pattern given up on does not match; linear work on long inputs stays well inside the bound.
  auto pattern = UrlPattern::parse("https://example.com/*/*/*/*/*/*x");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  std::string segments;
  for (int i = 0; i < 100; ++i) segments += "/a";
  EXPECT_FALSE(pattern->test("https://example.com" + segments));
  EXPECT_FALSE(pattern->exec("https://example.com" + segments).has_value());
  EXPECT_TRUE(pattern->test("https://example.com/a/a/a/a/a/ax"));
  auto wildcard = UrlPattern::parse("https://example.com/**");
  ASSERT_TRUE(wildcard.ok());
  EXPECT_TRUE(wildcard->test("https://example.com" + segments));

  // Where building a pattern runs its protocol against the special schemes, giving up is an error.
  UrlPatternInit init;
  init.protocol = "((?:){4000000000})";
  auto protocol = UrlPattern::compile(init);
  ASSERT_FALSE(protocol.ok());
  EXPECT_EQ(protocol.error(), "invalid pattern: too many backtracking steps");
}

// ---- The Web Platform Tests table of the URL Pattern Standard ----

namespace wpt {

using nlohmann::json;

constexpr const char* kComponents[] = {"protocol", "username", "password", "hostname",
                                       "port",     "pathname", "search",   "hash"};

std::optional<std::string>& member(UrlPatternInit& init, std::string_view name) {
  if (name == "protocol") return init.protocol;
  if (name == "username") return init.username;
  if (name == "password") return init.password;
  if (name == "hostname") return init.hostname;
  if (name == "port") return init.port;
  if (name == "pathname") return init.pathname;
  if (name == "search") return init.search;
  if (name == "hash") return init.hash;
  return init.base_url;
}

UrlPatternInit to_init(const json& object) {
  UrlPatternInit init;
  for (const char* name : kComponents) {
    if (object.contains(name)) member(init, name) = object[name].get<std::string>();
  }
  if (object.contains("baseURL")) init.base_url = object["baseURL"].get<std::string>();
  return init;
}

const UrlPatternComponentResult& component_of(const UrlPatternResult& r, std::string_view name) {
  const UrlPatternComponentResult* all[] = {&r.protocol, &r.username, &r.password, &r.hostname,
                                            &r.port,     &r.pathname, &r.search,   &r.hash};
  for (size_t i = 0; i < 8; ++i) {
    if (name == kComponents[i]) return *all[i];
  }
  return r.hash;
}

std::string pattern_getter(const UrlPattern& p, std::string_view name) {
  const std::string* all[] = {&p.protocol(), &p.username(), &p.password(), &p.hostname(),
                              &p.port(),     &p.pathname(), &p.search(),   &p.hash()};
  for (size_t i = 0; i < 8; ++i) {
    if (name == kComponents[i]) return *all[i];
  }
  return {};
}

// Builds the pattern as the URLPattern constructor would from its argument list.
Result<UrlPattern> construct(const json& args) {
  std::optional<std::string> base;
  bool ignore_case = false;
  if (args.size() > 1) {
    if (args[1].is_string()) {
      base = args[1].get<std::string>();
      if (args.size() > 2) ignore_case = args[2].value("ignoreCase", false);
    } else {
      if (args.size() > 2) return fail("options before the base URL");
      ignore_case = args[1].value("ignoreCase", false);
    }
  }
  if (args.empty()) return UrlPattern::compile(UrlPatternInit{});
  if (args[0].is_string()) return UrlPattern::parse(args[0].get<std::string>(), base, ignore_case);
  if (base) return fail("a base URL with an init dictionary");
  return UrlPattern::compile(to_init(args[0]), ignore_case);
}

// Runs exec() with the test's input arguments; an error where the API would throw.
Result<std::optional<UrlPatternResult>> run_exec(const UrlPattern& pattern, const json& inputs) {
  if (inputs.empty()) return pattern.exec(UrlPatternInit{});
  if (inputs[0].is_string()) {
    std::optional<std::string> base;
    if (inputs.size() > 1) base = inputs[1].get<std::string>();
    return pattern.exec(inputs[0].get<std::string>(), base);
  }
  if (inputs.size() > 1) return fail("a base URL with an init dictionary");
  return pattern.exec(to_init(inputs[0]));
}

bool in_list(const json& entry, const char* key, std::string_view component) {
  if (!entry.contains(key)) return false;
  for (const auto& item : entry[key]) {
    if (item.get<std::string>() == component) return true;
  }
  return false;
}

// The pattern string the harness expects for a component it does not list.
std::string implied_pattern_string(const json& entry, std::string_view component) {
  const json& args = entry["pattern"];
  if (in_list(entry, "exactly_empty_components", component)) return "";
  const bool dict = !args.empty() && args[0].is_object();
  if (dict && args[0].contains(component) && !args[0][std::string(component)].get<std::string>().empty()) {
    return args[0][std::string(component)].get<std::string>();
  }
  static const std::map<std::string_view, std::vector<std::string>> kEarlier = {
      {"protocol", {}}, {"hostname", {"protocol"}}, {"port", {"protocol", "hostname"}},
      {"username", {}}, {"password", {}}, {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
  if (dict) {
    for (const auto& earlier : kEarlier.at(component)) {
      if (args[0].contains(earlier)) return "*";
    }
  }
  std::optional<Url> base;
  if (dict && args[0].contains("baseURL")) {
    base = *Url::parse(args[0]["baseURL"].get<std::string>());
  } else if (args.size() > 1 && args[1].is_string()) {
    base = *Url::parse(args[1].get<std::string>());
  }
  if (base && component != "username" && component != "password") {
    if (component == "protocol") return base->scheme();
    if (component == "hostname") return base->hostname();
    if (component == "port") return base->port();
    if (component == "pathname") return base->pathname();
    if (component == "search") return base->search().empty() ? "" : base->search().substr(1);
    if (component == "hash") return base->hash().empty() ? "" : base->hash().substr(1);
  }
  return "*";
}

// Checks one entry; answers the first difference, or nothing when the entry passes.
std::optional<std::string> check(const json& entry) {
  auto pattern = construct(entry["pattern"]);
  if (entry.contains("expected_obj") && entry["expected_obj"] == "error") {
    if (pattern.ok()) return "constructed, expected an error";
    return std::nullopt;
  }
  if (!pattern.ok()) return "construction failed: " + pattern.error();
  for (const char* component : kComponents) {
    std::string expected;
    if (entry.contains("expected_obj") && entry["expected_obj"].contains(component)) {
      expected = entry["expected_obj"][component].get<std::string>();
    } else {
      expected = implied_pattern_string(entry, component);
    }
    const std::string actual = pattern_getter(*pattern, component);
    if (actual != expected) {
      return std::string(component) + " pattern is \"" + actual + "\", expected \"" + expected + "\"";
    }
  }
  auto result = run_exec(*pattern, entry["inputs"]);
  const json& expected_match = entry["expected_match"];
  if (expected_match == "error") {
    if (result.ok()) return "exec succeeded, expected an error";
    return std::nullopt;
  }
  if (!result.ok()) return "exec failed: " + result.error();
  if (expected_match.is_null()) {
    if (result->has_value()) return "matched, expected no match";
    return std::nullopt;
  }
  if (!result->has_value()) return "no match, expected a match";
  for (const char* component : kComponents) {
    json expected_component;
    if (expected_match.contains(component)) {
      expected_component = expected_match[component];
    } else {
      expected_component = {{"input", ""}, {"groups", json::object()}};
      if (!in_list(entry, "exactly_empty_components", component)) {
        expected_component["groups"]["0"] = "";
      }
    }
    const auto& actual = component_of(**result, component);
    if (actual.input != expected_component["input"].get<std::string>()) {
      return std::string(component) + " input is \"" + actual.input + "\"";
    }
    json actual_groups = json::object();
    for (const auto& [name, value] : actual.groups) {
      actual_groups[name] = value ? json(*value) : json(nullptr);
    }
    if (actual_groups != expected_component["groups"]) {
      return std::string(component) + " groups are " + actual_groups.dump();
    }
  }
  return std::nullopt;
}

}  // namespace wpt

// Every case runs except any without inputs that expects a pattern (older versions of the table had
// some): the table's own harness calls test() with no argument list there.
TEST(UrlPatternWpt, ConformanceTable) {
  const auto table = tulvik::testing::load_wpt_table("urlpatterntestdata.json");
  size_t passed = 0, skipped = 0;
  for (const auto& entry : table) {
    if (!entry.contains("inputs") && entry.value("expected_obj", nlohmann::json()) != "error") {
      ++skipped;
      continue;
    }
    const auto failure = wpt::check(entry);
    if (!failure) {
      ++passed;
      continue;
    }
    ADD_FAILURE() << entry["pattern"].dump() << " inputs " << entry.value("inputs", nlohmann::json()).dump()
                  << ": " << *failure;
  }
  std::printf("URL pattern conformance: %zu of %zu cases pass, %zu without inputs skipped\n", passed,
              table.size() - skipped, skipped);
}

}  // namespace
}  // namespace tulvik::url
