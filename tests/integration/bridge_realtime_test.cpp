/*
 * Tests the Realtime side of the bridge on three levels: address and job-record functions alone,
 * handle_frame with single frames, and a whole supervisor thread. In the last kind a job goes from
 * a web client through the fake server to the bridge's connection, and the chunks come back on the
 * job's reply topic. The test and the supervisor share one locked state with the configuration,
 * the last error and the stop source of the run. Connections are numbered from 1 in the order they
 * arrive, so a test waits for the bridge's first frames before the web client connects.
 */
#include "features/bridge/bridge_realtime.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_realtime.hpp"
#include "fakes/test_certificate.hpp"
#include "net/test_trust.hpp"
#include "platform/runtime.hpp"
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

constexpr const char* kKey = "anon+key/=";
constexpr const char* kBridgeTopic = "realtime:bridge:user-1";
constexpr const char* kJoinConfig =
    R"({"config":{"broadcast":{"ack":false,"self":false},"postgres_changes":[],"presence":{"enabled":false,"key":""},"private":false}})";

// Double braces are literal ones for fmt; the config goes in as an argument and needs no doubling.
// Frames are compared as text, so the alphabetical key order counts.
std::string join_text(const std::string& topic, const std::string& ref) {
  return fmt::format(R"({{"event":"phx_join","payload":{},"ref":"{}","topic":"{}"}})", kJoinConfig, ref,
                     topic);
}

const std::string kHeartbeatText = R"({"event":"heartbeat","payload":{},"ref":"hb","topic":"phoenix"})";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool has_line(const StderrCapture& log, const std::string& line) {
  return log.text().find(line + "\n") != std::string::npos;
}

