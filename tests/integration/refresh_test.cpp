/*
 * Tests how an account session is loaded, renewed and saved, using a fake web service, a temporary
 * app data folder and a fake host. Most tests follow one path: write a session to disk, queue an
 * answer on the service, call the refresh, then compare the returned session, the stored one and
 * the requests the service saw. Old tokens end in 1 and new ones in 2, so a token's value tells
 * whether a refresh took effect. The last two tests cover the error texts and kinds of web
 * requests made with a session.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "features/account/auth.hpp"
#include "features/account/web_session.hpp"
#include "features/account/web_api.hpp"
#include "fakes/fake_web_service.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/rfc3339.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::FakeResponse;

constexpr const char* kRefreshPath = "/api/auth/desktop-refresh";

// Whole seconds, rounded down, the unit in which expires_at is stored and compared.
int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
}

// Each test gets a new fixture, so stored sessions and request counts never carry over between
// tests. The host is declared last and so destroyed first, while the service and folder it refers
// to still exist.
class Refresh : public ::testing::Test {
 protected:
  // Queues a successful refresh as the default answer; a test that needs another calls respond
  // again for the same path.
  Refresh() {
    host.set_app_data_dir(dir.path());
    host.configured.web_base_url = service.base_url();
    service.respond("POST", kRefreshPath, {200, fresh_body().dump()});
  }

  // Leaves out user_id and email, so a refresh with this body has to keep the identity already
  // stored.
  static json fresh_body() {
    return {{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_at", now_seconds() + 3600}};
  }
  // Passing nullopt or 0 as the expiry makes the next ensure() refresh.
  static StoredSession session(std::optional<int64_t> expires_at) {
    return {"a1", "r1", expires_at, "u-1", "me@example.com"};
  }
  void store(const StoredSession& s) { ASSERT_TRUE(save_session(host, s)); }
  // The outer check is for a failed read, the inner one for no session. Either records a test
  // failure and yields an empty session instead of dereferencing nothing.
  StoredSession stored() {
    auto s = read_stored_session(host);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : StoredSession{};
  }
  // Loading comes first and its error is returned as it is, so without a readable session the
  // refresh step is not reached.
  Result<StoredSession> ensure(const net::HttpClient& client = net::HttpClient()) {
    auto loaded = load_session(host);
    if (!loaded) return loaded;
    return ensure_fresh_session(host, client, std::move(*loaded));
  }
  // Counts since the fixture was built, so a test that refreshes repeatedly must compare
  // differences.
  size_t refreshes() const { return service.requests_to(kRefreshPath).size(); }

  testing::FakeWebService service;
  testing::TempDir dir;
  testing::FakeHost host;
};

// The limit is inclusive: an expiry of now + 300 refreshes, now + 301 does not. Expiries at or
// before now refresh too.
TEST_F(Refresh, RefreshesAtThreeHundredSecondsAndNotAtThreeHundredOne) {
  const std::pair<int64_t, bool> cases[] = {
      {300, true}, {301, false}, {-10, true}, {0, true}, {86400, false}};
  for (const auto& [ahead, refreshes_expected] : cases) {
    // Repeat until the call fell within one second, so that "now" is the same for test and code.
    for (;;) {
      // Taken anew on each try, because a discarded try may already have sent a refresh.
      size_t before_requests = refreshes();
      int64_t start = now_seconds();
      // Puts a1 back on each try, since an earlier one may have saved a2.
      store(session(start + ahead));
      auto fresh = ensure();
      ASSERT_TRUE(fresh) << fresh.error();
      if (now_seconds() != start) continue;
      EXPECT_EQ(refreshes() - before_requests, refreshes_expected ? 1u : 0u) << ahead;
      EXPECT_EQ(fresh->access_token, refreshes_expected ? "a2" : "a1") << ahead;
      EXPECT_EQ(stored().access_token, fresh->access_token) << ahead;
      break;
    }
  }
}

TEST_F(Refresh, RefreshRequestAndMergedSessionAreSavedAndLogged) {
  store(session(std::nullopt));
  testing::StderrCapture log;
  auto fresh = ensure(net::HttpClient(with_desktop_user_agent({})));
  ASSERT_TRUE(fresh) << fresh.error();

  auto requests = service.requests_to(kRefreshPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Compared as exact text: the refresh token is the only field sent.
  EXPECT_EQ(requests[0].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "TulvikDesktop/0.x");
  EXPECT_FALSE(requests[0].has_header("Authorization"));

  StoredSession saved = stored();
  EXPECT_EQ(saved.access_token, "a2");
  EXPECT_EQ(saved.refresh_token, "r2");
  // The answer named no user, so the identity comes from the old session.
  EXPECT_EQ(saved.user_id, "u-1");
  EXPECT_EQ(saved.email, "me@example.com");
  EXPECT_EQ(log.text(), "[sync] refreshed access_token\n");
}

// A null user_id counts as not given. The two fields are merged separately: with only u-2 in the
// answer, the old email stays.
TEST_F(Refresh, IdentityFromTheResponseReplacesTheOldOnlyWhereGiven) {
  const std::pair<json, std::pair<std::string, std::string>> cases[] = {
      {json{{"user_id", nullptr}}, {"u-1", "me@example.com"}},
      {json{{"user_id", "u-2"}}, {"u-2", "me@example.com"}},
      {json{{"user_id", "u-3"}, {"email", "new@example.com"}}, {"u-3", "new@example.com"}},
  };
  for (const auto& [identity, expected] : cases) {
    json body = fresh_body();
    body.update(identity);
    service.respond("POST", kRefreshPath, {200, body.dump()});
    // Restores u-1 and the old email, which the case before may have replaced.
    store(session(0));
    ASSERT_TRUE(ensure());
    EXPECT_EQ(stored().user_id, expected.first) << identity;
    EXPECT_EQ(stored().email, expected.second) << identity;
  }
}

TEST_F(Refresh, SessionWithoutExpiryIsRefreshedAtEveryCall) {
  // Without expires_at in the answer, the saved session again has no expiry, so the second call
  // refreshes as well, giving two requests.
  service.respond("POST", kRefreshPath, {200, R"({"access_token":"a2","refresh_token":"r2"})"});
  store(session(std::nullopt));
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(ensure());
  EXPECT_EQ(refreshes(), 2u);
  EXPECT_EQ(stored().expires_at, std::nullopt);
}

TEST_F(Refresh, FailedRefreshLeavesTheStoredSessionUnchanged) {
  // Covers a status with a known reason phrase and one without, then three 200 answers that fail
  // to decode: a missing refresh_token, text that is not JSON, and 1e400, which is too large for a
  // double.
  const std::pair<FakeResponse, std::string> cases[] = {
      {{401, R"({"error":"invalid refresh token"})"},
       R"(http: refresh 401 Unauthorized: {"error":"invalid refresh token"})"},
      {{599, "down", "text/plain"}, "http: refresh 599 <unknown status code>: down"},
      {{200, R"({"access_token":"a2"})"}, "http: parse: error decoding response body"},
      {{200, "not json", "text/plain"}, "http: parse: error decoding response body"},
      {{200, R"({"access_token":"a2","refresh_token":"r2","expires_at":1e400})"},
       "http: parse: error decoding response body"},
  };
  for (const auto& [response, text] : cases) {
    service.respond("POST", kRefreshPath, response);
    store(session(0));
    auto fresh = ensure();
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error(), text);
    // The old pair must survive a failure, or a later call would have no refresh token to try
    // again with.
    EXPECT_EQ(stored().access_token, "a1");
    EXPECT_EQ(stored().refresh_token, "r1");
  }
}

TEST_F(Refresh, NoResponseIsANetworkError) {
  store(session(0));
  {
    // This service ends with the block, so the host keeps an address whose server is gone.
    testing::FakeWebService stopped;
    host.configured.web_base_url = stopped.base_url();
  }
  auto fresh = ensure();
  ASSERT_FALSE(fresh);
  // Only the prefix is compared, as the rest depends on the cause of the connection failure.
  EXPECT_TRUE(fresh.error().starts_with("http: network: ")) << fresh.error();
}

TEST_F(Refresh, LoadSessionStopsBeforeAnyRequest) {
  auto none = ensure();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no auth session");
  EXPECT_TRUE(is_no_session(none.take_error()));

  std::filesystem::path file = dir / "auth.json";
  testing::write_text(file, R"({"supabase_session": {"access_token": "a"}})");
  EXPECT_EQ(ensure().error(), "io: deserialize: missing field `refresh_token`");
  testing::write_text(file, "{");
  EXPECT_TRUE(ensure().error().starts_with("io: store open: "));
  // A damaged file must stay distinct from having no session.
  EXPECT_FALSE(is_no_session(ensure().take_error()));
  EXPECT_TRUE(service.requests().empty());
}

// An answer longer than the client reads is one error line of kind Http, its prefix written once; a
// request that got no response gets the prefix from the session road.
TEST_F(Refresh, AnAnswerTooLargeIsOneHttpErrorLine) {
  store(session(now_seconds() + 3600));
  service.respond("GET", "/api/big", {200, std::string(2000, 'x')});
  // The 2000-byte answer is twice this client's limit.
  net::HttpClient client({.max_body = 1000});
  auto web = authorize_session(host, client, stored());
  ASSERT_TRUE(web) << web.error();
  auto big = web->send({"GET", web->url("/api/big")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "http: response too large");
  EXPECT_EQ(big.error_kind(), ErrorKind::Http);
  std::vector<std::string> taken;
  web->send_in_window(
      1, [&](size_t) -> Result<net::HttpRequest> { return net::HttpRequest{"GET", web->url("/api/big")}; },
      [&](size_t, Result<net::HttpResponse> answer) {
        taken.push_back(answer ? "answered" : answer.error());
        return true;
      });
  // A single entry shows that the callback ran once, with the same text that send gave.
  EXPECT_EQ(taken, std::vector<std::string>{"http: response too large"});

  // Set before url() is called below, so that the request goes to a port where no server is
  // expected.
  web->base_url = "http://127.0.0.1:1";
  auto unreachable = web->send({"GET", web->url("/api/none")});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("http: ")) << unreachable.error();
  EXPECT_FALSE(unreachable.error().starts_with("http: http: ")) << unreachable.error();
}

TEST(WebError, TextFormsKeepTheirKindAndOnlyTheKindTellsNoSession) {
  const std::tuple<ErrorKind, std::string, bool> cases[] = {
      {ErrorKind::NotFound, "no auth session", true},
      {ErrorKind::Http, "http: cause", false},
      {ErrorKind::Io, "io: cause", false},
      {ErrorKind::Decode, "decode: cause", false},
  };
  for (const auto& [kind, text, no_session] : cases) {
    Error error = web_error(kind, "cause");
    EXPECT_EQ(error.text, text);
    EXPECT_EQ(error.kind, kind) << text;
    EXPECT_EQ(is_no_session(error), no_session) << text;
  }
  // Both errors are made from the no-session wording, yet neither counts as one, because the kind
  // decides and not the text.
  EXPECT_FALSE(is_no_session(fail("no auth session")));
  EXPECT_FALSE(is_no_session(io_error("no auth session")));
}

}  // namespace
}  // namespace tulvik
