#include "features/updater/update_install.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>

#include "host/install_layout.hpp"
#include "host/restart.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;

namespace {

// Checks may overlap; their installs must not share the staging folder at the same time.
std::mutex g_install_mutex;

Error file_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return fail(fmt::format("{} {} failed: {}", what, path.string(), os_error_text(ec.value())));
}

Result<void> unpack(const fs::path& archive, const fs::path& tree) {
  platform::Command tar;
  tar.program = "tar";
  tar.args = {"-x", "-z", "-f", archive.string(), "-C", tree.string()};
  tar.stdout_mode = platform::OutputMode::Null;
  tar.stderr_mode = platform::OutputMode::Pipe;
  auto child = platform::Child::start(tar);
  if (!child) return context("unpacking the package failed", child.error());
  auto output = (*child)->wait_with_output();
  if (!output) return context("unpacking the package failed", output.error());
  if (output->code != 0) {
    std::string message = utf8_lossy(output->stderr_bytes);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return context("unpacking the package failed", message);
  }
  return {};
}

// The new tree must hold the program and everything that the old tree holds at its top.
Result<void> check_tree(const InstallTarget& target, const fs::path& tree) {
  std::error_code ec;
  fs::file_status program = fs::status(tree / target.program, ec);
  if (!fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return fail(fmt::format("the package holds no program {}", target.program.string()));
  }
  for (fs::directory_iterator it(target.install_dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path name = it->path().filename();
    if (!fs::exists(fs::symlink_status(tree / name))) {
      return fail(fmt::format("{} holds {}, which the package does not; it is not replaced",
                              target.install_dir.string(), name.string()));
    }
  }
  if (ec) return file_error("reading", target.install_dir, ec);
  return {};
}

Result<void> stage(const InstallTarget& target, const ReceivePackage& receive, const fs::path& staging,
                   const fs::path& tree) {
  std::error_code ec;
  fs::remove_all(staging, ec);  // left by an install that failed half-way
  if (ec) return file_error("removing", staging, ec);
  fs::create_directories(tree, ec);
  if (ec) return file_error("creating", tree, ec);
  fs::path archive = staging / "package.tar.gz";
  if (auto received = receive(archive); !received) return received;
  if (auto unpacked = unpack(archive, tree); !unpacked) return unpacked;
  return check_tree(target, tree);
}

// Puts the new tree `tree` in place of the install tree, whose old tree is left in the staging folder
// (at `tree` or at `old_tree`), and calls `after_step` after each step. One exchange of the two where
// the file system can, so that the install tree is at every moment the old one or the new one;
// elsewhere two renames, between which there is none.
Result<void> swap_trees(const fs::path& install_dir, const fs::path& tree, const fs::path& old_tree,
                        const std::function<void()>& after_step) {
  Result<void> exchanged = platform::exchange_entries(tree, install_dir);
  if (exchanged) {
    if (after_step) after_step();
    return {};
  }
  if (exchanged.error_kind() != ErrorKind::Unsupported) {
    return fail(
        fmt::format("swapping {} and {} failed: {}", tree.string(), install_dir.string(), exchanged.error()));
  }
  std::error_code ec;
  fs::rename(install_dir, old_tree, ec);
  if (ec) return file_error("moving aside", install_dir, ec);
  if (after_step) after_step();
  fs::rename(tree, install_dir, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(old_tree, install_dir, ignored);
    return file_error("moving into place", tree, ec);
  }
  if (after_step) after_step();
  return {};
}

}  // namespace

Result<InstallTarget> this_process_install_target() {
  const InstallLayout& layout = install_layout();
  if (!layout.tree) return fail(layout.tree.error());
  return InstallTarget{*layout.tree, layout.program, layout.args};
}

Error install_package(const InstallTarget& target, const ReceivePackage& receive,
                      std::chrono::milliseconds child_stop_grace,
                      const std::function<void()>& after_swap_step) {
  std::lock_guard lock(g_install_mutex);
  const fs::path& install_dir = target.install_dir;
  fs::path staging = install_dir.parent_path() / ("." + install_dir.filename().string() + ".update");
  fs::path tree = staging / "tree";
  std::error_code ignored;
  Result<void> swapped = stage(target, receive, staging, tree);
  if (swapped) swapped = swap_trees(install_dir, tree, staging / "old", after_swap_step);
  // Should the old tree not have gone back into place, it stays in the staging folder, not lost.
  if (fs::exists(install_dir)) fs::remove_all(staging, ignored);
  if (!swapped) return swapped.take_error();

  Result<void> started = start_replacement(install_dir / target.program, target.args);
  if (!started) return context("the new version is installed but could not be started", started.error());
  platform::end_this_program(0, child_stop_grace);
}

}  // namespace tulvik
