/*
 * Runs remote jobs with a scripted claude program and reads the chunks back from a local Realtime
 * server; two further tests look at the command built for a job without starting it. A JSON plan
 * travels as the job's prompt, the program plays it, run_remote_job turns its output into
 * broadcast frames, and the fixture unpacks them from what the server recorded. Certificate trust
 * has to be in place before the socket is opened, and the environment before a job runs. The
 * server keeps its frames for the whole test, so a second job adds to the chunks of the first.
 */
#include "features/bridge/bridge_jobs.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_realtime.hpp"
#include "fakes/test_certificate.hpp"
#include "net/test_trust.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::FakeRealtime;
using testing::RealtimeFrame;
using testing::StderrCapture;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kReplyTopic = "realtime:bridge:u1:reply:job-1";

std::string line(const json& value) { return value.dump(); }

std::string delta_line(const std::string& text) {
  return line(
      {{"type", "stream_event"},
       {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}});
}

// A null entry in `tools` becomes a tool_use block without a name, so {"Read", nullptr} gives one
// named and one unnamed block in the same line.
std::string tool_use_line(const json& tools) {
  json content = json::array();
  for (const json& name : tools) {
    json use = {{"type", "tool_use"}};
    if (!name.is_null()) use["name"] = name;
    content.push_back(use);
  }
  return line({{"type", "assistant"}, {"message", {{"content", content}}}});
}

// The fake claude plays the plan that it finds as its prompt.
RemoteJob job_playing(const json& plan) {
  RemoteJob job;
  job.job_id = "job-1";
  job.prompt = plan.dump();
  return job;
}

class JobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's certificate is self-signed, so without this trust the handshake in ws_connect
    // would fail.
    net::set_test_ca_file(testing::test_certificate().cert_pem);
    setenv("TULVIK_CLAUDE_PATH", TULVIK_SOURCE_DIR "/tests/fakes/fake_claude", 1);
    setenv("HOME", home.path().c_str(), 1);
    auto connection = net::ws_connect(
        fmt::format("wss://127.0.0.1:{}/realtime/v1/websocket?apikey=key&vsn=1.0.0", server.port()));
    ASSERT_TRUE(connection) << connection.error();
    sink = connection->writer;
  }

  // Runs the job to its end and answers the chunks that reached the server, in order.
  std::vector<json> run(const RemoteJob& job) {
    run_remote_job(job, kReplyTopic, sink, delta_tick);
    std::vector<json> chunks;
    // The last frames may still be crossing the socket when run_remote_job returns, so the final
    // chunk is polled for. An earlier job's final chunk would satisfy this at once, so in a test
    // with two jobs this method suits the first one only.
    bool done = wait_until([&] {
      chunks = received_chunks();
      return !chunks.empty() && (chunks.back()["type"] == "done" || chunks.back()["type"] == "error");
    });
    EXPECT_TRUE(done);
    return chunks;
  }

  // Unpacks the chunks from both broadcast envelopes. Each recorded frame must be a chunk on the
  // reply topic, so a stray frame fails the test too, and a wrong one is reported again at each
  // poll.
  std::vector<json> received_chunks() const {
    std::vector<json> chunks;
    for (const RealtimeFrame& frame : server.frames()) {
      EXPECT_EQ(frame.event(), "broadcast");
      EXPECT_EQ(frame.topic(), kReplyTopic);
      EXPECT_EQ(frame.json["ref"], nullptr);
      EXPECT_EQ(frame.json["payload"]["type"], "broadcast");
      EXPECT_EQ(frame.json["payload"]["event"], "chunk");
      chunks.push_back(frame.json["payload"]["payload"]);
    }
    return chunks;
  }

  TempDir home;
  FakeRealtime server{"key"};
  RealtimeSink sink;
  Millis delta_tick = Timing().job_delta_tick;
};

TEST_F(JobRun, SendsToolAndDeltaChunksThenOneDoneWithTheLastSessionAndResult) {
  delta_tick = std::chrono::hours(1);  // deltas go out only before other chunks and at the end
  // Eight lines give five chunks. The tool_use line yields two, the second under the fallback
  // name, and the user line one, for its tool_result block but not its text block. The line that
  // is not JSON is skipped, and so is the one with 1e400, a number too large for a double, so its
  // result "never" does not show up. "Hel" and "lo" wait together until the final chunk is due,
  // and session s-2 replaces s-1.
  json plan = {
      {"out",
       {line({{"type", "system"}, {"session_id", "s-1"}}), tool_use_line({"Read", nullptr}),
        line({{"type", "user"}, {"message", {{"content", {{{"type", "tool_result"}}, {{"type", "text"}}}}}}}),
        "not json", R"({"type":"result","result":"never","n":1e400})", delta_line("Hel"), delta_line("lo"),
        line({{"type", "result"}, {"result", "Hello"}, {"session_id", "s-2"}})}}};

  std::vector<json> chunks = run(job_playing(plan));

  std::vector<json> expected = {
      {{"type", "tool"}, {"name", "Read"}},
      {{"type", "tool"}, {"name", "tool"}},
      {{"type", "tool-result"}},
      {{"type", "delta"}, {"text", "Hello"}},
      {{"type", "done"}, {"session_id", "s-2"}, {"result", "Hello"}},
  };
  EXPECT_EQ(chunks, expected);
  // Chunk frames are compact with their keys in order.
  EXPECT_EQ(
      server.frames().back().text,
      R"({"event":"broadcast","payload":{"event":"chunk","payload":{"result":"Hello","session_id":"s-2",)"
      R"("type":"done"},"type":"broadcast"},"ref":null,"topic":"realtime:bridge:u1:reply:job-1"})");
}

