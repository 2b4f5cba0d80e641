#include "host/gtk/gtk_host.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include <fmt/format.h>

#include "host/deep_link.hpp"
#include "host/gtk/main_loop_watch.hpp"
#include "host/gtk/variant.hpp"
#include "host/gtk/web_context.hpp"
#include "host/restart.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/log.hpp"

namespace tulvik::gtk {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How long the main loop looks for what follows a page's call before it sleeps: the answer of a task
// that a worker runs at once, or the page's next call when it awaits each answer before the next call,
// which comes a round trip later.
constexpr std::chrono::microseconds kNextCallWatch{500};

// JSON text that is also JavaScript source: any text the program hands over (even with invalid UTF-8)
// stays valid in both.
template <class Json>
std::string js_literal(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_own_content(std::string_view url) {
  return url.substr(0, kOwnContentOrigin.size()) == kOwnContentOrigin &&
         (url.size() == kOwnContentOrigin.size() || url[kOwnContentOrigin.size()] == '/');
}

// A GtkApplication that leaves the argument list alone: GApplication's own option parsing would strip
// a "--", and a second launch's arguments reach the running instance exactly as they were given.
GtkApplication* new_application(const std::string& identifier) {
  static GType type = g_type_register_static_simple(
      GTK_TYPE_APPLICATION, "TulvikApplication", sizeof(GtkApplicationClass),
      +[](gpointer type_class, gpointer) {
        G_APPLICATION_CLASS(type_class)->local_command_line = +[](GApplication*, gchar***, int*) -> gboolean {
          return FALSE;  // g_application_run then registers and hands the arguments on unparsed
        };
      },
      sizeof(GtkApplication), nullptr, GTypeFlags(0));
  return GTK_APPLICATION(g_object_new(type, "application-id", identifier.c_str(), "flags",
                                      G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
}

gboolean on_terminate(gpointer host) {
  static_cast<GtkHost*>(host)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace tulvik::gtk

namespace tulvik {

// The application on the GTK host.
struct App::Impl {
  std::unique_ptr<gtk::GtkHost> host;
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App::~App() = default;
Host& App::host() { return *impl_->host; }
void App::run(RunEventHandler on_run_event) { impl_->host->run(std::move(on_run_event)); }

Result<App> AppBuilder::build(HostConfig config) {
  wait_for_replaced_instance();  // a restarted program claims the single instance only once it is free
  auto host = std::make_unique<gtk::GtkHost>(std::move(args_), std::move(second_instance_),
                                        std::move(window_event_), std::move(setup_), std::move(invoke_),
                                        std::move(config));
  auto started = host->start();
  if (!started) return started.take_error();
  return App(std::make_unique<App::Impl>(App::Impl{std::move(host)}));
}

}  // namespace tulvik

namespace tulvik::gtk {

GtkHost::GtkHost(std::vector<std::string> args, SecondInstanceHandler second_instance,
                 WindowEventHandler window_event, SetupHook setup, InvokeHandler invoke, HostConfig config)
    : args_(std::move(args)),
      second_instance_(std::move(second_instance)),
      window_event_(std::move(window_event)),
      setup_(std::move(setup)),
      invoke_(std::move(invoke)),
      config_(std::move(config)),
      main_thread_(std::this_thread::get_id()) {}

Result<void> GtkHost::start() {
  auto data_dir = app_data_dir();
  if (!data_dir) return data_dir.take_error();
  claim_single_instance(*data_dir);
  if (!gtk_init_check(nullptr, nullptr)) {
    log_line("[startup] cannot open a display, and no running instance takes this launch");
    platform::end_this_program(1);
  }
  application_ = new_application(config_.identifier);
  g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    Error failure = fail(fmt::format("single instance: {}", error->message));
    g_error_free(error);
    return failure;
  }
  if (g_application_get_is_remote(G_APPLICATION(application_))) {
    // An instance outside the instance lock owns the identifier on the session bus: it takes this
    // launch's command line and answers the exit status.
    platform::end_this_program(run_application());
  }
  notify_init(config_.name.c_str());
  install_main_loop_watch();

  web_context_ = create_web_context(*data_dir / "webview", fs::path(g_get_user_cache_dir()) / config_.identifier,
                                    config_.assets);
  const RgbaImage& icon = config_.default_icon;
  if (!icon.rgba.empty()) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  g_unix_signal_add(SIGTERM, on_terminate, this);
  g_unix_signal_add(SIGINT, on_terminate, this);

  for (const WindowSpec& spec : config_.windows) {
    auto created = create_window(spec);
    if (!created) return created.take_error();
  }
  add_test_controls(*this);
  return {};
}

void GtkHost::claim_single_instance(const fs::path& data_dir) {
  std::error_code no_folder;
  platform::LaunchRequest launch{args_, fs::current_path(no_folder).string()};
  for (int attempt = 1;; ++attempt) {
    auto claimed = platform::InstanceLock::claim(config_.identifier, data_dir, [this](platform::LaunchRequest request) {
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
    Result<int> status = platform::hand_over(config_.identifier, data_dir, launch);
    if (status) platform::end_this_program(*status);
    // An instance that ended before it answered has left the lock to this launch.
    if (attempt == 2) {
      logf("[single-instance] cannot hand this launch to the running instance: {}", status.error());
      platform::end_this_program(1);
    }
  }
}

int GtkHost::take_handed_over_launch(platform::LaunchRequest request) {
  std::promise<void> handled;
  post_to_main([&] {
    second_launch(request.args, request.cwd);
    handled.set_value();
  });
  handled.get_future().wait();
  return 0;
}

void GtkHost::run(RunEventHandler on_run_event) {
  run_event_ = std::move(on_run_event);
  g_application_hold(G_APPLICATION(application_));
  run_application();  // this process's own command line first: first_launch, then the event loop
  if (run_event_) run_event_(*this, RunEvent::Exit);
  platform::end_this_program(exit_code_);
}

int GtkHost::run_application() {
  std::vector<char*> argv;
  for (std::string& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(application_), static_cast<int>(args_.size()), argv.data());
}

int GtkHost::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(command_line)) {
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    host->second_launch(args, cwd != nullptr ? cwd : "");
  } else {
    host->first_launch(args);
  }
  return 0;
}

// Runs inside g_application_run before its loop turns, so nothing else is handled before setup.
void GtkHost::first_launch(const std::vector<std::string>& args) {
  current_link_ = launch_link(args, config_.deep_link_schemes);
  if (setup_) {
    Result<void> done = setup_(*this);
    if (!done) {
      logf("Failed to setup app: error encountered during setup hook: {}", done.error());
      std::abort();
    }
  }
  if (run_event_) run_event_(*this, RunEvent::Ready);
}

void GtkHost::second_launch(const std::vector<std::string>& args, const std::string& cwd) {
  if (std::optional<std::string> link = launch_link(args, config_.deep_link_schemes)) {
    current_link_ = link;
    if (open_url_handler_) open_url_handler_(*this, json::array({*link}).dump());
  }
  if (second_instance_) second_instance_(*this, args, cwd);
}

json GtkHost::deep_link_current() {
  if (!current_link_) return nullptr;
  return json::array({*current_link_});
}

Result<void> GtkHost::create_tray_icon(TrayIconSpec spec) {
  if (!on_main_thread()) return fail("the tray icon is built on the main thread");
  if (auto checked = check_tray_icon(spec); !checked) return checked;
  if (!spec.menu_on_left_click) return fail("the tray menu opens on a left click as on a right click");
  if (trays_.find(spec.id) != trays_.end()) return fail(fmt::format("a tray icon `{}` already exists", spec.id));
  std::string id = spec.id;
  fs::path icon_dir = fs::path(g_get_user_cache_dir()) / config_.identifier / "tray";
  auto tray = TrayIcon::create(*this, std::move(spec), icon_dir);
  if (!tray) return tray.take_error();
  trays_.emplace(std::move(id), std::move(*tray));
  return {};
}

TrayHostWatch& GtkHost::tray_host_watch() {
  if (!tray_hosts_) {
    tray_hosts_ = std::make_unique<TrayHostWatch>([this](bool present) {
      if (tray_host_handler_) tray_host_handler_(*this, present);
    });
  }
  return *tray_hosts_;
}

bool GtkHost::has_tray_host() { return tray_host_watch().present(); }

void GtkHost::on_tray_host_change(TrayHostHandler handler) {
  tray_host_watch();
  tray_host_handler_ = std::move(handler);
}

void GtkHost::exit(int code) {
  post_to_main([this, code] { begin_exit(code); });
}

void GtkHost::begin_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (run_event_) run_event_(*this, RunEvent::ExitRequested);
  g_application_quit(G_APPLICATION(application_));
}

Error GtkHost::restart() {
  Result<platform::StartedProgram> program = platform::started_program();
  Result<void> started =
      program ? start_replacement(program->executable, program->args) : Result<void>(program.take_error());
  if (started) platform::end_this_program(0);
  logf("[startup] restart failed: {}", started.error());
  return context("restart failed", started.error());
}

void GtkHost::post_to_main(std::function<void()> fn) { main_queue_.post(std::move(fn)); }

void GtkHost::on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

bool GtkHost::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.find(label) != labels_.end();
}

Result<void> GtkHost::window_action(std::string_view label, WindowAction action) {
  if (!has_window(label)) return fail(fmt::format("window not found: {}", label));
  if (on_main_thread()) {
    apply_action(label, action);
  } else {
    post_to_main([this, label = std::string(label), action] { apply_action(label, action); });
  }
  return {};
}

void GtkHost::apply_action(std::string_view label, WindowAction action) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  GtkWindow* window = it->second->gtk_window();
  switch (action) {
    case WindowAction::Show:
      gtk_widget_show(GTK_WIDGET(window));
      break;
    case WindowAction::Hide:
      gtk_widget_hide(GTK_WIDGET(window));
      break;
    case WindowAction::Unminimize:
      gtk_window_deiconify(window);
      break;
    case WindowAction::Focus:
      gtk_window_present(window);
      break;
  }
}

Result<void> GtkHost::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(labels_mutex_);
    if (!labels_.insert(spec.label).second) {
      return fail(fmt::format("a window with the label `{}` already exists", spec.label));
    }
  }
  if (on_main_thread()) {
    windows_.emplace(spec.label, std::make_unique<WebWindow>(*this, web_context_, spec, config_.scripts));
  } else {
    post_to_main([this, spec] {
      windows_.emplace(spec.label, std::make_unique<WebWindow>(*this, web_context_, spec, config_.scripts));
    });
  }
  return {};
}

Result<void> GtkHost::open_url(std::string_view url) {
  GError* error = nullptr;
  std::string uri(url);
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  Error failure = fail(error->message);
  g_error_free(error);
  return failure;
}

Result<void> GtkHost::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(notify_mutex_);
  std::string title_text(title), body_text(body);
  NotifyNotification* notification = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  Error failure = fail(error->message);
  g_error_free(error);
  return failure;
}

