#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tulvik::net {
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

}  // namespace
}  // namespace tulvik::net