TEST(RealtimeAddress, HostAndKeyRules) {
  struct Case {
    std::string supabase_url;
    std::string host;
  };
  const Case cases[] = {
      {"https://abc.supabase.co", "abc.supabase.co"},
      {"  https://abc.supabase.co/// ", "abc.supabase.co"},
      {"http://127.0.0.1:54321", "127.0.0.1:54321"},
      {"https://example.com/base/path/", "example.com/base/path"},
      {"https://https://host", "host"},
      {"http://https://host", "https://host"},
      {"https://HTTPS://127.0.0.1", "HTTPS://127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(realtime_host(c.supabase_url), c.host) << c.supabase_url;

  // The key is trimmed before it is encoded: " a+b/c= " becomes a%2Bb%2Fc%3D. The second address
  // shows the characters that pass unchanged.
  EXPECT_EQ(realtime_url("h:1/p", " a+b/c= "),
            "wss://h:1/p/realtime/v1/websocket?apikey=a%2Bb%2Fc%3D&vsn=1.0.0");
  EXPECT_EQ(realtime_url("h", "Az09.-_~"), "wss://h/realtime/v1/websocket?apikey=Az09.-_~&vsn=1.0.0");
}

TEST(RemoteJobRecord, DefaultsForMissingOrMistypedMembers) {
  RemoteJob defaults = read_remote_job(nullptr);
  EXPECT_EQ(defaults.job_id, "");
  EXPECT_EQ(defaults.prompt, "");
  EXPECT_EQ(defaults.model, "sonnet");
  EXPECT_FALSE(defaults.resume_session_id);
  EXPECT_FALSE(defaults.remote_readonly);

  // A member of the wrong type counts as absent: the text "true" does not make a job read-only,
  // and model 3 gives the default.
  RemoteJob mistyped = read_remote_job(
      {{"job_id", 7}, {"model", 3}, {"remote_readonly", "true"}, {"resume_session_id", nullptr}});
  EXPECT_EQ(mistyped.job_id, "");
  EXPECT_EQ(mistyped.model, "sonnet");
  EXPECT_FALSE(mistyped.remote_readonly);
  EXPECT_FALSE(mistyped.resume_session_id);

  // Present texts are taken as they are, untrimmed and even when empty. An empty model thus stays
  // apart from an absent one, which would become "sonnet", and an empty session id apart from no
  // value.
  RemoteJob given = read_remote_job({{"job_id", " j "},
                                     {"prompt", "p"},
                                     {"append_system_prompt", "a"},
                                     {"model", ""},
                                     {"resume_session_id", ""},
                                     {"remote_readonly", true}});
  EXPECT_EQ(given.job_id, " j ");
  EXPECT_EQ(given.model, "");
  EXPECT_EQ(given.resume_session_id, std::optional<std::string>(""));
  EXPECT_TRUE(given.remote_readonly);
  EXPECT_EQ(given.append_system_prompt, "a");
}

// A running supervisor against the fake Realtime server, with a second client that plays the web
// application: it joins the bridge and reply topics and broadcasts jobs.
class RealtimeChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    net::set_test_ca_file(testing::test_certificate().cert_pem);
    setenv("TULVIK_CLAUDE_PATH", TULVIK_SOURCE_DIR "/tests/fakes/fake_claude", 1);
    setenv("HOME", home.path().c_str(), 1);
    // `fast` is read on the supervisor's thread, so it has to be final before start_bridge. The
    // short heartbeat also brings frequent replies, at which a stopped connection notices its end;
    // the hour-long tick leaves the chunk order to the flushes alone.
    fast.phoenix_heartbeat = std::chrono::milliseconds(150);
    fast.realtime_reconnect = std::chrono::milliseconds(20);
    fast.job_delta_tick = std::chrono::hours(1);
  }

  void TearDown() override {
    stop_bridge();
    // The supervisor's thread uses the fixture through `this`, so the fixture must outlive it.
    EXPECT_TRUE(wait_until([&] { return supervisors == 0; })) << "every supervisor has ended";
  }

  BridgeConfig config(std::string url) const {
    return BridgeConfig{"user-1", "dev-1", "Desk", "0.1.0", std::move(url), kKey, "token-1"};
  }

  // Puts a configuration in place as a start of a stopped bridge does, and starts its supervisor.
  void start_bridge(BridgeConfig bridge) {
    std::stop_token run;
    {
      std::unique_lock lock(state->lock);
      state->value.config = std::move(bridge);
      // A stop source cannot be reset after a stop, so each run gets a new one. A supervisor of an
      // earlier run keeps its token of the old source and stays stopped, even though a
      // configuration is present again.
      state->value.run = std::stop_source();
      run = state->value.run.get_token();
    }
    // Counted before the thread exists; otherwise TearDown could read zero while the supervisor
    // was still to begin.
    ++supervisors;
    spawn("realtime", [this, shared = state, run] {
      realtime_supervisor(shared, fast, run);
      --supervisors;
    });
  }

  void stop_bridge() {
    // One lock around all three changes, so a reader that takes the lock cannot find the
    // configuration gone but the run still going.
    std::unique_lock lock(state->lock);
    state->value.config.reset();
    state->value.last_error.reset();
    state->value.run.request_stop();
  }

  std::optional<std::string> last_error() {
    std::shared_lock lock(state->lock);
    return state->value.last_error;
  }

  std::vector<std::string> texts_of(int connection) const {
    std::vector<std::string> texts;
    for (const RealtimeFrame& frame : server.frames_of(connection)) texts.push_back(frame.text);
    return texts;
  }

  // Connects the web application's client and joins `topics`.
  net::WsHalves web_client(const std::vector<std::string>& topics) {
    auto connection = net::ws_connect(realtime_url(realtime_host(server_url()), kKey));
    EXPECT_TRUE(connection) << connection.error();
    for (const std::string& topic : topics) {
      EXPECT_TRUE(connection->writer->send_text(join_text(topic, "j")));
      // One reply is awaited per topic, so the server has handled the join before a job is sent
      // and no chunk is broadcast ahead of it. The ref "j" keeps these joins apart from the
      // bridge's own, which begin with "join".
      auto reply = connection->reader.read();
      EXPECT_TRUE(reply && reply->has_value());
    }
    return std::move(*connection);
  }

  static std::string job_broadcast(const json& job) {
    return json({{"event", "broadcast"},
                 {"payload", {{"event", "job"}, {"payload", job}, {"type", "broadcast"}}},
                 {"ref", nullptr},
                 {"topic", kBridgeTopic}})
        .dump();
  }

  // The chunks that `client` receives until the final one.
  static std::vector<json> read_chunks(net::WsReader& reader) {
    std::vector<json> chunks;
    for (;;) {
      auto message = reader.read();
      if (!message || !message->has_value()) return chunks;
      json frame = json::parse((*message)->data);
      if (frame["event"] != "broadcast") continue;
      chunks.push_back(frame["payload"]["payload"]);
      if (chunks.back()["type"] == "done" || chunks.back()["type"] == "error") return chunks;
    }
  }

  std::string server_url() const { return fmt::format("http://127.0.0.1:{}", server.port()); }

  TempDir home;
  FakeRealtime server{kKey};
  Timing fast;
  std::shared_ptr<SharedBridgeState> state = std::make_shared<SharedBridgeState>();
  std::atomic<int> supervisors = 0;
};

