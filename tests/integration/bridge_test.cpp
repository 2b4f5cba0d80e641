/*
 * Drives the bridge through its commands and checks it from outside: by the requests that the fake
 * Supabase and web services recorded, by bridge_status and by the log. A start posts one presence
 * row before it returns, then leaves a heartbeat loop and a Realtime supervisor running; a stop
 * deletes the row and ends both. Requests pile up over a test, so the start's own heartbeat and
 * the loop's are told apart by position. Delays, stored sessions and accepted tokens have to be
 * arranged before the step that uses them. The configuration rules at the top need no server.
 */
#include "features/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "features/account/auth.hpp"
#include "features/account/web_api.hpp"
#include "fakes/fake_supabase.hpp"
#include "fakes/fake_web_service.hpp"
#include "fakes/test_certificate.hpp"
#include "net/test_trust.hpp"
#include "support/command_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/rfc3339.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::FakeSupabase;
using testing::FakeWebService;
using testing::RecordedRequest;
using testing::StderrCapture;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kRefreshPath = "/api/auth/desktop-refresh";

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(BridgeConfigRules, SupabaseUrlNormalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:54321/", "https://127.0.0.1:54321"},
      {" http://127.0.0.1:54321// ", "http://127.0.0.1:54321"},
      {"https://abc.supabase.co", "https://abc.supabase.co"},
      {"HTTPS://127.0.0.1", "https://HTTPS://127.0.0.1"},
      {"HTTP://host", "https://HTTP://host"},
      {"", "https://"},
      {"///", "https://"},
  };
  for (const auto& [given, stored] : cases) EXPECT_EQ(normalize_supabase_url(given), stored) << given;
}

TEST(BridgeConfigRules, TrimsEverythingButTheLabel) {
  // U+3000 and U+00A0 are spaces outside ASCII, so trimming goes by Unicode. The version is not
  // among the six options and is added by make_bridge_config.
  BridgeConfig config = make_bridge_config(
      {"\u3000user ", " dev\t", "  My Desk  ", "x.supabase.co/", " key\n", "\u00a0token "});
  EXPECT_EQ(config.user_id, "user");
  EXPECT_EQ(config.device_id, "dev");
  EXPECT_EQ(config.device_label, "  My Desk  ");
  EXPECT_EQ(config.bridge_version, "0.1.0");
  EXPECT_EQ(config.supabase_url, "https://x.supabase.co");
  EXPECT_EQ(config.supabase_anon_key, "key");
  EXPECT_EQ(config.access_token, "token");
}

