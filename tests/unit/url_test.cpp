#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "support/wpt_table.hpp"

namespace tulvik::url {
namespace {

struct UrlCase {
  const char* input;
  const char* base;
  const char* href;  // nullptr: the parse fails
};

TEST(Url, ParsesAndSerialises) {
  const UrlCase cases[] = {
      {"https://app.tulvik.ai/?source=desktop", nullptr, "https://app.tulvik.ai/?source=desktop"},
      {"HTTP://Example.COM:80/a/./b/../c", nullptr, "http://example.com/a/c"},
      {"https://café.example/", nullptr, "https://xn--caf-dma.example/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://a b/", nullptr, nullptr},
      {"http://999999999999/", nullptr, nullptr},
      {"https://:443", nullptr, nullptr},
      {"//other.example/x", "https://app.tulvik.ai/a", "https://other.example/x"},
      {"../y?q#f", "https://app.tulvik.ai/a/b/c", "https://app.tulvik.ai/a/y?q#f"},
      {"tulvik://open?x=1", nullptr, "tulvik://open?x=1"},
      {"mailto:someone@example.com", nullptr, "mailto:someone@example.com"},
      {"file:///C|/dir/file", nullptr, "file:///C:/dir/file"},
      {"no scheme", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base) base = *Url::parse(c.base);
    auto url = Url::parse(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      ASSERT_FALSE(url.ok()) << c.input;
      EXPECT_EQ(url.error(), "invalid URL");
    } else {
      ASSERT_TRUE(url.ok()) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(Url, ApiGetters) {
  auto url = Url::parse("https://user:pa%20ss@Sub.Example.com:8443/p/q?x=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pa%20ss");
  EXPECT_EQ(url->host(), "sub.example.com:8443");
  EXPECT_EQ(url->hostname(), "sub.example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->pathname(), "/p/q");
  EXPECT_EQ(url->search(), "?x=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://sub.example.com:8443");

  auto opaque = Url::parse("data:text/plain,hi?#");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->origin(), "null");
  EXPECT_EQ(opaque->search(), "");
  EXPECT_EQ(opaque->hash(), "");
  EXPECT_EQ(opaque->href(), "data:text/plain,hi?#");
}

TEST(Url, InvalidUtf8BecomesReplacementCharacter) {
  auto url = Url::parse("https://example.com/\xFF");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD");
}

// The space right before an opaque path's query or fragment is written "%20", so that the path keeps
// it when the serialisation is read again; other spaces stay as they are.
TEST(Url, OpaquePathKeepsTheSpaceBeforeItsQueryOrFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"e: #", "e:%20#"},
      {"e:  ?x", "e: %20?x"},
      {"sc:a \t #f", "sc:a %20#f"},
      {"sc:a b?q", "sc:a b?q"},
      {"sc:a ", "sc:a"},
  };
  for (const auto& [input, href] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << input;
    EXPECT_EQ(url->href(), href) << input;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << href;
    EXPECT_EQ(again->href(), href);
  }
}

// Labels longer than DNS allows are encoded all the same: only a strict domain to ASCII refuses them.
TEST(Url, DomainLabelsOfMoreThanAThousandCodePointsParse) {
  std::string accents;
  for (int i = 0; i < 1001; ++i) accents += "\u00e9";
  const std::string encoded = "xn--9ca" + std::string(1000, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {accents, encoded},
      {encoded, encoded},
      {std::string(1000, 'a') + "\u00e9.example", "xn--" + std::string(1000, 'a') + "-uv0g.example"},
  };
  for (const auto& [host, ascii] : cases) {
    auto url = Url::parse("https://" + host + "/x");
    ASSERT_TRUE(url.ok()) << host.substr(0, 20);
    EXPECT_EQ(url->hostname(), ascii);
  }
}

// ---- The Web Platform Tests table of the URL Standard ----

// Checks one entry as the table's constructor test does; answers the first difference.
std::optional<std::string> check_entry(const nlohmann::json& entry) {
  const std::string input = entry["input"].get<std::string>();
  std::optional<Url> base;
  if (!entry["base"].is_null()) {
    auto parsed = Url::parse(entry["base"].get<std::string>());
    if (!parsed) {
      if (entry.value("failure", false)) return std::nullopt;
      return "the base does not parse";
    }
    base = std::move(*parsed);
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (entry.value("failure", false)) {
    if (url) return "parsed as " + url->href() + ", expected a failure";
    return std::nullopt;
  }
  if (!url) return "failed to parse";
  const std::pair<const char*, std::string> actual[] = {
      {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
      {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},         {"origin", url->origin()}};
  for (const auto& [name, value] : actual) {
    if (!entry.contains(name)) continue;
    if (value != entry[name].get<std::string>()) {
      return std::string(name) + " is \"" + value + "\", expected \"" + entry[name].get<std::string>() + "\"";
    }
  }
  return std::nullopt;
}


TEST(UrlWpt, ConformanceTable) {
  const auto table = tulvik::testing::load_wpt_table("urltestdata.json");
  size_t cases = 0, passed = 0;
  for (const auto& entry : table) {
    if (!entry.is_object()) continue;  // a comment line
    ++cases;
    const auto failure = check_entry(entry);
    if (!failure) {
      ++passed;
      continue;
    }
    ADD_FAILURE() << entry["input"].dump() << " base " << entry["base"].dump() << ": " << *failure;
  }
  std::printf("URL conformance: %zu of %zu cases pass\n", passed, cases);
}

// Domain to ASCII as seen through the host of "https://<input>/x". One case is known to differ:
// the ICU release of Debian 12 (UTS 46 of Unicode 15.0) applies the bidi rule to the leading
// digit-only label of "1.<Arabic letter>", which later UTS 46 revisions accept.
TEST(UrlWpt, ToAsciiTable) {
  const auto table = tulvik::testing::load_wpt_table("toascii.json");
  const std::string known_failure = "1.\u064A";
  size_t cases = 0, passed = 0;
  for (const auto& entry : table) {
    if (!entry.is_object()) continue;
    ++cases;
    auto url = Url::parse("https://" + entry["input"].get<std::string>() + "/x");
    bool ok = false;
    if (entry["output"].is_null()) {
      ok = !url.ok();
    } else {
      const std::string output = entry["output"].get<std::string>();
      ok = url.ok() && url->host() == output && url->hostname() == output &&
           url->pathname() == "/x" && url->href() == "https://" + output + "/x";
    }
    if (ok) {
      ++passed;
    } else if (entry["input"].get<std::string>() != known_failure) {
      ADD_FAILURE() << entry["input"].dump() << " gives " << (url.ok() ? url->host() : url.error());
    }
  }
  std::printf("Domain to ASCII conformance: %zu of %zu cases pass\n", passed, cases);
}

}  // namespace
}  // namespace tulvik::url
