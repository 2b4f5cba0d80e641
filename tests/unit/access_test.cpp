// The access authority, the access check and what the host does with an invocation after it.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "access/access_authority.hpp"
#include "config/build_settings.hpp"
#include "access/access.hpp"
#include "app/command_router.hpp"
#include "url/url.hpp"
#include "support/deep_json.hpp"
#include "support/fake_host.hpp"
#include "support/json_record.hpp"

namespace tulvik {
namespace {

using access::AccessAuthority;
using access::AccessEntry;

// Built on the first call and then shared by reference, so every test here reads the same table
// and pays for building it once.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    Result<AccessAuthority> built = access::build_access_authority();
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(*built);
  }();
  return a;
}

std::string base() { return std::string(config::kWebBaseUrl); }

// Pins the size and shape of the whole table, so that a grant added or lost by accident shows up.
// Each grant gives a local and a remote entry: 532 entries are 266 grants over 210 keys. A key may
// be granted more than once, as `plugin:fs|read_dir` is, with 6 entries from 3 grants.
TEST(Authority, EntriesOfTheResolvedTable) {
  const auto& allowed = authority().allowed;
  EXPECT_EQ(allowed.size(), 210u);
  size_t entries = 0;
  std::set<const void*> patterns;
  for (const auto& [key, list] : allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(list.size() % 2, 0u);
    for (size_t i = 0; i < list.size(); ++i) {
      const AccessEntry& e = list[i];
      EXPECT_EQ(e.window_patterns, std::vector<std::string>{"main"});
      EXPECT_EQ(e.remote.has_value(), i % 2 == 1);  // local first, then remote, for each grant
      if (!e.remote) continue;
      EXPECT_EQ(e.remote->source, base() + "/**");
      // Collects addresses, not contents: equal patterns compiled separately would make the set
      // grow past one.
      patterns.insert(e.remote->pattern.get());
    }
    entries += list.size();
  }
  EXPECT_EQ(entries, 532u);
  EXPECT_EQ(patterns.size(), 1u);  // the remote entries share one compiled pattern
  EXPECT_EQ(allowed.at("plugin:fs|read_dir").size(), 6u);
  EXPECT_EQ(allowed.at("plugin:fs|exists").size(), 6u);
  EXPECT_EQ(allowed.at("plugin:window|is_visible").size(), 4u);
  EXPECT_EQ(allowed.at("bridge_start").size(), 2u);
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_EQ(authority().catalogue.size(), 22u);
}

