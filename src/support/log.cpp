#include "support/log.hpp"

#include <cstdio>
#include <string>

namespace tulvik {

void log_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  write_standard_error(buffer);
}

void write_standard_error(std::string_view bytes) {
  // Standard error is unbuffered: the stream hands the whole text to the system in one write, and
  // O_APPEND writes of a regular file are atomic. The stream's own lock keeps threads apart.
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tulvik
