/*
 * Drives one update check from the settings to the install and turns each outcome into a status,
 * with log lines along the way. run_update_check builds a fresh Updater, asks it for a release and
 * hands a DownloadProgress to the download as its chunk callback. Each early return first writes
 * an end status, so the page is not left at Checking.
 */
#include "features/updater/update_check.hpp"

#include <algorithm>
#include <cstdint>

#include "host/host.hpp"
#include "features/updater/updater.hpp"
#include "support/log.hpp"
#include "platform/runtime.hpp"
#include "features/updater/update_status.hpp"

namespace tulvik {

namespace {

// Turns received chunks into the download's percent, logging each quarter once.
class DownloadProgress {
 public:
  DownloadProgress(Host& host, AppState& state, std::string version)
      : host_(host), state_(state), version_(std::move(version)) {}

  // Integer division rounds down: 1,500 of 6,000 bytes give 25, which enters quarter 1 and is
  // logged, while 26 to 49 add no line. A jump from 20 to 80 logs only the 80.
  void on_chunk(size_t size, std::optional<uint64_t> total) {
    received_ += size;
    // Avoids a division by zero; without a usable total the status keeps the 0 percent set before
    // the download.
    if (!total || *total == 0) return;
    // The cap comes before the narrowing, since 300 would wrap to 44 in an unsigned char.
    auto percent = static_cast<unsigned char>(std::min<uint64_t>(received_ * 100 / *total, 100));
    if (percent / 25 > logged_quarter_) {
      logf("[updater] download {}%", percent);
      logged_quarter_ = percent / 25;
    }
    set_update_status(host_, state_, update_status_downloading(version_, percent));
  }

 private:
  Host& host_;
  AppState& state_;
  std::string version_;
  uint64_t received_ = 0;
  int logged_quarter_ = 0;
};

}  // namespace

void run_update_check(Host& host, AppState& state, bool notify_up_to_date) {
  set_update_status(host, state, UpdateStatus{UpdateStatus::Kind::Checking});

  const Settings& settings = host.settings();
  Result<Updater> updater = Updater::build(settings.updater);
  if (!updater) {
    logf("[updater] failed to build updater: {}", updater.error());
    set_update_status(host, state, update_status_error(context("updater init", updater.error()).text));
    return;
  }

  Result<std::optional<Release>> release = updater->check();
  if (!release) {
    logf("[updater] check failed: {}", release.error());
    set_update_status(host, state, update_status_error(context("check", release.error()).text));
    return;
  }
  if (!*release) {
    log_line("[updater] already on latest version");
    set_update_status(host, state, UpdateStatus{UpdateStatus::Kind::UpToDate});
    if (notify_up_to_date) (void)host.emit("tulvik:update-none", nullptr);
    return;
  }

  const std::string& version = (*release)->version;
  logf("[updater] new version available: {}", version);
  set_update_status(host, state, update_status_downloading(version, 0));
  (void)host.emit("tulvik:update-downloading", version);

  DownloadProgress progress(host, state, version);
  // A successful install does not return, so the lines after this call handle the failure without
  // testing for one.
  Error failure = updater->download_and_install(
      **release, [&](size_t size, std::optional<uint64_t> total) { progress.on_chunk(size, total); },
      [] { log_line("[updater] download complete, installing"); }, settings.timing.child_stop_grace);
  logf("[updater] install failed: {}", failure.text);
  set_update_status(host, state, update_status_error(context("install", failure.text).text));
}

void check_update_later(Host& host, AppState& state) {
  // The delay is copied when the task is created, but host and state are held by reference and
  // must outlive the task.
  run_task("update-check", [&host, &state, delay = host.settings().timing.update_check_delay] {
    sleep_for(delay);
    run_update_check(host, state, false);
  });
}

}  // namespace tulvik
