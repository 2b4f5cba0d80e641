#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"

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

std::atomic<size_t> g_started_threads{0};

void count_task(const std::string& name) {
  StartedTasks& tasks = started();
  std::lock_guard lock(tasks.mutex);
  ++tasks.counts[name];
}


void start_thread(std::function<void()> fn) {
  g_started_threads.fetch_add(1, std::memory_order_relaxed);
  std::thread(std::move(fn)).detach();
}

struct Job {
  std::string name;
  std::function<void()> fn;
};

// Workers take jobs in arrival order. A worker that finishes a job watches for the next one for
// kWatch before it sleeps, so that short jobs that come in a burst or soon one after another (a page's
// task commands) pass from the submitter to a watching worker without waking a thread: a wake-up costs
// the submitter, often the main thread, a system call, and the worker a trip through the scheduler.
// A job that no watching worker will take wakes a sleeping worker, or starts a new one while there are
// fewer than kMaxWorkers.
class WorkerPool {
 public:
  // Never destroyed, like the task counts.
  static WorkerPool& instance() {
    static WorkerPool* pool = new WorkerPool;
    return *pool;
  }

  void submit(Job job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    if (jobs_.size() <= watching_) return;  // each watcher takes one when it stops watching
    if (jobs_.size() <= watching_ + waiting_ || workers_ == kMaxWorkers) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    ++workers_;
    lock.unlock();
    start_thread([this] { work(); });
  }

  size_t idle() {
    std::lock_guard lock(mutex_);
    return waiting_ + watching_;
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{60};
  static constexpr std::chrono::microseconds kWatch{1000};

  void work() {
    std::string named;  // the thread's name now, so that it is set only when a task has another
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++waiting_;
        bool has_job = ready_.wait_for(lock, kIdleEnd, [this] { return !jobs_.empty(); });
        --waiting_;
        if (!has_job) {
          --workers_;
          return;
        }
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      if (job.name != named) {
        platform::name_this_thread(job.name);
        named = job.name;
      }
      job.fn();
      job = {};  // what the task captured goes before the worker waits
      lock.lock();
      if (jobs_.empty()) watch(lock);
    }
  }

  // Watches, without the lock, until a job is queued or kWatch has passed. Stopping happens under the
  // lock, and the caller then looks at the queue, so a job submitted to a watcher is never missed.
  void watch(std::unique_lock<std::mutex>& lock) {
    ++watching_;
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + kWatch;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();  // a busy machine's other threads run first
    }
    lock.lock();
    --watching_;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::atomic<size_t> queued_{0};  // jobs_.size(), for watchers to read without the lock
  size_t workers_ = 0;
  size_t waiting_ = 0;   // workers inside the wait, whether woken yet or not
  size_t watching_ = 0;  // workers that watch for a job without waiting
};

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
  count_task(name);
  start_thread([name = std::move(name), fn = std::move(fn)] {
    platform::name_this_thread(name);
    fn();
  });
}

void run_task(std::string name, std::function<void()> fn) {
  count_task(name);
  WorkerPool::instance().submit(Job{std::move(name), std::move(fn)});
}

std::map<std::string, size_t, std::less<>> started_tasks() {
  StartedTasks& tasks = started();
  std::lock_guard lock(tasks.mutex);
  return tasks.counts;
}

size_t idle_workers() { return WorkerPool::instance().idle(); }

size_t started_threads() { return g_started_threads.load(std::memory_order_relaxed); }

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace tulvik