TEST(BridgeConfigRules, StartOptionsNeedAllSixTexts) {
  json opts = {{"userId", "u"},          {"deviceId", "d"},    {"deviceLabel", "l"}, {"supabaseUrl", "s"},
               {"supabaseAnonKey", "k"}, {"accessToken", "t"}, {"somethingElse", 1}};
  ASSERT_TRUE(decode_bridge_start_opts(opts));
  json missing = opts;
  missing.erase("deviceLabel");
  EXPECT_EQ(decode_bridge_start_opts(missing).error(), "missing field `deviceLabel`");
  json mistyped = opts;
  mistyped["accessToken"] = 5;
  EXPECT_EQ(decode_bridge_start_opts(mistyped).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(decode_bridge_start_opts("opts").error(),
            "invalid type: string \"opts\", expected struct BridgeStartOpts");
}

// The bridge run against a fake Supabase project (REST and Realtime on one port) and a fake web
// service for the session refresh, through the dispatcher as the page would call it.
class Bridge : public testing::CommandTest {
 protected:
  void SetUp() override {
    net::set_test_ca_file(testing::test_certificate().cert_pem);
    setenv("HOME", data.path().c_str(), 1);
    host.set_app_data_dir(data.path());
    host.configured.web_base_url = web.base_url();
    supabase.accept_token("token-1");
    // With an hour between heartbeats, a test sees just the start's own post unless it shortens
    // the interval.
    interval(std::chrono::hours(1));
  }

  void TearDown() override {
    // Stops the bridge even when the test has done so already. The wait then keeps the fake
    // services alive until the tasks are through; a count of 1 is the host's own hold.
    ASSERT_TRUE(invoke("bridge_stop"));
    // The run's tasks hold the state until they end.
    EXPECT_TRUE(wait_until([&] { return host.state.bridge_state.use_count() == 1; }));
  }

  // Sets the delays of the host's settings; a start of the bridge gives its tasks those of that moment.
  void interval(std::chrono::milliseconds presence,
                std::chrono::milliseconds request_timeout = Timing().presence_timeout) {
    Timing& timing = host.configured.timing;
    timing.presence_interval = presence;
    timing.presence_timeout = request_timeout;
    timing.phoenix_heartbeat = std::chrono::milliseconds(100);
    timing.realtime_reconnect = std::chrono::milliseconds(20);
  }

  json opts(std::string user_id = "user-1", std::string token = "token-1") const {
    return {{"userId", user_id},         {"deviceId", "dev-1"},
            {"deviceLabel", "Desk"},     {"supabaseUrl", supabase.url()},
            {"supabaseAnonKey", "anon"}, {"accessToken", token}};
  }

  json status() { return *invoke("bridge_status"); }

  std::vector<RecordedRequest> posts() const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& r : supabase.presence_requests()) {
      if (r.method == "POST") found.push_back(std::move(r));
    }
    return found;
  }

  static std::string bearer(const RecordedRequest& request) { return request.header("Authorization"); }

  void store(std::string access, std::optional<int64_t> expires_at) {
    ASSERT_TRUE(
        save_session(host, StoredSession{std::move(access), "refresh-1", expires_at, "user-1", "a@b.c"}));
  }

  // The refresh endpoint answers new tokens, as the web service does.
  void refresh_gives(const std::string& access) {
    // The hour of validity keeps later cycles from refreshing again, as more than 300 s remain.
    // The answer has no email, so the stored one has to be kept.
    web.respond(
        "POST", kRefreshPath,
        {200,
         json({{"access_token", access}, {"refresh_token", "refresh-2"}, {"expires_at", unix_now() + 3600}})
             .dump()});
  }

  // Two tokens are equal when they belong to the same stop source, which is how a test recognises
  // that a run was kept.
  std::stop_token run() {
    std::shared_lock lock(host.state.bridge_state->lock);
    return host.state.bridge_state->value.run.get_token();
  }

  TempDir data;
  FakeWebService web;
  FakeSupabase supabase{"anon"};
};

TEST_F(Bridge, StatusOfAStoppedBridge) {
  const json no_args = json::object();
  // Called directly to see the order of the members: `status` goes through a plain json value,
  // which sorts its keys.
  auto answer = bridge_status(host, host.state, CommandArgs("bridge_status", no_args));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(),
            R"({"running":false,"device_id":null,"device_label":null,"last_heartbeat_at":null,"last_error":null})");
}

TEST_F(Bridge, StartPostsOneHeartbeatAndOpensTheChannel) {
  StderrCapture log;
  ASSERT_EQ(invoke("bridge_start", {{"opts", opts("0123456789abcdef")}}).value(), nullptr);

  ASSERT_EQ(posts().size(), 1u);
  const RecordedRequest post = posts()[0];
  EXPECT_EQ(post.header("apikey"), "anon");
  EXPECT_EQ(bearer(post), "Bearer token-1");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  // Makes the post an upsert: a row with the same key is updated instead of refused, so repeated
  // heartbeats leave one row.
  EXPECT_EQ(post.header("Prefer"), "resolution=merge-duplicates,return=minimal");
  json row = json::parse(post.body);
  // The time is read from the body itself because the test cannot know it; the rest of the text is
  // then compared literally.
  std::string sent_at = row["last_heartbeat_at"];
  EXPECT_TRUE(sent_at.ends_with("+00:00")) << sent_at;
  EXPECT_EQ(
      post.body,
      fmt::format(R"({{"bridge_version":"0.1.0","capabilities":{{"claude_cli":true}},"device_id":"dev-1",)"
                  R"("device_label":"Desk","last_heartbeat_at":"{}","user_id":"0123456789abcdef"}})",
                  sent_at));
  EXPECT_EQ(supabase.presence_rows().size(), 1u);

  json shown = status();
  EXPECT_EQ(shown["running"], true);
  EXPECT_EQ(shown["device_id"], "dev-1");
  EXPECT_EQ(shown["device_label"], "Desk");
  EXPECT_TRUE(parse_rfc3339(shown["last_heartbeat_at"].get<std::string>()));
  EXPECT_EQ(shown["last_error"], nullptr);
  // The log shows the first eight of the sixteen characters of the user id, then an ellipsis.
  EXPECT_NE(log.text().find(
                fmt::format("[bridge] start: url={} device=dev-1 user=01234567\u2026\n", supabase.url())),
            std::string::npos)
      << log.text();

  // The Realtime supervisor connects to the same host and port, over TLS.
  EXPECT_TRUE(wait_until([&] { return supabase.realtime().frames().size() >= 2; }));
}

