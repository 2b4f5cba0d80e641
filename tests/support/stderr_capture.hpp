// Captures what the process writes to standard error (the log lines) while the object lives.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tulvik::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // The whole lines written so far, without their "\n".
  std::vector<std::string> lines() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace tulvik::testing
