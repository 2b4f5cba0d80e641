// Small file helpers for tests: write or read a file whole, set an entry's last-write time.
#pragma once

#include <filesystem>
#include <string>

#include "support/rfc3339.hpp"

namespace tulvik::testing {

// Writes `text` as the whole content of `path`.
void write_text(const std::filesystem::path& path, const std::string& text);

// The whole content of `path` (empty when it cannot be read).
std::string read_text(const std::filesystem::path& path);

// Sets the last-write (and access) time of the entry itself; a link is not followed.
void set_last_write_time(const std::filesystem::path& path, UtcTime time);

}  // namespace tulvik::testing
