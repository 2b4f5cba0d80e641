// The daily log file. At start-up standard output and standard error are pointed at
// "<local data>/Tulvik/logs/tulvik-YYYYMMDD.log" (the local day of the start), opened for appending,
// a start banner is written and entries of the folder older than the retention period are deleted.
// Folders made for the log get mode 0700 and the day's file 0600, also when it existed with a wider
// mode. Every failure leaves file logging off without a message. TULVIK_DISABLE_FILE_LOG (any valid
// UTF-8 value, the empty one too) turns all of it off.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tulvik {

void init_file_logging();

// The log folder, or none when the local application-data folder cannot be resolved. Creates nothing.
std::optional<std::filesystem::path> file_log_dir();

// Deletes every file entry of the log folder last written strictly more than the retention period
// before now.
// Folders stay; failures are ignored.
void prune_old_logs();

// The banner written at each start, for the given local time and log file path.
std::string start_banner(std::chrono::system_clock::time_point now, const std::filesystem::path& file);

}  // namespace tulvik
