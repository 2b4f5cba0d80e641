#include "net/url_pattern.hpp"

#include <gtest/gtest.h>

namespace tulvik::net {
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

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
  auto pattern = UrlPattern::parse("https://example.com/foo?bar#baz", std::nullopt, true);
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(pattern->test("https://example.com/FOO?BAR#BAZ"));
  auto strict = UrlPattern::parse("https://example.com/foo?bar#baz");
  ASSERT_TRUE(strict.ok());
  EXPECT_FALSE(strict->test("https://example.com/FOO?bar#baz"));
}

}  // namespace
}  // namespace tulvik::net
