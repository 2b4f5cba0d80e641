#include "support/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tulvik {

void spawn(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  }).detach();
}

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace tulvik
