// One running instance of the program per user, and the hand-over of a later launch's command line to
// it, without a session bus.
//
// The instance that runs holds a lock named after the program and serves later launches: a launch that
// finds the lock held hands its argument list and working folder over with `hand_over`, and the running
// instance answers with an exit status once it has handled them. Launches that start at the same moment
// take turns at the lock, so exactly one of them becomes the instance and the others find it ready to
// serve them.
//
// On POSIX the lock is on the file "<name>.lock" and the instance listens on the Unix-domain socket
// "<name>.sock" beside it (readable and writable by the user only), both in $XDG_RUNTIME_DIR when that
// is an absolute path, else in the data folder given (created when missing). A socket file left behind
// by an instance that crashed is replaced by the next one. The lock belongs to the open lock file: it
// ends when the InstanceLock is dropped or the process ends or replaces itself with exec.
//
// Error texts: "<path>: <system text>" (see support/text.hpp) for a folder, file or socket that cannot
// be made or reached.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tulvik::platform {

// A later launch's command line: its arguments, the program path first, and its working folder.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const LaunchRequest&) const = default;
};

// The largest hand-over, in bytes of the arguments and the working folder with one separator each.
inline constexpr size_t kMaxLaunchRequest = 8 * 1024 * 1024;

// Handles one launch handed over; answers its exit status (0 to 255). Called on a thread of the lock's
// own, one launch at a time; the launch waits for the answer.
using LaunchHandler = std::function<int(LaunchRequest request)>;

class InstanceLock {
 public:
  // Takes the lock named `name` and serves later launches through `on_launch` from then on; answers
  // none when another process holds the lock.
  static Result<std::unique_ptr<InstanceLock>> claim(std::string_view name,
                                                     const std::filesystem::path& data_dir,
                                                     LaunchHandler on_launch);

  // Stops serving (after the launch being handled, if any), removes the socket and releases the lock.
  virtual ~InstanceLock() = default;
};

// Hands `request` to the process holding the lock named `name` and answers the status it returned.
// Fails when no process serves the lock, when the request is larger than kMaxLaunchRequest or holds a
// NUL byte, and with "the running instance ended without answering" when it went away meanwhile.
Result<int> hand_over(std::string_view name, const std::filesystem::path& data_dir, const LaunchRequest& request);

}  // namespace tulvik::platform
