// The temporary files of write_file_atomic, for the systems' implementations of files.hpp: their names,
// "<name of path>.tmp-<pid>-<n>", and how many fresh names a write tries.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/process.hpp"

namespace tulvik::platform {

// Fresh temporary names tried before a write gives up. A name is taken only by a leftover of an earlier
// process that had the same id, or when `path` cannot name a file of its own (a NUL byte cuts every
// name short at the same place).
inline constexpr int kTemporaryAttempts = 100;

// The folder that holds `path`: "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// A fresh temporary name beside `path` for this process: each call answers another one.
std::filesystem::path next_temporary_name(const std::filesystem::path& path);

// The parts of a temporary file name "<target>.tmp-<pid>-<n>".
struct TemporaryName {
  std::filesystem::path::string_type target;
  ProcessId pid;
};

// None when `file_name` does not have exactly that shape, with a name before ".tmp-".
std::optional<TemporaryName> parse_temporary_name(const std::filesystem::path& file_name);

}  // namespace tulvik::platform
