// An open file, pipe or process of the system, owned: a file descriptor on POSIX, a HANDLE on Windows,
// held as a number so that the portable headers need no system header. Move-only; the handle is closed
// when its owner is dropped. Made by the platform layer; `native()` is for code that talks to the
// system itself (the platform's own implementation, and tests).
#pragma once

#include <cstdint>
#include <utility>

namespace tulvik::platform {

class SystemHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  SystemHandle() = default;
  explicit SystemHandle(Native native) : native_(native) {}
  SystemHandle(SystemHandle&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  SystemHandle& operator=(SystemHandle&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  SystemHandle(const SystemHandle&) = delete;
  SystemHandle& operator=(const SystemHandle&) = delete;
  ~SystemHandle() { close(); }

  Native native() const { return native_; }
  explicit operator bool() const { return native_ != kNone; }

  // Gives the handle up without closing it.
  Native release() { return std::exchange(native_, kNone); }

 private:
  void close();  // closes the handle, if any; defined by each system's implementation

  Native native_ = kNone;
};

}  // namespace tulvik::platform
