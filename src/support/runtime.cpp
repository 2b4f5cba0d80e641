#include "support/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tulvik {
namespace {

struct StartedTasks {
  std::mutex mutex;
  std::map<std::string, size_t, std::less<>> counts;
};

// Never destroyed: detached tasks may still start tasks while the process exits.
StartedTasks& started() {
  static StartedTasks* tasks = new StartedTasks;
  return *tasks;
}

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
  {
    StartedTasks& tasks = started();
    std::lock_guard lock(tasks.mutex);
    ++tasks.counts[name];
  }
  std::thread([name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  }).detach();
}

std::map<std::string, size_t, std::less<>> started_tasks() {
  StartedTasks& tasks = started();
  std::lock_guard lock(tasks.mutex);
  return tasks.counts;
}

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace tulvik
