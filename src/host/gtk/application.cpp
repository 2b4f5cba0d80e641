#include "host/gtk/application.hpp"

#include <gtk/gtk.h>

#include <future>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "support/log.hpp"

namespace tulvik::gtk {
namespace fs = std::filesystem;

namespace {

// An application that leaves the argument list alone: GApplication's own option parsing would strip a
// "--", and a second launch's arguments reach the running instance exactly as they were given. It is a
// plain GApplication: the host keeps its windows itself and has no application menu, and the start of
// a GtkApplication waits on calls to the session bus (looking for a session manager and the like) that
// cost some 20 ms before the main window can start loading.
GApplication* new_application(const std::string& identifier) {
  static GType type = g_type_register_static_simple(
      G_TYPE_APPLICATION, "TulvikApplication", sizeof(GApplicationClass),
      +[](gpointer type_class, gpointer) {
        G_APPLICATION_CLASS(type_class)->local_command_line = +[](GApplication*, gchar***, int*) -> gboolean {
          return FALSE;  // g_application_run then registers and hands the arguments on unparsed
        };
      },
      sizeof(GApplication), nullptr, GTypeFlags(0));
  return G_APPLICATION(g_object_new(type, "application-id", identifier.c_str(), "flags",
                                    G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
}

}  // namespace

Application::Application(std::vector<std::string> args, std::string identifier,
                         std::chrono::milliseconds child_stop_grace, MainQueue& main, FirstLaunch first,
                         SecondLaunch second)
    : args_(std::move(args)),
      identifier_(std::move(identifier)),
      child_stop_grace_(child_stop_grace),
      main_(main),
      first_(std::move(first)),
      second_(std::move(second)) {}

Result<void> Application::start(const fs::path& data_dir) {
  claim_single_instance(data_dir);
  if (!gtk_init_check(nullptr, nullptr)) {
    log_line("[startup] cannot open a display, and no running instance takes this launch");
    platform::end_this_program(1, child_stop_grace_);
  }
  application_ = new_application(identifier_);
  g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  GError* error = nullptr;
  if (!g_application_register(application_, nullptr, &error)) {
    Error failure = fail(fmt::format("single instance: {}", error->message));
    g_error_free(error);
    return failure;
  }
  if (g_application_get_is_remote(application_)) {
    // An instance outside the instance lock owns the identifier on the session bus: it takes this
    // launch's command line and answers the exit status.
    platform::end_this_program(run_application(), child_stop_grace_);
  }
  return {};
}

void Application::claim_single_instance(const fs::path& data_dir) {
  std::error_code no_folder;
  platform::LaunchRequest launch{args_, fs::current_path(no_folder).string()};
  for (int attempt = 1;; ++attempt) {
    auto claimed = platform::InstanceLock::claim(identifier_, data_dir, [this](platform::LaunchRequest request) {
      return take_handed_over_launch(std::move(request));
    });
    if (!claimed) {
      logf("[single-instance] no instance lock: {}", claimed.error());
      return;
    }
    if (*claimed) {
      instance_lock_ = std::move(*claimed);
      return;
    }
    Result<int> status = platform::hand_over(identifier_, data_dir, launch);
    if (status) platform::end_this_program(*status, child_stop_grace_);
    // An instance that ended before it answered has left the lock to this launch.
    if (attempt == 2) {
      logf("[single-instance] cannot hand this launch to the running instance: {}", status.error());
      platform::end_this_program(1, child_stop_grace_);
    }
  }
}

int Application::take_handed_over_launch(platform::LaunchRequest request) {
  std::promise<void> handled;
  main_.post([&] {
    second_(request.args, request.cwd);
    handled.set_value();
  });
  handled.get_future().wait();
  return 0;
}

void Application::run() {
  g_application_hold(application_);
  run_application();
}

void Application::quit() { g_application_quit(application_); }

int Application::run_application() {
  std::vector<char*> argv;
  for (std::string& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return g_application_run(application_, static_cast<int>(args_.size()), argv.data());
}

int Application::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* application = static_cast<Application*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(command_line)) {
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    application->second_(args, cwd != nullptr ? cwd : "");
  } else {
    application->first_(args);
  }
  return 0;
}

}  // namespace tulvik::gtk
