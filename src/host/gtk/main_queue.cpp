#include "host/gtk/main_queue.hpp"

#include <glib.h>

namespace tulvik::gtk {

MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  if (source_ != 0) g_source_remove(source_);
}

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(fn));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, this, nullptr);
}

void MainQueue::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

// What a function posts while these run waits for the next turn of the loop, as it would behind any
// other callback.
int MainQueue::run_posted(void* self) {
  auto* queue = static_cast<MainQueue*>(self);
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(queue->mutex_);
    posted.swap(queue->posted_);
    queue->source_ = 0;
  }
  for (std::function<void()>& fn : posted) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace tulvik::gtk
