// A child for the Windows process tests. Prints each of its arguments, as the system's command-line
// rules split them back, in brackets on standard output, and exits with their number; with the one
// argument "--sleep" it waits until it is ended instead.
#include <windows.h>

#include <shellapi.h>

#include <string>

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count == 2 && std::wstring(argv[1]) == L"--sleep") Sleep(INFINITE);
  std::string out;
  for (int i = 1; i < count; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
    arg.pop_back();  // the closing NUL
    out += "[" + arg + "]";
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  return count - 1;
}