TEST_F(Bridge, AFailedFirstHeartbeatIsOnlyShownInTheStatus) {
  StderrCapture log;
  ASSERT_EQ(invoke("bridge_start", {{"opts", opts("short", "expired-token")}}).value(), nullptr);
  json shown = status();
  EXPECT_EQ(shown["running"], true);
  EXPECT_EQ(shown["last_heartbeat_at"], nullptr);
  EXPECT_EQ(
      shown["last_error"],
      R"(supabase 401 Unauthorized: {"code":"PGRST301","details":null,"hint":null,"message":"JWT expired"})");
  // Shorter than eight characters, the id is shown whole, but the ellipsis is added all the same.
  EXPECT_NE(log.text().find("user=short\u2026\n"), std::string::npos);
  EXPECT_EQ(log.text().find("[bridge] heartbeat 401"), std::string::npos) << "no forced refresh on start";

  // A second start while running swaps the configuration: one heartbeat, last_error cleared, no new run.
  std::stop_token first_run = run();
  ASSERT_EQ(invoke("bridge_start", {{"opts", opts()}}).value(), nullptr);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(status()["last_error"], nullptr);
  EXPECT_TRUE(run() == first_run);
}

// The heartbeat is called directly: through bridge_start, the Realtime supervisor's own failed connection
// to the same address may record its error first.
TEST_F(Bridge, AHeartbeatWithoutResponseIsANetworkError) {
  StderrCapture log;
  BridgeConfig config{"user-1", "dev-1", "Desk", "0.1.19", "http://127.0.0.1:1", "anon", "token-1"};
  Result<void> sent = post_presence_heartbeat(config, host.configured.timing.presence_timeout);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().starts_with("network: ")) << sent.error();
  EXPECT_NE(log.text().find("[bridge] hb POST failed for url=http://127.0.0.1:1/rest/v1/desktop_presence: "),
            std::string::npos);
}

TEST_F(Bridge, StopDeletesTheRowAndEndsBothTasks) {
  interval(std::chrono::milliseconds(50));
  supabase.accept_token("token-1");
  // The space, the slash and the é have to survive the query of the delete, which is compared in
  // decoded form below.
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts("a b/é")}}));
  // Two posts mean that the loop has sent one after the start's own, so both tasks are known to be
  // running when the stop comes.
  ASSERT_TRUE(wait_until([&] { return posts().size() >= 2 && supabase.realtime().connections_open() == 1; }));

  ASSERT_EQ(invoke("bridge_stop").value(), nullptr);
  std::vector<RecordedRequest> requests = supabase.presence_requests();
  const RecordedRequest& deleted = requests.back();
  EXPECT_EQ(deleted.method, "DELETE");
  // The filter names device and user, so one device's stop leaves the user's other rows alone.
  // `eq.` is the equality operator of the REST interface.
  EXPECT_EQ(deleted.query,
            (std::multimap<std::string, std::string>{{"device_id", "eq.dev-1"}, {"user_id", "eq.a b/é"}}));
  EXPECT_EQ(deleted.header("apikey"), "anon");
  EXPECT_EQ(bearer(deleted), "Bearer token-1");
  EXPECT_TRUE(supabase.presence_rows().empty());
  EXPECT_EQ(status(), json({{"running", false},
                            {"device_id", nullptr},
                            {"device_label", nullptr},
                            {"last_heartbeat_at", nullptr},
                            {"last_error", nullptr}}));

  EXPECT_TRUE(wait_until([&] { return supabase.realtime().connections_open() == 0; }));
  size_t after_stop = supabase.presence_requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six heartbeat periods
  EXPECT_EQ(supabase.presence_requests().size(), after_stop) << "the heartbeat loop has ended";

  // A stopped bridge sends nothing.
  ASSERT_EQ(invoke("bridge_stop").value(), nullptr);
  EXPECT_EQ(supabase.presence_requests().size(), after_stop);
}

