/*
 * Translates between the program and Windows: text between UTF-8 and UTF-16, error codes into
 * messages, file times into UtcTime, and an open handle into its final path. Error messages arrive
 * as UTF-16 and pass through to_utf8. Nothing is kept between calls, but last_error reads the
 * calling thread's last error code, so it has to run before another system call replaces that
 * code.
 */
#include "system.hpp"

#include <fmt/format.h>

namespace tulvik::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Without an output buffer the call only counts: "é" is two bytes and gives size 1. Since the
  // length is passed explicitly, no closing NUL is counted. Empty text returns earlier because the
  // system refuses a length of 0.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

std::string error_text(DWORD code) {
  wchar_t* message = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  // When the system has no text for the code, message stays null and the view empty, so code 99999
  // ends as "Unknown error 99999 (os error 99999)".
  std::wstring_view text(message, message != nullptr ? length : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  std::string description = text.empty() ? fmt::format("Unknown error {}", code) : to_utf8(text);
  ::LocalFree(message);
  return fmt::format("{} (os error {})", description, code);
}

Error last_error() { return fail(error_text(::GetLastError())); }

Result<std::filesystem::path> final_path(const SystemHandle& file) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetFinalPathNameByHandleW(handle_of(file), name.data(), static_cast<DWORD>(name.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return last_error();
    // On success the length leaves out the NUL, so it is below the buffer's size; otherwise the
    // loop asks again with the larger buffer.
    if (length < name.size()) {
      name.resize(length);
      return std::filesystem::path(name);
    }
    name.resize(length);  // the size needed, with room for the closing NUL
  }
}

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01; this many of them lie before the Unix epoch.
constexpr int64_t kTicksBeforeUnixEpoch = 116'444'736'000'000'000;

}  // namespace

UtcTime time_of(const FILETIME& time) {
  // 116'444'736'010'000'000 ticks are 10'000'000 past the epoch, which times 100 gives
  // 1'000'000'000 ns, one second.
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return UtcTime(UtcNanoseconds((ticks - kTicksBeforeUnixEpoch) * 100));
}

}  // namespace tulvik::platform::win32
