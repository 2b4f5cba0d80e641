/*
 * Runs named functions on detached threads: `spawn` starts a fresh thread for each call, while
 * `run_task` hands the job to a shared pool whose workers wait a while for more work before they
 * end. Both raise the count of the name first and then pass the function on. `run_at_once` builds
 * on `run_task` and waits until the jobs it queued are done. The counts and the pool each have a
 * mutex of their own; the thread total is an atomic.
 */
#include "support/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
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

std::atomic<size_t> g_started_threads{0};

void count_task(const std::string& name) {
  StartedTasks& tasks = started();
  std::lock_guard lock(tasks.mutex);
  ++tasks.counts[name];
}

// Linux allows 16 bytes with the closing NUL and refuses a longer name, hence the cut at 15.
void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

void start_thread(std::function<void()> fn) {
  g_started_threads.fetch_add(1, std::memory_order_relaxed);
  std::thread(std::move(fn)).detach();
}

struct Job {
  std::string name;
  std::function<void()> fn;
};

// Workers take jobs in arrival order. A job finds a waiting worker, or a new worker is started for it
// while there are fewer than kMaxWorkers.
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
    // `waiting_` still counts a worker that was notified but has not run yet, so the whole queue
    // is compared with it: with one waiting worker, a second queued job gives 2 <= 1, false, and a
    // new worker is started.
    if (jobs_.size() <= waiting_ || workers_ == kMaxWorkers) {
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
    return waiting_;
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{60};

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      // The queue is tested under the lock before the wait and again at the time-out, so a job
      // queued at either moment is not missed.
      bool has_job = ready_.wait_for(lock, kIdleEnd, [this] { return !jobs_.empty(); });
      --waiting_;
      if (!has_job) {
        --workers_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      set_thread_name(job.name);
      job.fn();
      job = {};  // what the task captured goes before the worker waits
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  size_t workers_ = 0;
  size_t waiting_ = 0;  // workers inside the wait, whether woken yet or not
};

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
  count_task(name);
  start_thread([name = std::move(name), fn = std::move(fn)] {
    set_thread_name(name);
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

void run_at_once(const std::string& name, size_t count, size_t width, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto take_turns = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  // The caller takes turns itself: width 4 and count 10 give 3 helpers, and width 0 or 1 leaves
  // all the work to the caller.
  size_t helpers = std::min(width, count);
  helpers = helpers == 0 ? 0 : helpers - 1;
  std::latch helped(static_cast<std::ptrdiff_t>(helpers));
  for (size_t h = 0; h < helpers; ++h) {
    run_task(name, [&] {
      take_turns();
      helped.count_down();
    });
  }
  take_turns();
  // Helpers use this frame by reference, so it has to stay until each has counted down, even one
  // that found no index left.
  helped.wait();
}

size_t idle_workers() { return WorkerPool::instance().idle(); }

size_t started_threads() { return g_started_threads.load(std::memory_order_relaxed); }

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only the time-out or a stop request ends the wait.
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace tulvik
