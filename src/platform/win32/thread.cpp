/*
 * Gives the calling thread a name where the system supports it, and runs a function on a new
 * thread with a chosen stack size, returning once that thread has ended.
 */
#include "platform/thread.hpp"

#include "system.hpp"

namespace tulvik::platform {
namespace {

DWORD WINAPI run_function(void* fn) {
  (*static_cast<const std::function<void()>*>(fn))();
  return 0;
}

// SetThreadDescription exists from Windows 10 1607 on; older systems leave threads unnamed.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFn set_thread_description() {
  // Looked up at run time, once, so that the program still loads where kernel32 lacks the
  // function; the result is then null.
  static const auto fn = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  return fn;
}

}  // namespace

void name_this_thread(const std::string& name) {
  if (SetThreadDescriptionFn describe = set_thread_description()) {
    // The cut counts UTF-8 bytes: "background-indexing" becomes "background-inde".
    describe(GetCurrentThread(), win32::to_wide(name.substr(0, 15)).c_str());
  }
}

Result<void> run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  // The thread gets the address of fn, not a copy, which holds because the caller waits below
  // until the thread ends. The flag makes stack_bytes the reserved size instead of the size
  // committed at the start.
  HANDLE thread = CreateThread(nullptr, stack_bytes, run_function, const_cast<std::function<void()>*>(&fn),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return win32::last_error();
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace tulvik::platform
