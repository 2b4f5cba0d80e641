// A child for the Windows process tests. Prints each of its arguments, as the system's command-line
// rules split them back, in brackets on standard output, and exits with their number; with the one
// argument "--sleep" it prints its process id as a line and waits until it is ended instead; with
// "--handle N" it prints the path of the file that its handle N (a number) names, or "none".
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>

void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string to_utf8(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
  utf8.pop_back();  // the closing NUL
  return utf8;
}

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count == 2 && std::wstring(argv[1]) == L"--sleep") {
    write_out(std::to_string(GetCurrentProcessId()) + "\n");
    Sleep(INFINITE);
  }
  if (count == 3 && std::wstring(argv[1]) == L"--handle") {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(argv[2])));
    wchar_t path[MAX_PATH];
    DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH, FILE_NAME_NORMALIZED);
    write_out(length == 0 || length >= MAX_PATH ? "none" : to_utf8(std::wstring(path, length)));
    return 0;
  }
  std::string out;
  for (int i = 1; i < count; ++i) out += "[" + to_utf8(argv[i]) + "]";
  write_out(out);
  return count - 1;
}
