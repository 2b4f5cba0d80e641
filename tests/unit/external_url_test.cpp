#include <gtest/gtest.h>

#include "features/external/external.hpp"
#include "support/fake_host.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::FakeHost;

Result<json> open(FakeHost& host, const json& args) {
  auto answer = host.invoke("open_external_url", args)->wait();
  EXPECT_TRUE(answer.has_value());
  return answer ? *answer : Result<json>(fail("no answer"));
}

TEST(OpenExternalUrl, HandsWebMailAndTelephoneLinksToTheOpenerUnchanged) {
  for (const char* url :
       {"https://example.com/a?b=c#d", "http://example.com", "HTTPS://EXAMPLE.COM/",
        "mailto:someone@example.com?subject=Hi", "Mailto:x@example.com", "tel:+81-3-1234-5678", "TEL:110"}) {
    FakeHost host;
    Result<json> answer = open(host, {{"url", url}});
    ASSERT_TRUE(answer.ok()) << url << ": " << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
    EXPECT_EQ(host.opened_urls(), std::vector<std::string>{url});
  }
}

TEST(OpenExternalUrl, RefusesEveryOtherTextAndOpensNothing) {
  for (const char* url :
       {"/home/user/notes.txt", "file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)",
        "ftp://example.com", "https:/example.com", " https://example.com", "tulvik://open", "mailto", ""}) {
    FakeHost host;
    Result<json> answer = open(host, {{"url", url}});
    ASSERT_FALSE(answer.ok()) << url;
    EXPECT_EQ(answer.error(), std::string("open_url failed: not allowed to open `") + url +
                                  "`: only http, https, mailto and tel links are opened");
    EXPECT_TRUE(host.opened_urls().empty()) << url;
  }
}

TEST(OpenExternalUrl, PassesOnTheOpenersFailure) {
  FakeHost host;
  host.fail_open_url("no default handler for this kind of link");
  Result<json> answer = open(host, {{"url", "https://example.com"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "open_url failed: no default handler for this kind of link");
}

TEST(OpenExternalUrl, WithoutATextUrlOpensNothing) {
  FakeHost host;
  Result<json> missing = open(host, json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `url` for command `open_external_url`: command open_external_url missing required "
            "key url");
  Result<json> number = open(host, {{"url", 5}});
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(
      number.error(),
      "invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string");
  EXPECT_TRUE(host.opened_urls().empty());
}

}  // namespace
}  // namespace tulvik
