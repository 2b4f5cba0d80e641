#include "support/file_size_limit.hpp"

#include <stdexcept>

namespace tulvik::testing {

FileSizeLimit::FileSizeLimit(size_t bytes) {
  // Without this the kernel would end the process with SIGXFSZ instead of failing the write.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) throw std::runtime_error("sigaction failed");
  if (getrlimit(RLIMIT_FSIZE, &saved_limit_) != 0) throw std::runtime_error("getrlimit failed");
  rlimit limit = saved_limit_;
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_limit_);
  sigaction(SIGXFSZ, &saved_action_, nullptr);
}

}  // namespace tulvik::testing
