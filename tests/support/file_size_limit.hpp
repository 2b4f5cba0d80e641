// Makes file writes fail while the object lives: the process may not grow any file beyond `bytes`
// (RLIMIT_FSIZE), so a longer write fails with "File too large (os error 27)" as a full disk would
// fail it. Works for every user, root included. Not for tests that run threads writing files meanwhile.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace tulvik::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_limit_{};
  struct sigaction saved_action_ {};
};

}  // namespace tulvik::testing
