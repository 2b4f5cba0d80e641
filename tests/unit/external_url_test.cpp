/*
 * Checks which links open_external_url hands to the system's opener and in what form. Each test
 * invokes the command on a host that records opened URLs instead of opening them, then compares
 * both the answer and the record. Two refusals are kept apart by their texts: a scheme that is not
 * allowed, and an allowed one whose link does not parse.
 */
#include <gtest/gtest.h>

#include "features/external/external.hpp"
#include "support/command_fixture.hpp"

namespace tulvik {
namespace {

using nlohmann::json;

class OpenExternalUrl : public testing::CommandTest {
 protected:
  Result<json> open(const json& args) { return invoke("open_external_url", args); }
};

// A link given and the URL the opener gets. A case is named by the link.
struct Link {
  std::string given;
  std::string opened;
};

// GoogleTest finds this by the argument's type. PrintToString writes line breaks and tabs as
// escapes, so links that contain them stay readable in the output.
void PrintTo(const Link& link, std::ostream* out) { *out << ::testing::PrintToString(link.given); }

// The opener gets the URL as the URL parser writes it: newlines and tabs in the text never reach it.
// Each link goes to a fresh host, so that the opener's record holds that link alone.
class OpenedLink : public OpenExternalUrl, public ::testing::WithParamInterface<Link> {};

TEST_P(OpenedLink, HandsWebMailAndTelephoneLinksToTheOpenerAsParsed) {
  const auto& [url, opened] = GetParam();
  Result<json> answer = open({{"url", url}});
  ASSERT_TRUE(answer.ok()) << url << ": " << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  // Compares the complete record, so opening the link twice would fail too.
  EXPECT_EQ(host.opened_urls(), std::vector<std::string>{opened});
}

INSTANTIATE_TEST_SUITE_P(OpenExternalUrl, OpenedLink, ::testing::ValuesIn(std::vector<Link>{
    {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
    {"http://example.com", "http://example.com/"},
    {"HTTPS://EXAMPLE.COM/", "https://example.com/"},
    {"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi"},
    {"Mailto:x@example.com", "mailto:x@example.com"},
    {"tel:+81-3-1234-5678", "tel:+81-3-1234-5678"},
    {"TEL:110", "tel:110"},
    {"https://example.com/a\nb", "https://example.com/ab"},
    {"https://exa\tmple.com/?q=1\r\n", "https://example.com/?q=1"},
    {"mailto:x@example.com\n--help", "mailto:x@example.com--help"},
    {"https://example.com/a b\"<>", "https://example.com/a%20b%22%3C%3E"},
}));

TEST_F(OpenExternalUrl, RefusesAnAllowedSchemeThatDoesNotParse) {
  // The schemes pass, but one link has no host, one has a blank in the host and one an unclosed
  // bracket.
  for (const char* url : {"https://", "http://exa mple.com/", "https://[::1/"}) {
    Result<json> answer = open({{"url", url}});
    ASSERT_FALSE(answer.ok()) << url;
    EXPECT_EQ(answer.error(), std::string("open_url failed: `") + url + "` is not a valid URL");
    EXPECT_TRUE(host.opened_urls().empty()) << url;
  }
}

TEST_F(OpenExternalUrl, RefusesEveryOtherTextAndOpensNothing) {
  for (const char* url :
       {"/home/user/notes.txt", "file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)",
        "ftp://example.com", "https:/example.com", " https://example.com", "tulvik://open", "mailto", ""}) {
    Result<json> answer = open({{"url", url}});
    ASSERT_FALSE(answer.ok()) << url;
    EXPECT_EQ(answer.error(), std::string("open_url failed: not allowed to open `") + url +
                                  "`: only http, https, mailto and tel links are opened");
    EXPECT_TRUE(host.opened_urls().empty()) << url;
  }
}

TEST_F(OpenExternalUrl, PassesOnTheOpenersFailure) {
  // Makes the host's opener fail with this text, which must come back to the page behind the
  // prefix `open_url failed: `.
  host.fail_open_url("no default handler for this kind of link");
  Result<json> answer = open({{"url", "https://example.com"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "open_url failed: no default handler for this kind of link");
}

TEST_F(OpenExternalUrl, WithoutATextUrlOpensNothing) {
  Result<json> missing = open(json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `url` for command `open_external_url`: command open_external_url missing required "
            "key url");
  Result<json> number = open({{"url", 5}});
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(
      number.error(),
      "invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string");
  // One look at the record covers both calls, the missing argument and the wrong type.
  EXPECT_TRUE(host.opened_urls().empty());
}

}  // namespace
}  // namespace tulvik
