// The pieces of an update test: a release feed, the real minisign with a fresh key, an installed tree of
// the running version (0.1.19) and the package of a new one.
//
// The installed tree and the package hold bin/tulvik-desktop, a shell script that, when started, writes
// its version to started-version.txt and the arguments it got, one a line, to started-with.txt at the
// top of its tree (that one last, so that it exists only once both are written).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_release_server.hpp"
#include "features/updater/updater.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::testing {

class UpdateTestBed {
 public:
  UpdateTestBed();

  // The installed tree, with the arguments {"--hidden", "a b"} for the new program.
  InstallTarget target() const;
  // The feed, the key, version 0.1.19 and `target()`.
  UpdaterConfig config() const;

  // A package of the new version's tree (the same files with new contents, plus share/tulvik/new.txt).
  std::string new_package() const;
  std::string sign(const std::string& package) const;
  // Serves a manifest for `version` and `package` with `signature`.
  void publish(const std::string& version, const std::string& package, const std::string& signature);

  // Packages that must be refused, with the updater's error: the new package changed after it was
  // signed, and the new package signed with another key.
  struct RefusedPackage {
    std::string served;
    std::string signature;
    std::string error;
  };
  std::vector<RefusedPackage> refused_packages() const;

  // Does to the installed tree what an install does, without starting anything: a tree of the new
  // version takes its place by renames, and the old tree is removed. The
  // new program, once it has written what it was started with, runs `then_run` with its own arguments
  // when that is not empty.
  void swap_in_new_version(const std::filesystem::path& then_run = {});

  // Every file below the installed tree with its content, to show that a failed install left it alone.
  std::string installed_files() const { return files_below(install_dir); }
  // Every file below `root` with its content (`new_package()` packs the tree `dir / "new-tree"`).
  static std::string files_below(const std::filesystem::path& root);

  TempDir dir;
  MinisignTool key{dir / "keys"};
  FakeReleaseServer feed;
  std::filesystem::path install_dir = dir / "app";

 private:
  void write_tree(const std::filesystem::path& root, const std::string& version,
                  const std::filesystem::path& then_run = {}) const;
};

}  // namespace tulvik::testing
