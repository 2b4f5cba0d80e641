// The temporary files of write_file_atomic, for the systems' implementations of files.hpp: their names,
// "<name of path>.tmp-<pid>-<n>", and how many fresh names a write tries.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"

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

// The steps of replace_staged_files and write_file_atomic that each system takes its own way.
// Flushes the temporary files of `files` to disk (where stage_file has not already done so).
Result<void> flush_staged(const std::vector<const StagedFile*>& files);
// Renames the temporary file of `file` over its file in one step of the file system.
Result<void> put_in_place(const StagedFile& file);
// Removes the temporary file of `file`; a failure is not reported.
void discard_temporary(const StagedFile& file);
// Flushes `folder`, so that a rename there is on disk; a failure is not reported.
void flush_folder(const Folder& folder);

// The steps of replace_staged_files (replace.hpp) that each system takes its own way.
// How the entry `name` of `folder` stands now (a link not followed); nothing there is no failure.
Result<SeenFile> see_in(const Folder& folder, const std::filesystem::path& name);
// Looks at the file that `file` is to replace, calls `checked` (when given) with its name, and takes
// the step, keeping what is not to be removed under the name `displaced` gives (replace.hpp). The
// staged file is not flushed here.
Result<Replacement> replace_one(StagedReplacement& file,
                                const std::function<std::filesystem::path(const std::filesystem::path&)>& displaced,
                                const std::function<void(const std::filesystem::path&)>& checked);

}  // namespace tulvik::platform