// A run that prints nothing and exits normally still ends with one done chunk, and the two absent
// values are sent as null instead of being left out.
TEST_F(JobRun, DoneWithoutSessionOrResultCarriesNulls) {
  std::vector<json> chunks = run(job_playing({{"out", json::array()}}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], json({{"type", "done"}, {"session_id", nullptr}, {"result", nullptr}}));
}

// With the tick an hour away, it is the tool chunk that pushes the ten pieces out, as one text.
// "tail" has no tool chunk after it and goes out just before done, so twelve lines make four
// chunks.
TEST_F(JobRun, TenDeltasAreMergedIntoOneChunkBeforeAToolChunk) {
  delta_tick = std::chrono::hours(1);
  json out = json::array();
  for (int i = 0; i < 10; ++i) out.push_back(delta_line(std::to_string(i)));
  out.push_back(tool_use_line({"Bash"}));
  out.push_back(delta_line("tail"));

  std::vector<json> chunks = run(job_playing({{"out", out}}));

  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], json({{"type", "delta"}, {"text", "0123456789"}}));
  EXPECT_EQ(chunks[1], json({{"type", "tool"}, {"name", "Bash"}}));
  EXPECT_EQ(chunks[2], json({{"type", "delta"}, {"text", "tail"}})) << "pending text goes out before the end";
  EXPECT_EQ(chunks[3]["type"], "done");
}

TEST_F(JobRun, PendingDeltasGoOutOnTheTickWhileTheToolStillRuns) {
  // run_remote_job blocks until the tool has ended, so it gets a thread of its own while the test
  // watches the server. The 10 ms tick falls well inside the 1500 ms for which the plan keeps the
  // tool running.
  std::thread runner([&] {
    run_remote_job(job_playing({{"out", {delta_line("early")}}, {"sleepMs", 1500}}), kReplyTopic, sink,
                   std::chrono::milliseconds(10));
  });

  ASSERT_TRUE(wait_until([&] { return !received_chunks().empty(); }));
  // Taken before the join: exactly one chunk here means the delta arrived while done was still
  // outstanding.
  std::vector<json> first = received_chunks();
  runner.join();
  ASSERT_EQ(first.size(), 1u) << "the delta arrived with the final chunk, not on its tick";
  EXPECT_EQ(first[0], json({{"type", "delta"}, {"text", "early"}}));
  EXPECT_TRUE(wait_until([&] { return received_chunks().size() == 2; }));
  EXPECT_EQ(received_chunks().back()["type"], "done");
}

TEST_F(JobRun, NonZeroExitReportsTheCodeAndThe300FirstCharactersOfStandardError) {
  std::string message;
  // An é takes two bytes in UTF-8: the message has 400 characters in 800 bytes, and the 300
  // expected ones take 600. A limit counted in bytes would stop after 150 of them.
  for (int i = 0; i < 400; ++i) message += "é";
  std::vector<json> chunks = run(job_playing({{"err", {message}}, {"exit", 3}}));
  ASSERT_EQ(chunks.size(), 1u);
  std::string expected_text;
  for (int i = 0; i < 300; ++i) expected_text += "é";
  EXPECT_EQ(chunks[0], json({{"type", "error"}, {"message", "claude exit 3: " + expected_text}}));
}

TEST_F(JobRun, OutputThatStopsBeingUtf8EndsTheReadingButNotTheRun) {
  // After the invalid line the tool writes far more than a pipe holds; the run must still end.
  std::filesystem::path tool = home / "flooding-claude";
  // The temporary stream closes the file at the end of the statement, before the script is
  // started. `\377` is the byte 0xFF, which occurs in no UTF-8 text. If the rest of the output
  // stayed unread in an open pipe, `head` would block on its write and the tool would not exit.
  std::ofstream(tool) << "#!/bin/sh\n"
                      << "printf '%s\\n' '" << delta_line("before") << "'\n"
                      << "printf '\\377\\n'\n"
                      << "head -c 4000000 /dev/zero\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  setenv("TULVIK_CLAUDE_PATH", tool.c_str(), 1);

  std::vector<json> chunks = run(job_playing({}));
  ASSERT_EQ(chunks.size(), 2u) << "nothing after the invalid line is read";
  EXPECT_EQ(chunks[0], json({{"type", "delta"}, {"text", "before"}}));
}

