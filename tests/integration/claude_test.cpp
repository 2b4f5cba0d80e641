// The Claude Code commands, run through the dispatcher against the fake tool in tests/fakes/fake_claude,
// which plays the JSON plan it gets as its prompt.

#include "features/claude/claude.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "state/app_state.hpp"
#include "support/command_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/process_group.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFakeClaude = TULVIK_SOURCE_DIR "/tests/fakes/fake_claude";

class ClaudeCommands : public testing::CommandTest {
 protected:
  void SetUp() override { ::setenv("TULVIK_CLAUDE_PATH", kFakeClaude.c_str(), 1); }

  // Starts a streamed run whose tool plays `plan`.
  void start(const std::string& request_id, const json& plan, json opts = json::object()) {
    opts["requestId"] = request_id;
    opts["prompt"] = plan.dump();
    auto answer = invoke("claude_stream_start", {{"opts", opts}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, nullptr);
  }

  // Waits for the run's "-done" event and answers its payload.
  json done(const std::string& request_id, size_t count = 1) {
    std::string name = "claude-stream-" + request_id + "-done";
    EXPECT_TRUE(host.wait_for_events(name, count)) << name;
    auto events = host.events_named(name);
    return events.empty() ? json() : events.back().payload;
  }

  std::vector<json> lines(const std::string& request_id) {
    std::vector<json> payloads;
    for (const auto& event : host.events_named("claude-stream-" + request_id)) payloads.push_back(event.payload);
    return payloads;
  }

  size_t running_streams() {
    auto streams = host.state.claude_streams;
    std::lock_guard lock(streams->mutex);
    return streams->children.size();
  }
};

TEST(ClaudeStreamArgs, OptionRules) {
  const std::vector<std::string> lead = claude_stream_leading_args("hi");
  EXPECT_EQ(lead, (std::vector<std::string>{"-p", "hi", "--output-format", "stream-json",
                                            "--include-partial-messages", "--verbose",
                                            "--exclude-dynamic-system-prompt-sections"}));
  struct Case {
    json opts;
    std::vector<std::string> after_lead;
  };
  const Case cases[] = {
      {json::object(), {}},
      {{{"model", ""}, {"appendSystemPrompt", ""}, {"sessionId", ""}}, {}},
      {{{"model", "opus"}, {"appendSystemPrompt", "short"}}, {"--model", "opus", "--append-system-prompt", "short"}},
      {{{"resumeSessionId", "r1"}, {"sessionId", "s1"}}, {"--resume", "r1"}},
      {{{"resumeSessionId", ""}, {"sessionId", "s1"}}, {}},  // an empty resume id still rules out the session id
      {{{"resumeSessionId", nullptr}, {"sessionId", "s1"}}, {"--session-id", "s1"}},
      {{{"sessionId", "s1"}}, {"--session-id", "s1"}},
      {{{"additionalDirs", {"/a", "", "/b c"}}}, {"--add-dir", "/a", "--add-dir", "", "--add-dir", "/b c"}},
  };
  for (const Case& c : cases) {
    json opts = c.opts;
    opts["requestId"] = "r";
    opts["prompt"] = "hi";
    auto decoded = decode_claude_stream_opts(opts);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    std::vector<std::string> expected = lead;
    expected.insert(expected.end(), c.after_lead.begin(), c.after_lead.end());
    EXPECT_EQ(claude_stream_args(*decoded), expected) << opts.dump();
  }
}

TEST_F(ClaudeCommands, StreamStartRejectsBadOptions) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "command claude_stream_start missing required key opts"},
      {{{"opts", {{"requestId", "r"}}}}, "missing field `prompt`"},
      {{{"opts", {{"requestId", "r"}, {"prompt", 5}}}}, "invalid type: integer `5`, expected a string"},
      {{{"opts", {"r", "p"}}}, "invalid length 2, expected struct ClaudeStreamOpts with 7 elements"},
  };
  for (const auto& [args, reason] : cases) {
    auto answer = invoke("claude_stream_start", args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "invalid args `opts` for command `claude_stream_start`: " + reason);
  }
  EXPECT_TRUE(host.events().empty());
}

TEST_F(ClaudeCommands, ArgumentsReachTheToolAsBuilt) {
  json plan = {{"argv", true}};
  start("argv", plan,
        {{"model", ""}, {"appendSystemPrompt", "be brief"}, {"resumeSessionId", ""}, {"sessionId", "s1"},
         {"additionalDirs", {"/tmp", ""}}});
  done("argv");
  std::vector<std::string> expected = claude_stream_leading_args(plan.dump());
  for (const char* arg : {"--append-system-prompt", "be brief", "--add-dir", "/tmp", "--add-dir", ""}) {
    expected.push_back(arg);
  }
  auto first = json::parse(lines("argv").at(0).get<std::string>());
  EXPECT_EQ(first["argv"].get<std::vector<std::string>>(), expected);
}

