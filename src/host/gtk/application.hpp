// The host's application on the session bus and the single-instance claim in front of it (see host/app_builder.hpp).
// This process's own command line and every second launch's reach the handlers on the main thread,
// whether a second launch came through the instance lock or over the session bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/gtk/main_queue.hpp"
#include "platform/instance_lock.hpp"
#include "support/result.hpp"

namespace tulvik::gtk {

class Application {
 public:
  // This process's own arguments, inside `run` before the event loop turns.
  using FirstLaunch = std::function<void(const std::vector<std::string>& args)>;
  // A second launch's arguments and working folder.
  using SecondLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // Where it ends the process, the children get `child_stop_grace` (platform::end_this_program).
  Application(std::vector<std::string> args, std::string identifier,
              std::chrono::milliseconds child_stop_grace, MainQueue& main, FirstLaunch first,
              SecondLaunch second);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Claims the single instance through the instance lock in `data_dir`, initialises the toolkit and
  // registers the identifier on the session bus. Ends the process when this launch goes to a running
  // instance (with the status that instance answers) or no display opens (1); fails when the
  // registration does ("single instance: …").
  Result<void> start(const std::filesystem::path& data_dir);

  // Runs this process's command line, then the event loop until `quit`.
  void run();
  void quit();

 private:
  // Takes the instance lock, or hands this launch to the instance that holds it and ends the process
  // with the status that instance answers. When the lock cannot be made, logs why and goes on without.
  void claim_single_instance(const std::filesystem::path& data_dir);
  // A launch handed over through the instance lock, called on the lock's thread: handled on the main
  // thread like one that comes over the session bus, and answered once it has been.
  int take_handed_over_launch(platform::LaunchRequest request);
  // g_application_run over the process's arguments.
  int run_application();
  // The "command-line" signal: this process's own arguments, or a second launch's.
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);

  std::vector<std::string> args_;
  const std::string identifier_;
  const std::chrono::milliseconds child_stop_grace_;
  MainQueue& main_;
  FirstLaunch first_;
  SecondLaunch second_;
  std::unique_ptr<platform::InstanceLock> instance_lock_;
  GApplication* application_ = nullptr;
};

}  // namespace tulvik::gtk