TEST(Authority, GlobalScopes) {
  const auto& scopes = authority().global_scopes;
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes.begin()->first, "fs");
  EXPECT_EQ(nlohmann::json(scopes.at("fs").allow).dump(),
            R"([{"path":"$HOME"},{"path":"$HOME/**"},{"path":"$HOME"},{"path":"$HOME/**"},)"
            R"({"path":"$HOME"},{"path":"$HOME/**"}])");
  EXPECT_EQ(nlohmann::json(scopes.at("opener").allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(scopes.at("fs").deny.empty() && scopes.at("opener").deny.empty());
}

// The parsed base URL, from which the tests take host and port, so that they follow the build's
// setting instead of a literal.
url::Url base_url() {
  Result<url::Url> url = url::Url::parse(base());
  EXPECT_TRUE(url.ok());
  return *url;
}

TEST(Authority, RemoteOriginPatternMatchesAnyPathQueryAndFragment) {
  Result<access::RemoteOriginPattern> remote = access::remote_origin_pattern();
  ASSERT_TRUE(remote.ok()) << remote.error();
  EXPECT_EQ(remote->source, base() + "/**");
  EXPECT_EQ(remote->pattern->protocol(), "https");
  EXPECT_EQ(remote->pattern->pathname(), "/**");
  EXPECT_EQ(remote->pattern->search(), "*");
  EXPECT_EQ(remote->pattern->hash(), "*");
  EXPECT_EQ(remote->pattern->port(), base_url().port());
}

// Pages of the web service: any path, query and fragment under the base URL.
std::vector<std::string> service_pages() {
  // The upper-case spelling of the host is still the same site, since URL parsing lower-cases the
  // host of an https URL.
  std::string upper = base_url().host();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  return {base() + "/?source=desktop", base() + "/", base(), base() + "/notes/2026/12?tab=diary#top",
          base() + "/a/b/c.html", base() + "/#only-fragment", base() + "/%E6%97%A5%E8%A8%98",
          "https://" + upper + "/"};
}

// Pages that are not: another host, plain http, another port, look-alike hosts.
std::vector<std::string> foreign_pages() {
  // The look-alikes each aim at one shortcut in matching: the host with something appended defeats
  // a prefix comparison, the host with `x` before it a suffix comparison, and in the `@` form the
  // service's host is only user information while the real host is `evil.example`. The port case
  // uses hostname(), which leaves out a port, so that `:1` is the only one.
  std::string host = base_url().host();
  return {"https://example.com/",
          "http://" + host + "/",
          "http://" + host + "/?source=desktop",
          "https://" + base_url().hostname() + ":1/",
          "https://" + host + ".evil.example/",
          "https://x" + host + "/",
          "https://" + host + "@evil.example/",
          "wss://" + host + "/",
          "not a url"};
}

// Content the program itself brings: marked local and given no URL, so the window label is all
// that a test varies.
CallOrigin own_content(std::string window = "main") { return {.window_label = window, .local = true}; }
// A page loaded from `url`; with `local` false, its permission has to come from the URL.
CallOrigin page(std::string url, std::string window = "main") {
  return {.window_label = window, .local = false, .url = std::move(url)};
}

Result<void> check(std::string_view key, const CallOrigin& origin) { return access::check_access(authority(), key, origin); }

// Runs the full product of keys and origins: 210 keys, each from local content and from 8 service
// pages, make 1890 checks.
TEST(CheckAccess, MainWindowOnTheServiceOrOwnContentMayInvokeEveryKey) {
  for (const auto& [key, entries] : authority().allowed) {
    EXPECT_TRUE(check(key, own_content()).ok()) << key;
    for (const std::string& url : service_pages()) {
      EXPECT_TRUE(check(key, page(url)).ok()) << key << " from " << url;
    }
  }
}

// The reverse of the test above, over the same keys. Foreign pages are tried in the right window,
// and other windows with the right page, so each refusal has just one cause.
TEST(CheckAccess, ForeignPagesAndOtherWindowsAreRefusedEverything) {
  for (const auto& [key, entries] : authority().allowed) {
    std::string refusal = "Command " + key + " not allowed by ACL";
    for (const std::string& url : foreign_pages()) {
      Result<void> r = check(key, page(url));
      ASSERT_FALSE(r.ok()) << key << " from " << url;
      EXPECT_EQ(r.error(), refusal);
    }
    // Labels close to `main` by case, suffix, leading blank or being empty: the label has to match
    // exactly and as a whole.
    for (const char* window : {"chat", "Main", "main2", " main", ""}) {
      EXPECT_FALSE(check(key, own_content(window)).ok()) << key << " in " << window;
      EXPECT_FALSE(check(key, page(base() + "/", window)).ok()) << key << " in " << window;
    }
  }
}

TEST(CheckAccess, EachCallIsAnsweredForItsOwnPage) {
  // One key from pages in turn, each twice running: never the answer of the page before.
  std::vector<std::string> service = service_pages(), foreign = foreign_pages();
  // The lists differ in length, 8 service pages and 9 foreign ones, so the shorter wraps round: at
  // `i` = 8 the first service page is paired with the last foreign one.
  for (size_t i = 0; i < std::max(service.size(), foreign.size()); ++i) {
    const std::string& ours = service[i % service.size()];
    const std::string& other = foreign[i % foreign.size()];
    // The order covers a repeat and a change of page in both directions, the step back to an
    // allowed page coming with the next round. An answer remembered by key alone would fail at the
    // first change.
    for (const auto& [url, allowed] : {std::pair{ours, true}, {ours, true}, {other, false}, {other, false}}) {
      EXPECT_EQ(check("get_session", page(url)).ok(), allowed) << url;
    }
  }
}

// `Bridge_start` and `bridge_start ` differ from a granted key only by case and a trailing blank,
// so the lookup has to compare the key exactly. An unknown key gets the same text as a known key
// from a foreign page, and local content gets no exception.
TEST(CheckAccess, KeysWithoutEntriesAreRefused) {
  for (const char* key : {"plugin:fs|start_accessing_security_scoped_resource", "plugin:window|set_title",
                          "plugin:os|hostname", "plugin:shell|execute", "no_such_command", "Bridge_start",
                          "bridge_start ", "", "plugin:nowhere|x"}) {
    Result<void> r = check(key, page(base() + "/?source=desktop"));
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), std::string("Command ") + key + " not allowed by ACL");
    EXPECT_FALSE(check(key, own_content()).ok()) << key;
  }
}

// Stands in for the host's services and notes each listener change in call order, with `listen`
// telling the two kinds apart. Both calls succeed, so an error seen by a test comes from the
// routing before them.
class RecordingServices : public HostServices {
 public:
  struct Change {
    bool listen;
    std::string window, event;
    int64_t handler;
  };
  std::vector<Change> changes;
  // Open to the tests, which replace it to see that the reply follows the present value.
  nlohmann::json current = nlohmann::json::array({"tulvik://open?x=1"});

  Result<void> listen(std::string_view window, std::string_view event, int64_t handler) override {
    changes.push_back({true, std::string(window), std::string(event), handler});
    return {};
  }
  Result<void> unlisten(std::string_view window, std::string_view event, int64_t handler) override {
    changes.push_back({false, std::string(window), std::string(event), handler});
    return {};
  }
  nlohmann::json deep_link_current() override { return current; }
};

class Routing : public ::testing::Test {
 protected:
  // Invokes from window `window` on the start page and answers what the page receives.
  Result<nlohmann::json> invoke(std::string key, nlohmann::json args, std::string window = "main") {
    // The invocation is moved into the handler, while `pending` stays here as the end on which the
    // answer arrives.
    auto [invocation, pending] = testing::FakeHost::make_invocation(std::move(key), std::move(args));
    handle_invocation(authority(), host, host.state, services, page(base() + "/?source=desktop", window), std::move(invocation));
    // Waits first, because the count below is meaningful only after an answer has come; it then
    // shows that the handler did not answer twice.
    auto answer = pending->wait();
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(pending->answer_count(), 1);
    // Without an answer the caller gets an ordinary error, so its own comparison fails instead of
    // reading an empty optional.
    return answer.value_or(fail("no answer"));
  }

  // GoogleTest makes a new fixture for each test, so records start empty; within one test they add
  // up over all its invocations.
  testing::FakeHost host;
  RecordingServices services;
};

// The wording shows how far a call got: `not allowed by ACL` with the whole key comes from the
// check, `not found` with the name after the `|` from the routing behind it. These keys are in the
// table but lead nowhere, so `plugin:window|close` ends as `Command close not found`.
TEST_F(Routing, ScopeIdentifiersPassTheCheckButNoServiceHandlesThem) {
  EXPECT_EQ(invoke("plugin:fs|scope-app-index", {}).error(), "Command scope-app-index not found");
  EXPECT_EQ(invoke("plugin:fs|scope-app-recursive", {}).error(), "Command scope-app-recursive not found");
  EXPECT_EQ(invoke("plugin:window|close", {}).error(), "Command close not found");
  EXPECT_EQ(invoke("plugin:event|emit_to", {}).error(), "Command emit_to not found");
}

// The first two keys are granted but come from the wrong window; `set_title` comes from the right
// window but has no entry. The empty record shows that the refused listen was not merely answered
// with an error but never carried out.
TEST_F(Routing, RefusedInvocationsReachNoHandler) {
  EXPECT_EQ(invoke("plugin:event|listen", {{"event", "a"}, {"handler", 1}}, "chat").error(),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(invoke("get_session", {}, "chat").error(), "Command get_session not allowed by ACL");
  EXPECT_EQ(invoke("set_title", {}).error(), "Command set_title not allowed by ACL");
  EXPECT_TRUE(services.changes.empty());
}

TEST_F(Routing, OwnCommandsGoToTheDispatcher) {
  // Each answer is one only that command's own row gives: the host's sync state, the row's argument
  // names, a task row's fixed text.
  host.state.sync_state.set({NotesSyncState::Kind::Error, "offline"});
  // The kind Error and its text are joined into one string, `error: offline`; `last_sync` is null,
  // as the test sets no time for it.
  EXPECT_EQ(*invoke("sync_status", {}), (nlohmann::json{{"status", "error: offline"}, {"last_sync", nullptr}}));
  EXPECT_EQ(invoke("read_local_note", {}).error(),
            "invalid args `path` for command `read_local_note`: command read_local_note missing required key path");
  EXPECT_EQ(invoke("claude_install", {}).error(),
            "Windows auto-install not yet supported. Please install Claude Code manually from " +
                std::string(config::kClaudeDownloadUrl));
}

// The two commands name the same number differently: listen takes it as `handler`, unlisten as
// `eventId`, and both reach the services as the handler 7.
TEST_F(Routing, EventCommands) {
  EXPECT_EQ(*invoke("plugin:event|listen", {{"event", "tulvik:deep-link"}, {"handler", 7}}), nullptr);
  EXPECT_EQ(*invoke("plugin:event|unlisten", {{"event", "tulvik:deep-link"}, {"eventId", 7}}), nullptr);
  ASSERT_EQ(services.changes.size(), 2u);
  EXPECT_TRUE(services.changes[0].listen);
  EXPECT_EQ(services.changes[0].window, "main");
  EXPECT_EQ(services.changes[0].event, "tulvik:deep-link");
  EXPECT_EQ(services.changes[0].handler, 7);
  EXPECT_FALSE(services.changes[1].listen);

  EXPECT_EQ(invoke("plugin:event|listen", {{"event", "x"}}).error(),
            "invalid args `handler` for command `listen`: command listen missing required key handler");
  // A number in quotes is refused, not converted: the string `7` is no i64.
  EXPECT_EQ(invoke("plugin:event|unlisten", {{"event", "x"}, {"eventId", "7"}}).error(),
            "invalid args `eventId` for command `unlisten`: invalid type: string \"7\", expected i64");
  // Still the two changes from above: arguments are decoded before the service is called, so a
  // rejected call leaves no trace.
  EXPECT_EQ(services.changes.size(), 2u);

  EXPECT_EQ(*invoke("plugin:event|emit", {{"event", "page-event"}, {"payload", {{"a", 1}}}}), nullptr);
  // A missing payload is no error; the event goes out with a null payload, as `events[1]` shows
  // below.
  EXPECT_EQ(*invoke("plugin:event|emit", {{"event", "no-payload"}}), nullptr);
  auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "page-event");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(events[1].payload, nullptr);
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "bad name"}}).error(),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

TEST_F(Routing, DeeplyNestedArgumentsAreRefusedBeforeTheAccessCheck) {
  // The member `key` holding `depth` nested arrays: `depth` + 1 levels.
  auto nested_args = [](const char* key, size_t depth) {
    nlohmann::json args = nlohmann::json::object();
    args[key] = testing::nested_arrays(depth);
    return args;
  };
  // An own command, a host service and a command that the check refuses.
  const std::pair<const char*, const char*> calls[] = {
      {"store_session", "session"}, {"plugin:event|emit", "payload"}, {"set_title", "title"}};
  // An array depth equal to the limit is already too much, since the argument object around it
  // adds a level; 100000 is far beyond. `set_title` would otherwise be answered with the ACL
  // refusal, so getting the nesting error there proves which check runs first.
  for (const auto& [command, key] : calls) {
    for (size_t depth : {kMaxJsonNesting, size_t{100000}}) {
      Result<nlohmann::json> answer = invoke(command, nested_args(key, depth));
      ASSERT_FALSE(answer.ok()) << command;
      EXPECT_EQ(answer.error(), "nesting too deep") << command;
    }
  }
  EXPECT_TRUE(host.events().empty());

  // One array fewer, plus the enclosing object, makes exactly kMaxJsonNesting levels, which is
  // still accepted. Together with the loop above this fixes the limit on both sides.
  nlohmann::json at_limit = nested_args("payload", kMaxJsonNesting - 1);
  // Sits beside the payload and so adds no level; emit needs a name to succeed.
  at_limit["event"] = "deep";
  EXPECT_EQ(*invoke("plugin:event|emit", std::move(at_limit)), nullptr);
  EXPECT_EQ(host.events().size(), 1u);
}

TEST_F(Routing, DeepLinkCurrent) {
  EXPECT_EQ(*invoke("plugin:deep-link|get_current", {}), services.current);
  // With no link to report the page gets null as a successful answer, not an error.
  services.current = nullptr;
  EXPECT_EQ(*invoke("plugin:deep-link|get_current", {}), nullptr);
}

}  // namespace
}  // namespace tulvik
