/*
 * Builds the expected text of a system error as "<message> (os error N)", from FormatMessageW on
 * Windows and from the generic error category elsewhere.
 */
#include "support/system_text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <system_error>

namespace tulvik::testing {

#ifdef _WIN32
std::string system_error_text(unsigned long code) {
  wchar_t message[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), message, 512, nullptr);
  // System messages usually end in a line break, which would split the text before the number.
  while (length > 0 && (message[length - 1] == L'\n' || message[length - 1] == L'\r' || message[length - 1] == L' ')) {
    --length;
  }
  // The first call only measures the UTF-8 size. As the length is passed explicitly, no
  // terminating NUL is counted or written.
  int size = WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), size, nullptr, nullptr);
  return text + " (os error " + std::to_string(code) + ")";
}

// Wine's ntdll exports this function; the one in Windows does not.
bool running_under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#else
// On Linux, 2 gives "No such file or directory (os error 2)".
std::string system_error_text(unsigned long code) {
  return std::generic_category().message(static_cast<int>(code)) + " (os error " + std::to_string(code) + ")";
}

bool running_under_wine() { return false; }
#endif

}  // namespace tulvik::testing
