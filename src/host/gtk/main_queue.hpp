// Work handed to the main thread, the thread that makes the queue: functions posted from any thread run
// there in the order they were posted. A burst of posts wakes the event loop once: one idle source runs
// everything posted until it runs.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tulvik::gtk {

class MainQueue {
 public:
  MainQueue() : main_thread_(std::this_thread::get_id()) {}
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. `fn` runs on the main thread after the current callback returns.
  void post(std::function<void()> fn);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `fn` now when called on the main thread, so that an answer or an event made there reaches the
  // page without another turn of the event loop; else posts it. Either way the page gets what one
  // thread hands over in the order it was handed over.
  void run_on_main(std::function<void()> fn);

 private:
  static int run_posted(void* self);

  const std::thread::id main_thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  unsigned source_ = 0;  // the idle source that runs them, while one is scheduled
};

}  // namespace tulvik::gtk