TEST_F(ClaudeCommands, LinesInOrderThenOneDoneWithExitCodeAndStderr) {
  start("run-1", {{"out", {R"({"type":"system"})", R"({"type":"assistant","text":"日記"})", ""}},
                  {"raw", "crlf\r\nlast without newline"},
                  {"err", {"warning one", "warning two"}},
                  {"exit", 7}});
  EXPECT_EQ(done("run-1"), (json{{"exitCode", 7}, {"stderr", "warning one\nwarning two\n"}}));
  EXPECT_EQ(lines("run-1"), (std::vector<json>{R"({"type":"system"})", R"({"type":"assistant","text":"日記"})", "",
                                               "crlf", "last without newline"}));
  // Exactly one "-done", after the last line.
  std::vector<std::string> names;
  for (const auto& event : host.events()) names.push_back(event.name);
  std::vector<std::string> expected(5, "claude-stream-run-1");
  expected.push_back("claude-stream-run-1-done");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(running_streams(), 0u);
}

TEST_F(ClaudeCommands, UnreadableOutputEndsTheLinesButDoneStillFollows) {
  testing::StderrCapture log;
  start("bad", {{"raw", "fine\n\u00ff" "broken\nnever sent\n"}, {"err", {"e"}}});
  EXPECT_EQ(done("bad"), (json{{"exitCode", 0}, {"stderr", "e\n"}}));
  EXPECT_EQ(lines("bad"), std::vector<json>{"fine"});
  auto logged = log.lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "[claude_stream] stdout read error: stream did not contain valid UTF-8"),
            logged.end());
}

TEST_F(ClaudeCommands, AbortAnswersTrueThenFalse) {
  start("long", {{"out", {"started"}}, {"err", {"warming up"}}, {"sleepMs", 60000}});
  ASSERT_TRUE(host.wait_for_events("claude-stream-long", 1));
  EXPECT_EQ(*invoke("claude_stream_abort", {{"requestId", "long"}}), true);
  EXPECT_EQ(*invoke("claude_stream_abort", {{"requestId", "long"}}), false);
  EXPECT_EQ(done("long"), (json{{"exitCode", nullptr}, {"stderr", "warming up\n"}}));
  EXPECT_EQ(*invoke("claude_stream_abort", {{"requestId", "never started"}}), false);
  EXPECT_EQ(running_streams(), 0u);
}

TEST_F(ClaudeCommands, ANewRunUnderTheSameIdReplacesTheOldOne) {
  start("same", {{"out", {"old"}}, {"sleepMs", 60000}});
  ASSERT_TRUE(host.wait_for_events("claude-stream-same", 1));
  // Answers only once the old child has been killed.
  start("same", {{"out", {"new"}}, {"exit", 3}});
  done("same", 2);
  std::vector<json> exit_codes;
  for (const auto& event : host.events_named("claude-stream-same-done")) exit_codes.push_back(event.payload["exitCode"]);
  std::sort(exit_codes.begin(), exit_codes.end());
  EXPECT_EQ(exit_codes, (std::vector<json>{nullptr, 3}));
  EXPECT_EQ(lines("same"), (std::vector<json>{"old", "new"}));
  EXPECT_EQ(running_streams(), 0u);
}

// The tool runs tools of its own (a shell for a tool call, a build, a server) that hold its output
// open. Stopping a run, by a replacing start or by an abort, ends them too, so that its "-done" follows
// at once rather than when they end by themselves.
TEST_F(ClaudeCommands, StoppingARunEndsWhatTheToolStarted) {
  testing::TempDir dir;
  // Starts a run whose tool starts a grandchild; answers the tool's process id, which is its group's.
  auto start_tree = [&](const std::string& name) {
    fs::path ids = dir / name;
    start("tree", {{"tree", ids.string()}, {"sleepMs", 60000}});
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(ids); }));
    return json::parse(testing::read_text(ids))["pid"].get<pid_t>();
  };
  const json stopped = {{"exitCode", nullptr}, {"stderr", ""}};
  pid_t first = start_tree("first");
  pid_t second = start_tree("second");
  EXPECT_EQ(testing::live_group_members(first), std::vector<pid_t>{});
  EXPECT_EQ(done("tree"), stopped);
  EXPECT_EQ(*invoke("claude_stream_abort", {{"requestId", "tree"}}), true);
  EXPECT_EQ(testing::live_group_members(second), std::vector<pid_t>{});
  EXPECT_EQ(done("tree", 2), stopped);
  EXPECT_EQ(running_streams(), 0u);
}

// A process that the tool started in a session of its own is stopped with the run: the stopped run's
// "-done" comes, and nothing that process could write afterwards reaches the page.
TEST_F(ClaudeCommands, AStoppedRunIsDoneWhileAProcessOfItsOwnSessionHoldsItsOutput) {
  testing::TempDir dir;
  const fs::path holder = dir / "holder";
  start("held", {{"session", holder.string()}, {"out", {"started"}}, {"err", {"warming up"}}, {"sleepMs", 60000}});
  ASSERT_TRUE(host.wait_for_events("claude-stream-held", 1));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(holder); }));
  const pid_t held_by = std::stoi(testing::read_text(holder));
  EXPECT_EQ(*invoke("claude_stream_abort", {{"requestId", "held"}}), true);
  EXPECT_EQ(done("held"), (json{{"exitCode", nullptr}, {"stderr", "warming up\n"}}));

  // The holder writes once more and ends.
  testing::write_text(dir / "holder.go", "");
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(held_by); }));
  EXPECT_EQ(lines("held"), std::vector<json>{"started"});
  EXPECT_EQ(host.events().back().name, "claude-stream-held-done");
  EXPECT_EQ(host.events_named("claude-stream-held-done").size(), 1u);
  EXPECT_EQ(running_streams(), 0u);
}

