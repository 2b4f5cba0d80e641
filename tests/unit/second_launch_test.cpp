// Second launches and deep links on the in-memory host: the events the page receives, the window
// actions, the log lines, and the deep-link service's reading of a launch's arguments.
#include "app/second_launch.hpp"

#include <gtest/gtest.h>

#include "host/deep_link.hpp"
#include "support/fake_host.hpp"
#include "support/stderr_capture.hpp"

namespace tulvik {
namespace {

using testing::FakeHost;
using testing::StderrCapture;

constexpr const char* kProgram = "/opt/tulvik/bin/tulvik-desktop";

// Each test gets a new fixture and so a new host with no recorded events or window calls. Within
// one test the recordings add up over calls, so later expectations count the earlier ones too.
class SecondLaunch : public ::testing::Test {
 protected:
  // The payloads of the "tulvik:deep-link" events, in order.
  std::vector<std::string> links() const {
    std::vector<std::string> out;
    for (const auto& event : host_.events_named("tulvik:deep-link")) out.push_back(event.payload.get<std::string>());
    return out;
  }
  // Checks on the way that each call was aimed at the main window, so the tests need to compare
  // only the order of the actions.
  std::vector<WindowAction> actions() const {
    std::vector<WindowAction> out;
    for (const auto& call : host_.window_calls()) {
      EXPECT_EQ(call.label, "main");
      out.push_back(call.action);
    }
    return out;
  }