TEST_F(JobRun, FailuresBeforeTheRunGiveOneErrorChunk) {
  {
    setenv("TULVIK_CLAUDE_PATH", (home / "missing-claude").c_str(), 1);
    std::string path = getenv("PATH");
    // Points the search path at a directory without a claude, so an installed one is not found
    // instead. The old value was copied first, since setenv may invalidate what getenv returned.
    setenv("PATH", home.path().c_str(), 1);
    std::vector<json> chunks = run(job_playing({}));
    // Restored before the assertions, since a fatal one leaves the test at once.
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], json({{"type", "error"}, {"message", "Claude Code not installed on this Mac"}}));
  }
  {
    // Found, but cannot be started: not executable.
    std::filesystem::path tool = home / "claude";
    std::ofstream(tool) << "not a program\n";
    setenv("TULVIK_CLAUDE_PATH", tool.c_str(), 1);
    // Called directly because `run` would see the first case's error chunk and return before this
    // job's chunk arrived; the wait is for two chunks instead.
    run_remote_job(job_playing({}), kReplyTopic, sink, delta_tick);
    ASSERT_TRUE(wait_until([&] { return received_chunks().size() == 2; }));
    std::string message = received_chunks()[1]["message"];
    EXPECT_TRUE(message.starts_with("spawn claude: ")) << message;
  }
}

TEST(RemoteJobCommand, ArgumentsFollowTheJob) {
  const std::vector<std::string> leading = {"-p",
                                            "hi",
                                            "--output-format",
                                            "stream-json",
                                            "--include-partial-messages",
                                            "--verbose",
                                            "--exclude-dynamic-system-prompt-sections"};
  auto with_leading = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = leading;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  struct Case {
    std::string name;
    RemoteJob job;
    std::vector<std::string> args;
  };
  RemoteJob base;
  base.prompt = "hi";
  RemoteJob empty_model = base;
  empty_model.model = "";
  RemoteJob everything = base;
  everything.append_system_prompt = "be brief";
  everything.resume_session_id = "sess";
  everything.remote_readonly = true;
  RemoteJob empty_resume = empty_model;
  empty_resume.resume_session_id = "";
  // An empty model or session id drops its option altogether, unlike an unset model, which stays
  // "sonnet". A read-only job gets the tool lists in place of --permission-mode, and each list is
  // a single argument with spaces inside.
  const Case cases[] = {
      {"defaults", base, with_leading({"--model", "sonnet", "--permission-mode", "bypassPermissions"})},
      {"empty model", empty_model, with_leading({"--permission-mode", "bypassPermissions"})},
      {"empty resume", empty_resume, with_leading({"--permission-mode", "bypassPermissions"})},
      {"everything", everything,
       with_leading({"--model", "sonnet", "--append-system-prompt", "be brief", "--resume", "sess",
                     "--allowedTools", "Read Grep Glob WebSearch WebFetch TodoWrite Task",
                     "--disallowedTools", "Bash Edit Write NotebookEdit"})},
  };
  for (const Case& c : cases) {
    platform::Command command = remote_job_command("/bin/claude", c.job, std::nullopt);
    EXPECT_EQ(command.args, c.args) << c.name;
    EXPECT_EQ(command.program, "/bin/claude");
    EXPECT_FALSE(command.cwd) << c.name;
    EXPECT_EQ(command.stdin_mode, platform::InputMode::Null);
    EXPECT_EQ(command.stdout_mode, platform::OutputMode::Pipe);
    EXPECT_EQ(command.stderr_mode, platform::OutputMode::Pipe);
    EXPECT_TRUE(command.kill_on_drop);
  }
}

TEST(RemoteJobCommand, UsesTheProjectFoldersUnderHomeWhenTheyExist) {
  TempDir home;
  RemoteJob job;
  job.prompt = "hi";
  {
    // First without the folders: the argument list ends with the permission mode and nothing is
    // logged. The inner scope ends this capture before the next one begins.
    StderrCapture log;
    platform::Command command = remote_job_command("claude", job, home.path());
    EXPECT_FALSE(command.cwd);
    EXPECT_EQ(command.args.back(), "bypassPermissions");
    EXPECT_EQ(log.text().find("[bridge-rt]"), std::string::npos);
  }
  std::filesystem::create_directory(home / "AI_Projects");
  std::filesystem::create_directory(home / "Tulvik");
  StderrCapture log;
  platform::Command command = remote_job_command("claude", job, home.path());
  EXPECT_EQ(command.cwd, home / "AI_Projects");
  ASSERT_GE(command.args.size(), 2u);
  EXPECT_EQ(command.args[command.args.size() - 2], "--add-dir");
  EXPECT_EQ(command.args.back(), (home / "Tulvik").string());
  EXPECT_EQ(log.text(), fmt::format("[bridge-rt] cwd={}\n[bridge-rt] --add-dir={}\n",
                                    (home / "AI_Projects").string(), (home / "Tulvik").string()));
}

}  // namespace
}  // namespace tulvik
