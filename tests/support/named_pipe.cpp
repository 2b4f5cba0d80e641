#include "support/named_pipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/wait_until.hpp"

namespace tulvik::testing {

void make_named_pipe(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) std::abort();
}

bool ends_without_a_writer(const std::filesystem::path& pipe, const std::function<void()>& call,
                           std::chrono::seconds deadline) {
  std::atomic<bool> ended{false};
  std::thread caller([&] {
    call();
    ended = true;
  });
  const bool by_itself = wait_until([&] { return ended.load(); }, deadline);
  while (!ended) {
    // A writer that comes and goes: the reader's open returns, and its read sees the end of the pipe.
    int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  caller.join();
  return by_itself;
}

}  // namespace tulvik::testing