TEST_F(RealtimeChannel, SendsTheAccessTokenThenTheJoinThenHeartbeats) {
  StderrCapture log;
  start_bridge(config(server_url() + "/"));
  ASSERT_TRUE(wait_until([&] { return texts_of(1).size() >= 3; }));

  std::vector<std::string> texts = texts_of(1);
  EXPECT_EQ(
      texts[0],
      R"({"event":"access_token","payload":{"access_token":"token-1"},"ref":"auth","topic":"realtime:*"})");
  EXPECT_EQ(texts[1], join_text(kBridgeTopic, "join"));
  EXPECT_EQ(texts[2], kHeartbeatText);
  EXPECT_EQ(server.upgrade_targets(),
            std::vector<std::string>{"/realtime/v1/websocket?apikey=anon%2Bkey%2F%3D&vsn=1.0.0"});

  std::string host = fmt::format("127.0.0.1:{}", server.port());
  EXPECT_TRUE(has_line(log, "[bridge-rt] connecting ws host=" + host));
  EXPECT_TRUE(has_line(log, "[bridge-rt] connecting to realtime:bridge:user-1"));
  EXPECT_TRUE(wait_until([&] {
    return has_line(log, "[bridge-rt] join ack topic=realtime:bridge:user-1 status=ok response={}");
  }));
  EXPECT_EQ(log.text().find(kKey), std::string::npos) << "the key is never logged";
  EXPECT_EQ(log.text().find("heartbeat"), std::string::npos) << "heartbeat replies are not logged";

  // Once the configuration is gone, the connection ends at the next item it receives.
  stop_bridge();
  EXPECT_TRUE(wait_until([&] { return server.connections_open() == 0; }));
  // Still one connection: a requested stop leads neither to a reconnect nor to a "connection lost"
  // line.
  EXPECT_EQ(server.connections_accepted(), 1);
  EXPECT_EQ(log.text().find("connection lost"), std::string::npos);
}

TEST_F(RealtimeChannel, AJobBroadcastGetsAReplyJoinAndItsChunksInOrder) {
  start_bridge(config(server_url()));
  ASSERT_TRUE(wait_until([&] { return texts_of(1).size() >= 2; }));
  std::string reply_topic = std::string(kBridgeTopic) + ":reply:job-7";
  net::WsHalves web = web_client({kBridgeTopic, reply_topic});

  json plan = {
      {"out",
       {json({{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"name", "Grep"}}}}}}})
            .dump(),
        json({{"type", "result"}, {"result", "found"}, {"session_id", "sess-9"}}).dump()}}};
  ASSERT_TRUE(web.writer->send_text(job_broadcast({{"job_id", "job-7"}, {"prompt", plan.dump()}})));

  std::vector<json> chunks = read_chunks(web.reader);
  std::vector<json> expected = {{{"type", "tool"}, {"name", "Grep"}},
                                {{"type", "done"}, {"session_id", "sess-9"}, {"result", "found"}}};
  EXPECT_EQ(chunks, expected);
  // The bridge joins the reply topic itself, over the same connection 1, with a ref made from the
  // job id.
  std::vector<std::string> bridge_frames = texts_of(1);
  EXPECT_NE(std::find(bridge_frames.begin(), bridge_frames.end(), join_text(reply_topic, "join-reply-job-7")),
            bridge_frames.end());
}

