#include "logging/file_log.hpp"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/local_time.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace tulvik {
namespace fs = std::filesystem;

namespace {

constexpr auto kRetention = std::chrono::seconds(2'592'000);
// The log holds launch arguments, deep links, user ids and all child output: for the user alone.
constexpr fs::perms kPrivateFolder = fs::perms::owner_all;
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// The local calendar time of the whole second in which `t` lies.
std::tm local_tm(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return platform::local_calendar_time(seconds);
}

bool file_logging_disabled() {
  const char* value = std::getenv("TULVIK_DISABLE_FILE_LOG");
  return value != nullptr && is_valid_utf8(value);
}

}  // namespace

std::optional<fs::path> file_log_dir() {
  auto base = platform::local_data_dir();
  if (!base) return std::nullopt;
  return *base / "Tulvik" / "logs";
}

std::string start_banner(std::chrono::system_clock::time_point now, const fs::path& file) {
  // The fraction of the second, truncated to milliseconds.
  auto fraction = now - std::chrono::floor<std::chrono::seconds>(now);
  auto millis = std::chrono::floor<std::chrono::milliseconds>(fraction).count();
  std::tm tm = local_tm(now);
  std::string rule(60, '=');
  return fmt::format("\n{}\n[startup] Tulvik Desktop v{} logging started at {:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}\n"
                     "[startup] log file: {}\n{}\n",
                     rule, config::kVersion, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, millis, file.string(), rule);
}

void init_file_logging() {
  if (file_logging_disabled()) return;
  auto dir = file_log_dir();
  if (!dir) return;
  if (!platform::create_folders(*dir, kPrivateFolder)) return;
  dir = file_log_dir();
  if (!dir) return;
  std::tm today = local_tm(std::chrono::system_clock::now());
  fs::path file = *dir / fmt::format("tulvik-{:04}{:02}{:02}.log", today.tm_year + 1900, today.tm_mon + 1,
                                     today.tm_mday);
  auto opened = platform::open_append_only(file, kPrivateFile);
  if (!opened) return;
  if (!platform::redirect_standard_streams(std::move(*opened))) return;
  write_standard_error(start_banner(std::chrono::system_clock::now(), file));
  prune_old_logs();
}

void prune_old_logs() {
  auto dir = file_log_dir();
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;
  const UtcTime cutoff = utc_now() - kRetention;
  // Increments without exceptions: a listing that fails midway ends the pass.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto written = platform::last_write_time(it->path());
    // Files and links go whatever their permissions; folders stay.
    if (written && *written < cutoff) (void)platform::remove_file(it->path());
  }
}

}  // namespace tulvik
