#include "support/ended_process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace tulvik::testing {

#ifdef _WIN32
pid_t ended_process_id() {
  // The system hands an id out again as soon as nothing holds the process: its handle is kept open
  // until this process ends.
  wchar_t command_line[] = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    throw std::runtime_error("starting a process failed");
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  return static_cast<pid_t>(process.dwProcessId);
}
#else
pid_t ended_process_id() {
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) _exit(0);
  int status = 0;
  if (waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  return child;
}
#endif

}  // namespace tulvik::testing
