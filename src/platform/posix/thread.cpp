/*
 * Names the calling thread, or runs a function to its end on a thread with a chosen stack size.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include "support/text.hpp"

namespace tulvik::platform {
namespace {

void* run_function(void* fn) {
  (*static_cast<const std::function<void()>*>(fn))();
  return nullptr;
}

}  // namespace

// Linux refuses names longer than 15 bytes.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

Result<void> run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, run_function, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(os_error_text(err));
  // The thread uses the caller's fn by address, so this call must outlast it.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tulvik::platform
