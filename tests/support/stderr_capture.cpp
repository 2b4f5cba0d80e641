#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "support/file_helpers.hpp"

namespace tulvik::testing {

StderrCapture::StderrCapture() : saved_(::dup(STDERR_FILENO)) {
  int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string StderrCapture::text() const { return read_text(dir_ / "stderr"); }

}  // namespace tulvik::testing