TEST_F(RealtimeChannel, BroadcastsThatAreNoValidJobStartNothing) {
  StderrCapture log;
  start_bridge(config(server_url()));
  ASSERT_TRUE(wait_until([&] { return texts_of(1).size() >= 2; }));
  net::WsHalves web = web_client({kBridgeTopic});

  // One job lacks its prompt, the other has an empty id. The third broadcast below is complete but
  // its inner event is "JOB", so the name is matched case-sensitively.
  const json jobs[] = {
      {{"job_id", "no-prompt"}},
      {{"job_id", ""}, {"prompt", "p"}},
  };
  for (const json& job : jobs) ASSERT_TRUE(web.writer->send_text(job_broadcast(job)));
  json other_event = json::parse(job_broadcast({{"job_id", "j"}, {"prompt", "p"}}));
  other_event["payload"]["event"] = "JOB";
  ASSERT_TRUE(web.writer->send_text(other_event.dump()));
  // The count of "received" lines tells when all three broadcasts were handled.
  const std::string received = "[bridge-rt] broadcast received on realtime:bridge:user-1\n";
  ASSERT_TRUE(wait_until([&] { return count_of(log.text(), received) == 3; }));
  for (const std::string& text : texts_of(1)) EXPECT_EQ(text.find("join-reply"), std::string::npos) << text;

  // Text that is not JSON is logged, and the connection goes on with the next message.
  server.send_to_all("{oops");
  ASSERT_TRUE(
      wait_until([&] { return count_of(log.text(), "[bridge-rt] handle frame failed: parse: ") == 1; }));
  // This job is again incomplete; it serves to raise the count from 3 to 4, which proves that the
  // bad text did not end the connection.
  ASSERT_TRUE(web.writer->send_text(job_broadcast({{"job_id", "after"}})));
  EXPECT_TRUE(wait_until([&] { return count_of(log.text(), received) == 4; }));
}

TEST_F(RealtimeChannel, HandleFrameLogsRepliesAndIgnoresWhatIsNotForTheBridge) {
  auto connection = net::ws_connect(realtime_url(realtime_host(server_url()), kKey));
  ASSERT_TRUE(connection);
  RealtimeSink sink = connection->writer;
  std::string long_text(300, 'r');
  struct Case {
    std::string frame;
    std::string log;  // the whole log of the frame
    bool ok = true;
  };
  // An absent status is logged as "?", an absent response as nothing, and a response as compact
  // JSON with sorted keys. That text is cut at 200 characters: 300 letters with two quotes make
  // 302, of which the opening quote and 199 letters remain. The other frames log nothing: foreign
  // topics, an array, and an object without an event.
  const Case cases[] = {
      {R"({"event":"phx_reply","topic":"realtime:bridge:user-1","payload":{"response":{"b":1,"a":2}}})",
       "[bridge-rt] join ack topic=realtime:bridge:user-1 status=? response={\"a\":2,\"b\":1}\n"},
      {R"({"event":"phx_reply","topic":"realtime:bridge:user-1","payload":{"status":"error"}})",
       "[bridge-rt] join ack topic=realtime:bridge:user-1 status=error response=\n"},
      {json({{"event", "phx_reply"},
             {"topic", kBridgeTopic},
             {"payload", {{"status", "ok"}, {"response", long_text}}}})
           .dump(),
       "[bridge-rt] join ack topic=realtime:bridge:user-1 status=ok response=\"" + long_text.substr(0, 199) +
           "\n"},
      {R"({"event":"phx_reply","topic":"phoenix","payload":{"status":"ok"}})", ""},
      {R"({"event":"phx_reply","topic":"realtime:bridge:user-1:reply:j","payload":{"status":"ok"}})", ""},
      {R"({"event":"broadcast","topic":"realtime:bridge:other","payload":{"event":"job"}})", ""},
      {R"([1,2])", ""},
      {R"({"topic":"realtime:bridge:user-1"})", ""},
  };
  for (const Case& c : cases) {
    StderrCapture log;
    EXPECT_TRUE(handle_frame(c.frame, kBridgeTopic, sink, fast.job_delta_tick)) << c.frame;
    EXPECT_EQ(log.text(), c.log) << c.frame;
  }
  // The second frame is well-formed JSON for the right topic, but 1e400 does not fit a double,
  // which the JSON library reports as an error for the whole text.
  const std::string unreadable[] = {
      "{oops",
      R"({"event":"broadcast","topic":"realtime:bridge:user-1","payload":{"n":1e400}})",
  };
  for (const std::string& frame : unreadable) {
    auto handled = handle_frame(frame, kBridgeTopic, sink, fast.job_delta_tick);
    ASSERT_FALSE(handled) << frame;
    EXPECT_TRUE(handled.error().starts_with("parse: ")) << handled.error();
  }
}