TEST_F(Bridge, AHeartbeatInFlightDuringStopCannotLeaveTheRowBehind) {
  interval(std::chrono::milliseconds(20));
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
  // Set after the start, whose own heartbeat would otherwise be the one held back and keep the
  // command from returning.
  supabase.hold_requests();
  ASSERT_TRUE(wait_until([&] { return supabase.held_requests() == 1; }));  // the loop's heartbeat is on its way
  auto stopped = host.invoke("bridge_stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  supabase.release_requests();
  ASSERT_TRUE(stopped->wait());
  // The delete has to come after the held post. In the other order the late upsert would put the
  // row back after the stop.
  EXPECT_EQ(supabase.presence_requests().back().method, "DELETE");
  EXPECT_TRUE(supabase.presence_rows().empty());
}

TEST_F(Bridge, AServiceThatStopsAnsweringHoldsAStopOnlyUntilTheTimeOut) {
  interval(std::chrono::milliseconds(20), std::chrono::milliseconds(200));
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
  supabase.hold_requests();
  ASSERT_TRUE(wait_until([&] { return supabase.held_requests() == 1; }));  // the loop's heartbeat waits
  StderrCapture log;
  // The delete goes unanswered too and gives up after its 200 ms. The requests are released after
  // the stop has answered, so the release cannot be what ended it.
  std::optional<Result<json>> stopped = host.invoke("bridge_stop")->wait();
  supabase.release_requests();

  ASSERT_TRUE(stopped && stopped->ok());
  EXPECT_EQ(**stopped, nullptr);
  // The delete gave up waiting; a busy service may record it only after that.
  EXPECT_TRUE(wait_until([&] { return supabase.presence_requests().back().method == "DELETE"; }));
  EXPECT_NE(log.text().find("[bridge] presence delete failed: network: "), std::string::npos) << log.text();
  EXPECT_EQ(status()["running"], false);
}

TEST_F(Bridge, UpdateTokenChangesOnlyARunningConfiguration) {
  // With the bridge stopped, the token is dropped without an error and without a request.
  ASSERT_EQ(invoke("bridge_update_token", {{"accessToken", "ignored"}}).value(), nullptr);
  EXPECT_TRUE(supabase.presence_requests().empty());

  interval(std::chrono::milliseconds(50));
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
  EXPECT_EQ(bearer(posts()[0]), "Bearer token-1");
  supabase.accept_token(" token-2");
  ASSERT_EQ(invoke("bridge_update_token", {{"accessToken", " token-2"}}).value(), nullptr);
  // Without a stored session the loop posts with the configuration as it is, untrimmed token included.
  ASSERT_TRUE(wait_until([&] { return bearer(posts().back()) == "Bearer  token-2"; }));

  // A token that would add a header of its own is refused before anything is sent.
  ASSERT_TRUE(invoke("bridge_update_token", {{"accessToken", "t\r\nX-Injected: yes"}}));
  EXPECT_TRUE(
      wait_until([&] { return status()["last_error"] == "network: invalid header `Authorization`"; }));
  for (const RecordedRequest& request : supabase.presence_requests())
    EXPECT_FALSE(request.has_header("X-Injected"));

  EXPECT_EQ(
      invoke("bridge_update_token", json::object()).error(),
      "invalid args `accessToken` for command `bridge_update_token`: command bridge_update_token missing "
      "required key accessToken");
}

TEST_F(Bridge, TokenSyncUsesAFresherStoredTokenAndRefreshesNearExpiry) {
  struct Case {
    std::string name;
    std::string stored_token;
    std::optional<int64_t> expires_in;  // none: no expiry
    bool refreshes;
    std::string posted_token;
  };
  // A refresh takes place unless more than 300 s are left. The third row has 300 s when it is
  // stored and no more than that when the loop looks, so it falls on the refreshing side. In the
  // second row nothing is refreshed, yet token-3 is posted, because the stored token replaces the
  // one given at the start.
  const Case cases[] = {
      // 320 rather than 301 s: on a busy machine the loop may look some seconds after the session was
      // stored.
      {"over 300 s left, same token", "token-1", 320, false, "token-1"},
      {"over 300 s left, newer token", "token-3", 320, false, "token-3"},
      {"exactly 300 s left", "token-1", 300, true, "token-2"},
      {"no expiry", "token-1", std::nullopt, true, "token-2"},
  };
  supabase.accept_token("token-2");
  supabase.accept_token("token-3");
  refresh_gives("token-2");
  interval(std::chrono::milliseconds(20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    store(c.stored_token, c.expires_in ? std::optional(unix_now() + *c.expires_in) : std::nullopt);
    // Counts are compared with those before the case, since the services keep their records across
    // all four.
    size_t refreshes = web.requests_to(kRefreshPath).size();
    size_t before = posts().size();
    ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
    ASSERT_TRUE(wait_until([&] { return posts().size() >= before + 2; }));
    // Index `before` is the start's own heartbeat, sent with the token of the options; the next
    // one is the loop's, after its token sync.
    EXPECT_EQ(bearer(posts()[before + 1]), "Bearer " + c.posted_token) << "the loop's first heartbeat";
    EXPECT_EQ(web.requests_to(kRefreshPath).size() > refreshes, c.refreshes);
    // Without this stop the next start would merely swap the configuration of the running bridge.
    ASSERT_TRUE(invoke("bridge_stop"));
    if (c.refreshes) {
      EXPECT_NE(log.text().find("[bridge] refreshed access_token\n"), std::string::npos);
      auto saved = read_stored_session(host);
      ASSERT_TRUE(saved && *saved);
      EXPECT_EQ((*saved)->access_token, "token-2");
      EXPECT_EQ((*saved)->refresh_token, "refresh-2");
      EXPECT_EQ((*saved)->email, "a@b.c") << "kept when the response has none";
    }
  }
}

TEST_F(Bridge, ARefusedHeartbeatGetsOneForcedRefreshAndOneRetry) {
  StderrCapture log;
  // An hour of validity keeps the sync before the heartbeat from refreshing, so the one refresh
  // seen is due to the refusal.
  store("token-old", unix_now() + 3600);
  refresh_gives("token-new");
  supabase.accept_token("token-new");
  interval(std::chrono::milliseconds(30));
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts("user-1", "token-old")}}));

  ASSERT_TRUE(wait_until(
      [&] { return status()["last_error"] == nullptr && status()["last_heartbeat_at"] != nullptr; }));
  std::vector<RecordedRequest> sent = posts();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(bearer(sent[0]), "Bearer token-old");  // bridge_start's own heartbeat
  EXPECT_EQ(bearer(sent[1]), "Bearer token-old");  // the loop's, refused
  EXPECT_EQ(bearer(sent[2]), "Bearer token-new");  // the retry
  // Later cycles find token-new in the stored session with an hour left and have no reason to
  // refresh.
  EXPECT_EQ(web.requests_to(kRefreshPath).size(), 1u);
  std::string text = log.text();
  size_t refused = text.find("[bridge] heartbeat 401; forcing refresh + retry\n");
  size_t refreshed = text.find("[bridge] force-refreshed access_token after 401\n");
  EXPECT_NE(refused, std::string::npos) << text;
  EXPECT_NE(refreshed, std::string::npos) << text;
  EXPECT_LT(refused, refreshed);
}

