/*
 * Redirects standard error to a file in a temporary folder and reads it back by path, so reading
 * does not disturb the position of the writing descriptor.
 */
#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "support/file_helpers.hpp"

namespace tulvik::testing {

StderrCapture::StderrCapture() : saved_(::dup(STDERR_FILENO)) {
  // With O_APPEND each write lands at the file's current end.
  int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string StderrCapture::text() const { return read_text(dir_ / "stderr"); }

std::vector<std::string> StderrCapture::lines() const {
  std::string all = text();
  std::vector<std::string> lines;
  size_t start = 0;
  // A line still without its newline is skipped here, though text() includes it.
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(all.substr(start, end - start));
  }
  return lines;
}

}  // namespace tulvik::testing
