/*
 * Checks the path from a command's name and arguments to its one answer. Names that match no
 * command are still answered, with an error, a Reply passes on its first result only, and
 * CommandArgs explains which argument of which command is wrong.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/command_args.hpp"
#include "app/dispatch.hpp"
#include "support/fake_host.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::FakeHost;

TEST(Dispatch, UnknownNamesAreLeftToTheHost) {
  FakeHost host;
  const char* names[] = {
      "",                          // empty
      "voice_pause_recording",     // a length that holds commands, but no such name
      "abcdefghijklmnopqr",        // 18 bytes: no command has this length
      "voice_cancel_recording_x",  // longer than every command
      "Get_session",               // case differs
      "get_session ",              // trailing blank
      "plugin:event|listen",       // host-service keys never reach the program
  };
  for (const char* name : names) {
    auto reply = host.invoke(name, json::object());
    auto answer = reply->wait();
    // An unknown name must not leave the caller waiting, so the arrival of an answer is checked
    // before its content.
    ASSERT_TRUE(answer.has_value()) << name;
    ASSERT_FALSE(answer->ok()) << name;
    EXPECT_EQ(answer->error(), fmt::format("Command {} not found", name));
  }
}

TEST(Dispatch, ReplyAnswersOnce) {
  int calls = 0;
  Reply reply([&](Result<Answer>) { ++calls; });
  reply.send(Answer(1));
  // The second result is dropped silently; the callback has already run and the count stays 1.
  reply.send(fail("second"));
  EXPECT_EQ(calls, 1);
}

TEST(CommandArgs, RejectionTexts) {
  struct Case {
    json args;
    const char* expected;  // empty: decodes
  };
  const Case cases[] = {
      {json::object(),
       "invalid args `path` for command `write_local_note`: command write_local_note missing required key path"},
      {{{"path", "a.md"}},
       "invalid args `content` for command `write_local_note`: command write_local_note missing required key "
       "content"},
      {{{"path", 5}, {"content", "x"}},
       "invalid args `path` for command `write_local_note`: invalid type: integer `5`, expected a string"},
      {{{"path", "a.md"}, {"content", nullptr}},
       "invalid args `content` for command `write_local_note`: invalid type: null, expected a string"},
      {{{"path", "a.md"}, {"content", "x"}, {"extra", true}}, ""},
  };
  // Each case reads `path` and then `content`, as a command with two arguments would. The last one
  // has a key that nobody asks for, `extra`, and still decodes.
  for (const Case& c : cases) {
    CommandArgs args("write_local_note", c.args);
    auto path = args.text("path");
    // Stops at the first failure: for the empty object both keys are missing, but the error
    // expected is the one for `path`.
    Result<std::string> content = path ? args.text("content") : path;
    if (*c.expected == '\0') {
      EXPECT_TRUE(content.ok()) << c.args.dump();
    } else {
      ASSERT_FALSE(content.ok()) << c.args.dump();
      EXPECT_EQ(content.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace tulvik
