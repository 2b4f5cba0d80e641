// A child that GLib starts and watches itself keeps its exit status while children of `Child` start
// and end around it: this program reaps only what it started.
#include <sys/wait.h>

#include <glib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace tulvik::platform {
namespace {

struct Watched {
  GMainLoop* loop = nullptr;
  std::optional<int> status;
};

TEST(GlibChild, KeepsItsExitStatusWhileChildrenRun) {
  Watched watched{g_main_loop_new(nullptr, FALSE)};
  const gchar* argv[] = {"/bin/sh", "-c", "sleep 0.3 & sleep 0.2; exit 7", nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                            nullptr, &pid, &error))
      << error->message;
  g_child_watch_add(
      pid,
      [](GPid ended, gint status, gpointer data) {
        auto* watched = static_cast<Watched*>(data);
        watched->status = status;
        g_spawn_close_pid(ended);
        g_main_loop_quit(watched->loop);
      },
      &watched);
  // A guard against a watch that never fires.
  g_timeout_add_seconds(
      60, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, watched.loop);

  std::vector<std::optional<int32_t>> codes(40);
  std::thread children([&codes] {
    for (size_t i = 0; i < codes.size(); ++i) {
      const std::string script = "sleep 0.01 & exit " + std::to_string(i);
      auto child = Child::start(Command{.program = "/bin/sh", .args = {"-c", script}});
      if (child) codes[i] = *(*child)->wait();
    }
  });
  g_main_loop_run(watched.loop);
  children.join();
  g_main_loop_unref(watched.loop);

  ASSERT_TRUE(watched.status.has_value());
  EXPECT_TRUE(WIFEXITED(*watched.status) && WEXITSTATUS(*watched.status) == 7) << *watched.status;
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], static_cast<int32_t>(i));
}

}  // namespace
}  // namespace tulvik::platform