Result<fs::path> GtkHost::app_data_dir() {
  auto base = platform::roaming_data_dir();
  if (!base) return fail("app data dir unresolved");
  return *base / config_.identifier;
}

// The installed share/tulvik folder beside the executable's bin/, or the build tree's resources/ when
// the program runs from its build tree.
Result<fs::path> GtkHost::resource_dir() {
  auto program = platform::started_program();
  if (!program) return fail(program.error());
  fs::path installed = program->executable.parent_path().parent_path() / "share" / "tulvik";
  std::error_code error;
  if (fs::is_directory(installed, error)) return installed;
  return fs::path(TULVIK_BUILD_RESOURCES);
}

Result<void> GtkHost::emit_checked(std::string_view event, const nlohmann::ordered_json& payload) {
  on_main([this, event = std::string(event), payload] { deliver_event(event, payload); });
  return {};
}

void GtkHost::deliver_event(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = fmt::format("window.__TULVIK_INTERNALS__ && window.__TULVIK_INTERNALS__.event({}, {});",
                                   js_literal(json(std::string(event))), js_literal(payload));
  for (auto& [label, window] : windows_) {
    if (window->listens_to(event)) window->evaluate(window->page(), script);
  }
}

Result<void> GtkHost::listen(std::string_view window_label, std::string_view event, int64_t handler) {
  auto window = windows_.find(window_label);
  if (window != windows_.end()) window->second->add_listener(std::string(event), handler);
  return {};
}

