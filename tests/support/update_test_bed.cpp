/*
 * Plays both sides of an update: an installed tree at 0.1.19, and packages of 0.1.20 that are
 * signed with the bed's key and published on its feed. The installed program is a shell script
 * that leaves its version and arguments in files at the top of its tree, so a test can tell which
 * version was started and how.
 */
#include "support/update_test_bed.hpp"

#include <map>

#include "support/file_helpers.hpp"

namespace tulvik::testing {

namespace fs = std::filesystem;

namespace {

// The program of a tree of `version`; it runs `then_run` last when that is not empty.
std::string program_script(const std::string& version, const fs::path& then_run) {
  // The arguments go to a temporary name, one per line, and are then renamed, so whoever sees
  // started-with.txt sees it complete. By then started-version.txt has been written too.
  std::string script =
      "#!/bin/sh\n"
      "# " + version + "\n"
      "top=\"$(dirname \"$0\")/..\"\n"
      "echo " + version + " > \"$top/started-version.txt\"\n"
      "printf '%s\\n' \"$@\" > \"$top/started-with.tmp\" && mv \"$top/started-with.tmp\" "
      "\"$top/started-with.txt\"\n";
  // exec lets `then_run` take over the script's process, with the same process id and arguments.
  if (!then_run.empty()) script += "exec '" + then_run.string() + "' \"$@\"\n";
  return script;
}

}  // namespace

UpdateTestBed::UpdateTestBed() { write_tree(install_dir, "0.1.19"); }

void UpdateTestBed::write_tree(const fs::path& root, const std::string& version, const fs::path& then_run) const {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "tulvik");
  write_text(root / "bin" / "tulvik-desktop", program_script(version, then_run));
  fs::permissions(root / "bin" / "tulvik-desktop", fs::perms::owner_all | fs::perms::group_read);
  write_text(root / "share" / "tulvik" / "version.txt", version);
}

InstallTarget UpdateTestBed::target() const {
  // The argument with a space shows whether arguments stay whole on their way: "a b" must arrive
  // as one line of started-with.txt, not two.
  return InstallTarget{install_dir, fs::path("bin") / "tulvik-desktop", {"--hidden", "a b"}};
}

UpdaterConfig UpdateTestBed::config() const {
  return UpdaterConfig{feed.manifest_url(), key.public_key_base64(), "0.1.19", target()};
}

std::string UpdateTestBed::new_package() const {
  fs::path tree = dir / "new-tree";
  write_tree(tree, "0.1.20");
  // A file the old version lacks, so an installed update can be told by more than changed
  // contents.
  write_text(tree / "share" / "tulvik" / "new.txt", "only in 0.1.20");
  return pack_tree(tree);
}

void UpdateTestBed::swap_in_new_version(const fs::path& then_run) {
  fs::path tree = dir / "next-tree";
  write_tree(tree, "0.1.20", then_run);
  // The new tree is complete before the swap, which takes two renames. The old tree has to move
  // away first, because a folder cannot be renamed onto one that is not empty.
  fs::rename(install_dir, dir / "old-tree");
  fs::rename(tree, install_dir);
  fs::remove_all(dir / "old-tree");
}

std::string UpdateTestBed::sign(const std::string& package) const {
  // The package stays in this file after signing; refused_packages signs it again with another
  // key.
  fs::path file = dir / "to-sign.tar.gz";
  write_text(file, package);
  return key.sign(file);
}

void UpdateTestBed::publish(const std::string& version, const std::string& package,
                            const std::string& signature) {
  feed.set_manifest(release_manifest(version, feed.package_url(), signature));
  feed.set_package(package);
}

std::vector<UpdateTestBed::RefusedPackage> UpdateTestBed::refused_packages() const {
  std::string package = new_package();
  std::string tampered = package;
  // Flips a single bit in the middle, so the size stays the same and only the signature check can
  // tell the difference from the signed package.
  tampered[tampered.size() / 2] ^= 0x01;
  MinisignTool other_key(dir / "other-keys");
  // The order of the entries matters: a braced list is evaluated from left to right, so
  // sign(package) has written to-sign.tar.gz before the other key signs that file.
  return {
      {tampered, sign(package), "signature verification failed"},
      {package, other_key.sign(dir / "to-sign.tar.gz"),
       "the signature was made with key " + other_key.key_id() + " but the updater trusts key " +
           key.key_id()},
  };
}

std::string UpdateTestBed::files_below(const fs::path& root) {
  // The map sorts by relative path, as directory iteration has no fixed order; two trees with the
  // same files and contents thus give equal listings. Empty folders do not show.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  }
  std::string listing;
  for (const auto& [name, content] : files) listing += name + ":\n" + content + "\n";
  return listing;
}

}  // namespace tulvik::testing
