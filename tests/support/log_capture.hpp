// LogCapture: collects the program's log lines. While it lives, standard error (where every log line
// goes) points at a temporary file; the destructor points it back.
#pragma once

#include <string>
#include <vector>

namespace tulvik::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, without their "\n".
  std::vector<std::string> lines() const;

 private:
  int saved_stderr_;
  int file_;
};

}  // namespace tulvik::testing