Result<void> GtkHost::unlisten(std::string_view window_label, std::string_view event, int64_t handler) {
  auto window = windows_.find(window_label);
  if (window != windows_.end()) window->second->remove_listener(std::string(event), handler);
  return {};
}

void GtkHost::on_close_requested(WebWindow& window, bool* keep_open) {
  WindowEvent event{WindowEventKind::CloseRequested, window.label()};
  if (window_event_) window_event_(*this, event);
  *keep_open = event.prevent_close;
}

void GtkHost::on_destroyed(const std::string& label) {
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  windows_.erase(label);
  WindowEvent event{WindowEventKind::Destroyed, label};
  if (window_event_) window_event_(*this, event);
}

void GtkHost::on_page_call(WebWindow& window, std::string_view message, PageReply page_reply) {
  json call = json::parse(message, nullptr, false);
  if (!call.is_object()) return;
  auto callback = call.find("callback");
  if (callback == call.end() || !callback->is_number_integer()) return;

  auto reply = std::make_shared<Reply>(
      [this, label = window.label(), page_reply, id = *callback](Result<Answer> answer) {
        bool ok = answer.ok();
        Answer value = ok ? std::move(answer).value() : Answer(answer.error());
        std::string text = fmt::format("[{},{},{}]", js_literal(id), ok ? "true" : "false", js_literal(value));
        on_main([this, label, page_reply, text = std::move(text)]() mutable {
          if (windows_.find(label) != windows_.end()) page_reply.send(text);
        });
      });

  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    reply->send(fail("invalid invoke message: `cmd` must be a string"));
    return;
  }
  // Moved out, not copied: the router refuses deep arguments, and a copy would recurse through them first.
  auto given = call.find("args");
  json args = given == call.end() || given->is_null() ? json::object() : std::move(*given);
  if (!args.is_object()) {
    reply->send(fail("invalid invoke message: `args` must be an object"));
    return;
  }
  CallOrigin origin{window.label(), window.label(), is_own_content(window.page_url()), window.page_url()};
  invoke_(*this, *this, origin, Invocation{cmd->get<std::string>(), std::move(args), std::move(reply)});
  watch_main_loop(kNextCallWatch);
}

}  // namespace tulvik::gtk
