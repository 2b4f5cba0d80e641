#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "access/permissions.hpp"
#include "host/command_args.hpp"
#include "features/account/web_api.hpp"
#include "app/dispatch.hpp"
#include "fakes/fake_voice_daemon.hpp"
#include "fakes/fake_web_service.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_host.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::FakeHost;

class Dispatch : public testing::CommandTest {};

TEST_F(Dispatch, UnknownNamesAreLeftToTheHost) {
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
    EXPECT_EQ(error(name), fmt::format("Command {} not found", name));
  }
}

TEST_F(Dispatch, ReplyAnswersOnce) {
  int calls = 0;
  Reply reply([&](Result<Answer>) { ++calls; });
  reply.send(Answer(1));
  reply.send(fail("second"));
  EXPECT_EQ(calls, 1);
}

// Where each command runs. Every body gets a quick local outcome: no stored session, no Claude Code and
// no Node.js to find, no chat relay, and the voice daemon, the web service and the update feed on fakes.
class WhereCommandsRun : public ::testing::Test {
 protected:
  WhereCommandsRun() {
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("PATH", (dir_ / "empty").c_str(), 1);
    unsetenv("TULVIK_CLAUDE_PATH");
    host_.set_app_data_dir(dir_ / "app");
    host_.configured.web_base_url = web_.base_url();
    host_.configured.updater.endpoint = web_.base_url() + "/latest.json";
    host_.configured.relay_port = 1;  // nothing listens there
    host_.configured.voice_daemon_base = voice_.base();
  }

  testing::TempDir dir_;
  testing::FakeWebService web_;
  testing::FakeVoiceDaemon voice_;
  FakeHost host_;
};

TEST_F(WhereCommandsRun, QuickCommandsAnswerOnTheCallingThreadAndTheOthersOnTasksOfTheirName) {
  // The commands that never wait for the network, which run on the main thread.
  const std::set<std::string_view> quick = {
      "get_session",      "sync_status",      "store_session",    "clear_session",
      "read_local_note",  "local_notes_dir",  "write_local_note", "list_local_notes",
      "shared_sync_root", "updater_relaunch", "embody_check_installed",
  };
  for (std::string_view name : quick) EXPECT_NE(find_command(name), nullptr) << name;
  const std::thread::id caller = std::this_thread::get_id();
  for (const CommandRow& row : command_table()) {
    if (row.name == "updater_relaunch") continue;  // below: it ends the program
    const std::string command(row.name);
    const bool runs_quick = quick.contains(row.name);
    SCOPED_TRACE(command);
    // Commands with arguments get none: they are refused, by the same code on the same thread.
    auto answered = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> answer_thread = answered->get_future();
    Invocation invocation{command, json::object(), std::make_shared<Reply>([answered](Result<Answer>) {
                            answered->set_value(std::this_thread::get_id());
                          })};
    auto tasks = started_tasks();
    ASSERT_TRUE(dispatch_command(host_, host_.state, std::move(invocation)));
    EXPECT_EQ(started_tasks()[command], tasks[command] + (runs_quick ? 0 : 1));
    if (runs_quick) {
      ASSERT_TRUE(answer_thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
          << "not answered when the call returned";
      EXPECT_EQ(answer_thread.get(), caller);
    } else {
      ASSERT_TRUE(answer_thread.wait_for(std::chrono::seconds(30)) == std::future_status::ready) << "no answer";
      EXPECT_NE(answer_thread.get(), caller);
    }
  }
  // updater_relaunch never answers: the restart happens inside the call.
  auto [relaunch, pending] = FakeHost::make_invocation("updater_relaunch", json::object());
  EXPECT_THROW(dispatch_command(host_, host_.state, std::move(relaunch)), testing::Restarted);
  EXPECT_EQ(host_.restart_count(), 1);
  // The check that updater_check_now started ends with its error status, its last use of the host.
  EXPECT_TRUE(host_.wait_for_events("tulvik:update-status", 2));
}

// The program's own manifest guards exactly the commands of the table: its default set, which the
// capability grants, opens every one of them, and each has its pair of permissions there.
TEST(CommandTable, OwnManifestGuardsExactlyTheTablesCommands) {
  std::set<std::string> table;
  for (const CommandRow& row : command_table()) table.emplace(row.name);
  EXPECT_EQ(table.size(), 32u);
  const access::PermissionCatalogue catalogue = access::build_permission_catalogue();
  std::set<std::string> granted;
  for (const access::ReachedPermission& reached : access::expand_name(catalogue, "default")) {
    EXPECT_EQ(reached.manifest, access::kOwnManifest);
    granted.insert(reached.permission->commands_allowed.begin(), reached.permission->commands_allowed.end());
  }
  EXPECT_EQ(granted, table);
  std::set<std::string> allowed, denied;
  for (const auto& [id, permission] : catalogue.at(std::string(access::kOwnManifest)).permissions) {
    allowed.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
    denied.insert(permission.commands_denied.begin(), permission.commands_denied.end());
  }
  EXPECT_EQ(allowed, table);
  EXPECT_EQ(denied, table);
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
  for (const Case& c : cases) {
    CommandArgs args("write_local_note", c.args);
    auto path = args.text("path");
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
