// Work handed to the main thread: functions posted from any thread run there in the order they were
// posted. A burst of posts wakes the event loop once: one idle source runs everything posted until it
// runs.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tulvik::gtk {

class MainQueue {
 public:
  MainQueue() = default;
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. `fn` runs on the main thread after the current callback returns.
  void post(std::function<void()> fn);

 private:
  static int run_posted(void* self);

  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  unsigned source_ = 0;  // the idle source that runs them, while one is scheduled
};

}  // namespace tulvik::gtk
