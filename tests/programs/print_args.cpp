// A child for the Windows process tests. Prints each of its arguments, as the system's command-line
// rules split them back, in brackets on standard output, and exits with their number; with the one
// argument "--sleep" it prints its process id as a line and waits until it is ended instead.
#include <windows.h>

#include <shellapi.h>

#include <string>

void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count == 2 && std::wstring(argv[1]) == L"--sleep") {
    write_out(std::to_string(GetCurrentProcessId()) + "\n");
    Sleep(INFINITE);
  }
  std::string out;
  for (int i = 1; i < count; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
    arg.pop_back();  // the closing NUL
    out += "[" + arg + "]";
  }
  write_out(out);
  return count - 1;
}
