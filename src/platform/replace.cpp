// The parts of replace.hpp that are the same on every system.
#include "platform/replace.hpp"

#include <utility>

#include "platform/beneath.hpp"
#include "platform/temporary_files.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

SeenFile see_file_beneath(const fs::path& root, const fs::path& path) {
  auto folder = find_folder_beneath(root, path.parent_path());
  if (!folder || !*folder) return {};
  auto seen = see_in(**folder, path.filename());
  return seen ? *seen : SeenFile{};
}

std::vector<Result<Replacement>> replace_staged_files(std::vector<StagedReplacement>& files,
                                                      const std::function<fs::path(const fs::path&)>& displaced,
                                                      const std::function<void(const fs::path&)>& checked) {
  // Taken over first, so that the caller's list is empty however this ends; the staged files live
  // here until the return.
  std::vector<StagedReplacement> replacements = std::exchange(files, {});
  std::vector<const StagedFile*> staged;
  staged.reserve(replacements.size());
  // These pointers lead into replacements, which must not grow or shrink while they are in use.
  for (const StagedReplacement& r : replacements) staged.push_back(&r.staged);
  const Result<void> flushed = flush_staged(staged);
  staged = {};
  std::vector<Result<Replacement>> outcomes;
  outcomes.reserve(replacements.size());
  for (StagedReplacement& r : replacements) {
    // The one flush stands for all: with three files, its failure gives three errors and no step
    // is tried, so outcome k still belongs to file k.
    if (!flushed) {
      outcomes.push_back(fail(flushed.error()));
      continue;
    }
    outcomes.push_back(replace_one(r, displaced, checked));
  }
  return outcomes;
}

}  // namespace tulvik::platform