TEST_F(Bridge, ForcedRefreshFailuresAndSecondRefusals) {
  struct Case {
    std::string name;
    bool session_stored;
    int rejection_status;
    std::string expected_log;
    std::string expected_error;
  };
  const std::string rejection = R"({"message":"JWT expired"})";
  // The first row has to stay first: a session stored by a later row remains on disk for the rows
  // after it. Without a session there is nothing to refresh from, so the refresh's own error is
  // reported; in the other rows it is the error of the retry. The 403 row shows that the text "JWT
  // expired" forces a refresh under a status other than 401 as well.
  const Case cases[] = {
      {"no stored session", false, 401, "[bridge] force refresh failed: no stored session to refresh from",
       "refresh: no stored session to refresh from"},
      {"refused again after the refresh", true, 401,
       "[bridge] heartbeat after refresh: supabase 401 Unauthorized: " + rejection,
       "supabase 401 Unauthorized: " + rejection},
      {"JWT expired under another status", true, 403,
       "[bridge] heartbeat after refresh: supabase 403 Forbidden: " + rejection,
       "supabase 403 Forbidden: " + rejection},
  };
  refresh_gives("token-still-refused");
  interval(std::chrono::milliseconds(30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    if (c.session_stored) store("token-x", unix_now() + 3600);
    supabase.set_rejection(c.rejection_status, rejection);
    size_t refreshes = web.requests_to(kRefreshPath).size();
    ASSERT_TRUE(invoke("bridge_start", {{"opts", opts("user-1", "token-x")}}));
    ASSERT_TRUE(wait_until([&] { return log.text().find(c.expected_log + "\n") != std::string::npos; }))
        << log.text();
    EXPECT_TRUE(wait_until([&] { return status()["last_error"] == c.expected_error; }));
    EXPECT_NE(log.text().find("[bridge] heartbeat 401; forcing refresh + retry\n"), std::string::npos);
    ASSERT_TRUE(invoke("bridge_stop"));
    if (c.session_stored) {
      // At least one more, not exactly one: the loop goes on every 30 ms and a refused heartbeat
      // refreshes again.
      EXPECT_GE(web.requests_to(kRefreshPath).size(), refreshes + 1);
    }
  }
}

// A token sync that fails, on a refused refresh or on a stored session that cannot be read (texts of
// the session road), is logged and the heartbeat goes with the token it had.
TEST_F(Bridge, AFailedTokenSyncStillSendsTheHeartbeat) {
  // The first session has 10 s left, under the limit of 300, so the loop asks for a refresh and
  // gets a 500. The second is a file without a refresh token, which fails to load before a refresh
  // can be requested.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] {
         store("token-1", unix_now() + 10);
         web.respond("POST", kRefreshPath, {500, "boom"});
       },
       "refresh 500 Internal Server Error: boom"},
      {[&] { testing::write_text(data / "auth.json", R"({"supabase_session": {"access_token": "a"}})"); },
       "io: deserialize: missing field `refresh_token`"},
  };
  interval(std::chrono::milliseconds(30));
  for (const auto& [prepare, text] : cases) {
    StderrCapture log;
    prepare();
    size_t before = posts().size();
    ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
    ASSERT_TRUE(wait_until([&] { return posts().size() >= before + 2; }));
    EXPECT_EQ(bearer(posts()[before + 1]), "Bearer token-1");
    EXPECT_NE(log.text().find("[bridge] pre-hb refresh failed: " + text + "\n"), std::string::npos)
        << log.text();
    ASSERT_TRUE(invoke("bridge_stop"));
  }
}

