/*
 * Writes and reads whole files byte for byte and sets file times. The time setter has a Windows
 * and a POSIX form; both act on a link itself, not its target, and throw on failure.
 */
#include "support/file_helpers.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tulvik::testing {

void write_text(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps Windows from turning `\n` into `\r\n`.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  // A file that cannot be opened reads as an empty string.
  content << in.rdbuf();
  return content.str();
}

#ifdef _WIN32
void set_last_write_time(const std::filesystem::path& path, UtcTime time) {
  // 100 ns ticks since 1601.
  constexpr int64_t kTicksBeforeUnixEpoch = 116'444'736'000'000'000;
  // One second after the Unix epoch adds 10,000,000 ticks to the constant.
  uint64_t ticks = static_cast<uint64_t>(time.time_since_epoch().count() / 100 + kTicksBeforeUnixEpoch);
  FILETIME stamp{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // Backup semantics are what allow a directory to be opened here.
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool set = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, &stamp, &stamp);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!set) throw std::runtime_error("setting the last-write time failed for " + path.string());
}
#else
void set_last_write_time(const std::filesystem::path& path, UtcTime time) {
  auto since_epoch = time.time_since_epoch();
  // Rounding down keeps the nanoseconds from being negative for times before 1970: -0.5 s becomes
  // -1 s and 500,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  timespec stamp{seconds.count(), static_cast<long>((since_epoch - seconds).count())};
  timespec times[2] = {stamp, stamp};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + path.string());
  }
}
#endif

}  // namespace tulvik::testing