// A tool that ends by itself and leaves a process on its output that ignores the request to end: the
// "-done" comes within the stop grace all the same, with the tool's exit code, and the process is
// stopped.
TEST_F(ClaudeCommands, ARunThatEndedIsDoneWhileWhatItLeftHoldsItsOutput) {
  host.configured.timing.child_stop_grace = Millis(300);
  testing::TempDir dir;
  const fs::path left = dir / "left";
  start("left", {{"leave", left.string()}, {"out", {"answer"}}, {"exit", 3}});
  EXPECT_EQ(done("left"), (json{{"exitCode", 3}, {"stderr", ""}}));
  EXPECT_EQ(lines("left"), std::vector<json>{"answer"});
  EXPECT_EQ(running_streams(), 0u);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(left); }));
  const pid_t held_by = std::stoi(testing::read_text(left));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(held_by); }));
}

TEST_F(ClaudeCommands, RequestIdsThatMakeBadOrBareEventNames) {
  // A blank makes both names invalid for the host: no events, but the run is there to stop.
  start("a b", {{"out", {"hidden"}}, {"sleepMs", 60000}});
  EXPECT_EQ(*invoke("claude_stream_abort", {{"requestId", "a b"}}), true);
  // An empty id gives the bare prefix and the prefix directly followed by "-done".
  start("", {{"out", {"bare"}}});
  EXPECT_EQ(done(""), (json{{"exitCode", 0}, {"stderr", ""}}));
  EXPECT_EQ(lines(""), std::vector<json>{"bare"});
  for (const auto& event : host.events()) EXPECT_EQ(event.name.find("claude-stream-a"), std::string::npos);
}

TEST_F(ClaudeCommands, SpawnRunsOnceWithClosedInputAndAnswersTheWholeOutput) {
  json plan = {{"argv", true}, {"stdin", true}, {"raw", "bad \u00ff"}, {"err", {"warn"}}, {"exit", 5}};
  auto answer = invoke("claude_spawn", {{"prompt", plan.dump()}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::string argv_line = R"({"type":"argv","argv":)" + json::array({"-p", plan.dump()}).dump() + "}";
  EXPECT_EQ(*answer, (json{{"exit_code", 5},
                           {"stdout", argv_line + "\n{\"type\":\"stdin\",\"bytes\":0}\nbad \uFFFD"},
                           {"stderr", "warn\n"}}));
  EXPECT_TRUE(host.events().empty());
}

TEST_F(ClaudeCommands, StatusReadyWithTrimmedVersionOrNull) {
  EXPECT_EQ(*invoke("claude_status"), (json{{"status", "ready"}, {"path", kFakeClaude}, {"version", "2.1.0 (Claude Code)"}}));
  ::setenv("FAKE_CLAUDE_VERSION_EXIT", "3", 1);
  EXPECT_EQ(*invoke("claude_status"), (json{{"status", "ready"}, {"path", kFakeClaude}, {"version", nullptr}}));
}

TEST_F(ClaudeCommands, InstallAlwaysFailsWithTheDownloadPage) {
  auto answer = invoke("claude_install");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Windows auto-install not yet supported. Please install Claude Code manually from " +
                                std::string(config::kClaudeDownloadUrl));
}

TEST_F(ClaudeCommands, ToolMissingOrNotStartable) {
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  ::setenv("PATH", dir.path().c_str(), 1);
  ::unsetenv("TULVIK_CLAUDE_PATH");
  EXPECT_EQ(invoke("claude_stream_start", {{"opts", {{"requestId", "r"}, {"prompt", "p"}}}}).error(),
            "Claude Code not installed");
  EXPECT_EQ(invoke("claude_spawn", {{"prompt", "p"}}).error(), "Claude Code not installed");
  EXPECT_EQ(*invoke("claude_status"), (json{{"status", "not_installed"}}));

  // A folder counts as found, and then cannot be started.
  ::setenv("TULVIK_CLAUDE_PATH", dir.path().c_str(), 1);
  const std::string cause = "Permission denied (os error 13)";
  EXPECT_EQ(invoke("claude_stream_start", {{"opts", {{"requestId", "r"}, {"prompt", "p"}}}}).error(),
            "claude spawn failed: " + cause);
  EXPECT_EQ(invoke("claude_spawn", {{"prompt", "p"}}).error(), "spawn failed: " + cause);
  EXPECT_EQ(invoke("claude_status").error(), "spawn --version failed: " + cause);
  EXPECT_EQ(running_streams(), 0u);
  EXPECT_TRUE(host.events().empty());
}

}  // namespace
}  // namespace tulvik
