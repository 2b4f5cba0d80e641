// The line splitting of PipeReader, the same on every system; each system's implementation supplies
// `fill`, one read of the pipe.
#include "platform/process.hpp"
#include "support/text.hpp"

namespace tulvik::platform {

Result<std::optional<std::string>> PipeReader::read_line() {
  for (;;) {
    // `scanned_` marks the front part already known to hold no newline, so a long line arriving in
    // pieces is not searched from its start again.
    size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos || eof_) {
      // At the end of the stream an unterminated last line is still answered; none comes only once
      // the buffer is empty.
      if (newline == std::string::npos && buffer_.empty()) return std::optional<std::string>();
      size_t taken = newline == std::string::npos ? buffer_.size() : newline + 1;
      std::string line = buffer_.substr(0, newline == std::string::npos ? taken : newline);
      buffer_.erase(0, taken);
      scanned_ = 0;
      if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      // The line has already left the buffer, so a call after this failure goes on with the next
      // line.
      if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    auto more = fill();
    if (!more) return more.take_error();
  }
}

Result<std::string> PipeReader::read_to_end() {
  while (!eof_) {
    auto more = fill();
    if (!more) return more.take_error();
  }
  // Bytes that read_line left buffered are part of the answer, unchecked for UTF-8.
  scanned_ = 0;
  return std::exchange(buffer_, std::string());
}

}  // namespace tulvik::platform