  FakeHost host_;
};

TEST(ArgvText, QuotesEachArgumentAndEscapesWhatWouldBreakTheLine) {
  EXPECT_EQ(argv_text({kProgram}), R"(["/opt/tulvik/bin/tulvik-desktop"])");
  EXPECT_EQ(argv_text({"a", "", "b c"}), R"(["a", "", "b c"])");
  // The input holds a quote, a backslash, a tab, a carriage return and a newline. Each comes out
  // as a two-character escape, which keeps the log entry on one line, while é passes through
  // unescaped.
  EXPECT_EQ(argv_text({"q\"b\\t\tr\rn\n", "é"}), R"(["q\"b\\t\tr\rn\n", "é"])");
  EXPECT_EQ(argv_text({}), "[]");
}

TEST_F(SecondLaunch, LogsRaisesTheWindowAndSendsEveryLinkArgumentUnchangedInOrder) {
  StderrCapture log;
  handle_second_instance(host_, {kProgram, "tulvik://b/../x", "--flag", "tulvik://second", "TULVIK://caps",
                                 "tulvik:/", "tulvik://", "tulvik://[bad", "xtulvik://y"},
                         "/home/u");
  EXPECT_EQ(links(), (std::vector<std::string>{"tulvik://b/../x", "tulvik://second", "tulvik://", "tulvik://[bad"}));
  EXPECT_EQ(actions(), (std::vector<WindowAction>{WindowAction::Show, WindowAction::Unminimize, WindowAction::Focus}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            R"([single-instance] another launch with argv=["/opt/tulvik/bin/tulvik-desktop", "tulvik://b/../x", )"
            R"("--flag", "tulvik://second", "TULVIK://caps", "tulvik:/", "tulvik://", "tulvik://[bad", "xtulvik://y"])");
}

TEST_F(SecondLaunch, WithoutArgumentsOnlyTheWindowComesForward) {
  StderrCapture log;
  // Refused window actions do not stop the sequence: all three are still tried, and the log holds
  // only the launch line.
  host_.fail_window_actions("refused");
  handle_second_instance(host_, {kProgram}, "/");
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(actions().size(), 3u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{R"([single-instance] another launch with argv=["/opt/tulvik/bin/tulvik-desktop"])"});

  // Without a main window no action is added, so the count stays at the three from the first call,
  // but the link still goes out.
  host_.remove_window("main");
  handle_second_instance(host_, {kProgram, "tulvik://x"}, "/");
  EXPECT_EQ(actions().size(), 3u);
  EXPECT_EQ(links(), std::vector<std::string>{"tulvik://x"});
}

TEST_F(SecondLaunch, AFailedSendIsLoggedAndTheNextLinkGoesOn) {
  StderrCapture log;
  // The fake host records an event even when its sending fails, which is how links() can show the
  // attempts.
  host_.fail_emit("no page");
  handle_second_instance(host_, {kProgram, "tulvik://a", "tulvik://b"}, "/");
  EXPECT_EQ(links().size(), 2u);  // both were tried
  EXPECT_EQ(log.lines(), (std::vector<std::string>{R"([single-instance] another launch with argv=["/opt/tulvik/bin/tulvik-desktop", "tulvik://a", "tulvik://b"])",
                                                   "[single-instance] emit failed: no page",
                                                   "[single-instance] emit failed: no page"}));
  // The same failure on this path carries the deep-link prefix and is logged after the line that
  // reports the link as received.
  handle_deep_link_urls(host_, R"(["tulvik://a"])");
  EXPECT_EQ(log.lines().back(), "[deep-link] emit failed: no page");
}

TEST_F(SecondLaunch, OpenedUrlsArriveInTheirNormalisedForm) {
  StderrCapture log;
  // Parsing lowercases the scheme, resolves "a/.." away and turns the space into %20. The host
  // "Open" keeps its capital because tulvik is not one of the URL standard's special schemes;
  // https is, so its host is lowercased and an empty path becomes "/".
  handle_deep_link_urls(host_, R"(["TULVIK://Open/a/../b?q=1 2#f", "https://EXAMPLE.com"])");
  EXPECT_EQ(links(), (std::vector<std::string>{"tulvik://Open/b?q=1%202#f", "https://example.com/"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[deep-link] received: tulvik://Open/b?q=1%202#f",
                                                   "[deep-link] received: https://example.com/"}));
  // Shown and focused for each link, never unminimized.
  EXPECT_EQ(actions(), (std::vector<WindowAction>{WindowAction::Show, WindowAction::Focus, WindowAction::Show,
                                                  WindowAction::Focus}));
}

TEST_F(SecondLaunch, AnUnreadablePayloadIsDroppedWhole) {
  StderrCapture log;
  // The last three lists start with a valid link and fail on their second entry. That no event is
  // recorded shows that the whole list is read before anything is sent.
  for (const char* payload : {"", "not json", R"("tulvik://a")", R"({"url":"tulvik://a"})", R"(["tulvik://a", 1])",
                              R"(["tulvik://a", "no scheme"])", R"(["tulvik://a", "http://[::1"])"}) {
    handle_deep_link_urls(host_, payload);
  }
  EXPECT_TRUE(host_.events().empty());
  EXPECT_TRUE(host_.window_calls().empty());
  EXPECT_TRUE(log.lines().empty());
  // An empty list is readable but holds no link, so it too sends nothing.
  handle_deep_link_urls(host_, "[]");
  EXPECT_TRUE(host_.events().empty());
}

// The result is the normalised URL, or nullopt when the arguments are anything but a program path
// followed by one URL whose scheme is in the list.
TEST(LaunchLink, OnlyTheProgramPathAndOneUrlOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"tulvik"};
  EXPECT_EQ(launch_link({kProgram, "tulvik://open/a/../b"}, schemes), "tulvik://open/b");
  EXPECT_EQ(launch_link({kProgram, "TULVIK://x"}, schemes), "tulvik://x");
  // A URL needs no slashes after its scheme here, unlike the prefix test that second launches use.
  EXPECT_EQ(launch_link({kProgram, "tulvik:x"}, schemes), "tulvik:x");
  EXPECT_EQ(launch_link({kProgram, "tulvik://"}, schemes), "tulvik://");
  // In order: no URL, two URLs, a scheme that is not configured, a URL that does not parse, an
  // argument without a scheme, and no program path either.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kProgram},
           {kProgram, "tulvik://a", "tulvik://b"},
           {kProgram, "https://example.com/"},
           {kProgram, "tulvik://[bad"},
           {kProgram, "relative/path"},
           {},
       }) {
    EXPECT_EQ(launch_link(args, schemes), std::nullopt) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace tulvik