TEST_F(Bridge, AStopDuringARefreshEndsTheLoopWithoutAHeartbeat) {
  store("token-1", std::nullopt);  // every cycle refreshes
  std::mutex gate;
  // While the test holds `gate`, the refresh handler cannot answer, so the loop stays inside its
  // refresh for as long as the test wants.
  std::unique_lock held(gate);
  std::atomic<int> refreshes = 0;
  web.handle("POST", kRefreshPath, [&](const RecordedRequest&) {
    ++refreshes;
    std::lock_guard wait_for_test(gate);
    return testing::FakeResponse{200, R"({"access_token":"token-1","refresh_token":"r"})"};
  });
  interval(std::chrono::milliseconds(20));
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
  ASSERT_TRUE(wait_until([&] { return refreshes == 1; }));
  // The stop returns although the refresh is still blocked, so it does not wait for one.
  ASSERT_TRUE(invoke("bridge_stop"));
  // Includes the delete of the stop; a heartbeat sent after it would put the row back.
  size_t sent = supabase.presence_requests().size();
  held.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(supabase.presence_requests().size(), sent);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(Bridge, AQuickStopAndStartKeepsOneRunOfTasks) {
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
  ASSERT_TRUE(wait_until([&] { return supabase.realtime().connections_open() == 1; }));
  ASSERT_TRUE(invoke("bridge_stop"));
  ASSERT_TRUE(invoke("bridge_start", {{"opts", opts()}}));
  // Waits for the new run's connection; counting the open ones earlier could catch the old one
  // alone and pass too soon.
  ASSERT_TRUE(wait_until([&] { return supabase.realtime().connections_accepted() == 2; }));
  // The old connection ends at its next item (a heartbeat reply) although a configuration is present.
  EXPECT_TRUE(wait_until([&] { return supabase.realtime().connections_open() == 1; }));
  // The end of the old connection must not be written as an error into the state that the new run
  // now uses.
  EXPECT_EQ(status()["last_error"], nullptr);
}

}  // namespace
}  // namespace tulvik
