// Guarded<T>: a value and the mutex that protects it. Users hold the lock only to copy, replace or take
// the value out.
#pragma once

#include <mutex>
#include <utility>

namespace tulvik {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Replaces the value and answers the old one.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  // Runs `fn(value)` under the lock and answers its result.
  template <class Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

  std::mutex& mutex() const { return mutex_; }
  T& unsafe_value() { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tulvik
