// What the Windows implementation of the platform layer shares: UTF-8 ⇄ UTF-16 at the system's
// boundary (every path and argument is UTF-8 inside the program, UTF-16 for the system), the system's
// error texts, the handle behind a SystemHandle, and the final path of an open file.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/handle.hpp"
#include "support/result.hpp"
#include "support/rfc3339.hpp"

namespace tulvik::platform::win32 {

// Invalid UTF-8 becomes U+FFFD, as the system's own conversion does it.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// "<the system's message> (os error N)", the message without its closing line break.
std::string error_text(DWORD code);

// The error of the last failed system call, as error_text.
Error last_error();

inline HANDLE handle_of(const SystemHandle& handle) { return reinterpret_cast<HANDLE>(handle.native()); }
inline SystemHandle own(HANDLE handle) { return SystemHandle(reinterpret_cast<SystemHandle::Native>(handle)); }

// Where the open file or folder `file` lies now, links resolved: the extended-length form
// ("\\?\C:\..." or "\\?\UNC\server\share\...") that GetFinalPathNameByHandleW gives. Error: last_error.
Result<std::filesystem::path> final_path(const SystemHandle& file);

// A file time of the system as UTC.
UtcTime time_of(const FILETIME& time);

}  // namespace tulvik::platform::win32
