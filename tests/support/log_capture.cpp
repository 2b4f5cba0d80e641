/*
 * Points descriptor 2 at an unlinked temporary file, so that what the process writes to standard
 * error gathers there until the destructor puts the saved descriptor back.
 */
#include "support/log_capture.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace tulvik::testing {

LogCapture::LogCapture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tulvik-log-XXXXXX").string();
  file_ = ::mkstemp(pattern.data());
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(pattern.c_str());
  saved_stderr_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
  ::dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
  ::close(file_);
}

std::vector<std::string> LogCapture::lines() const {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  // The descriptor shares its file position with standard error, so pread with an offset of its
  // own reads from the start without moving where the next log line lands.
  for (ssize_t n; (n = ::pread(file_, buffer, sizeof buffer, offset)) > 0; offset += n) text.append(buffer, n);
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline is left out: "a\nb" gives only "a".
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace tulvik::testing