TEST_F(RealtimeChannel, ReconnectsAfterAServerCloseWithoutRejoiningReplyTopics) {
  StderrCapture log;
  start_bridge(config(server_url()));
  ASSERT_TRUE(wait_until([&] { return texts_of(1).size() >= 2; }));
  {
    net::WsHalves web = web_client({kBridgeTopic, std::string(kBridgeTopic) + ":reply:job-1"});
    ASSERT_TRUE(web.writer->send_text(job_broadcast({{"job_id", "job-1"}, {"prompt", "hello"}})));
    // Reading to done makes sure that the reply topic was joined on the first connection before
    // the server closes it.
    ASSERT_EQ(read_chunks(web.reader).back()["type"], "done");
  }

  server.close_connections();
  ASSERT_TRUE(wait_until([&] { return server.connections_accepted() == 3; }));  // bridge, web, bridge again
  EXPECT_TRUE(wait_until([&] { return last_error() == "realtime disconnected: server closed"; }));
  // The delay is shown in whole seconds, and 20 ms gives 0.
  EXPECT_TRUE(has_line(log, "[bridge-rt] connection lost: server closed. reconnecting in 0s"));

  ASSERT_TRUE(wait_until([&] { return texts_of(3).size() >= 3; }));
  // Frame 0 is the access token, so token, join and heartbeat follow one another with no room for
  // a reply join.
  std::vector<std::string> again = texts_of(3);
  EXPECT_EQ(again[1], join_text(kBridgeTopic, "join"));
  EXPECT_EQ(again[2], kHeartbeatText) << "no reply topic is joined again";
}

TEST_F(RealtimeChannel, AFailedConnectionIsRecordedAndRetried) {
  StderrCapture log;
  start_bridge(config("http://127.0.0.1:1"));
  ASSERT_TRUE(wait_until([&] {
    auto error = last_error();
    return error && error->starts_with("realtime disconnected: ws connect: ");
  })) << log.text();
  // Two such lines take two attempts, so the first failure did not end the supervisor.
  EXPECT_TRUE(
      wait_until([&] { return count_of(log.text(), "[bridge-rt] connection lost: ws connect: ") >= 2; }));
  stop_bridge();
}

TEST_F(RealtimeChannel, AQuickStopAndStartLeavesOneConnectionHandlingJobs) {
  start_bridge(config(server_url()));
  ASSERT_TRUE(wait_until([&] { return texts_of(1).size() >= 2; }));
  // Stopped and started again before the old connection has received anything.
  stop_bridge();
  // The old supervisor now wakes up to a state with a configuration in it; it has to go by its own
  // stopped token to end.
  start_bridge(config(server_url()));
  ASSERT_TRUE(wait_until([&] { return texts_of(2).size() >= 2; }));

  std::string reply_topic = std::string(kBridgeTopic) + ":reply:job-2";
  net::WsHalves web = web_client({kBridgeTopic, reply_topic});
  ASSERT_TRUE(web.writer->send_text(job_broadcast({{"job_id", "job-2"}, {"prompt", "hi"}})));
  ASSERT_EQ(read_chunks(web.reader).back()["type"], "done");

  size_t reply_joins = 0;
  for (const RealtimeFrame& frame : server.frames()) {
    if (frame.json.value("ref", json()).dump().find("join-reply") != std::string::npos) {
      ++reply_joins;
      EXPECT_EQ(frame.connection, 2);
    }
  }
  // Two connections handling the job would have joined the reply topic twice.
  EXPECT_EQ(reply_joins, 1u);
  EXPECT_TRUE(wait_until([&] { return server.connections_open() == 2; })) << "the old connection has ended";
}

}  // namespace
}  // namespace tulvik
