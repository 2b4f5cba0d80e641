// Installing a verified update package on Linux. The package is a gzip-compressed tar archive of the
// program's whole install tree (the folder that holds bin/tulvik-desktop and share/tulvik). It is
// received as a file into a staging folder beside the install tree and unpacked there, and the new
// tree then takes the old one's place in one exchange of the two, so that the install tree is at every
// moment either the old one or the new one. A file system that cannot exchange (NFS, FAT) gets two
// renames instead: the old tree aside, the new one into place.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "host/install_layout.hpp"
#include "support/result.hpp"

namespace tulvik {

// This process's own install tree: the folder above the `bin` folder of the executable that this
// process was started from, the executable's path inside it, and this process's arguments (without
// argv[0]). Fails when the executable does not run from a `bin` folder.
Result<InstallTarget> this_process_install_target();

// Writes the package to the file it is given (in the staging folder, not yet existing) and checks it
// there; an error stops the install.
using ReceivePackage = std::function<Result<void>(const std::filesystem::path& package_file)>;

// Empties the staging folder (of what an attempt that failed half-way left there), lets `receive` write
// and check the package file in it, then unpacks that file beside the install tree and checks the new
// tree: it must hold the program as an executable file and every entry at the top of the old tree (so
// that a tree shared with other software, such as /usr, is never replaced). Then swaps the trees,
// calling `after_swap_step` (when set; a test stops the install there) after each step of the swap,
// removes the old one, starts the program of the new tree with the target's arguments as the instance
// that replaces this one (host/restart.hpp) and ends this process with exit code 0 at once, without
// exit steps but with its children's trees stopped, each given `child_stop_grace`
// (platform::end_this_program).
// Installs into one staging folder take turns, from the emptying on.
//
// Returns only with an error, `receive`'s own included; the install tree is then as it was before,
// except for a new program that could not be started ("the new version is installed but could not be
// started: …"), and the staging folder is gone. Should the old tree fail to go back after a failed
// swap, it is kept in the staging folder.
Error install_package(const InstallTarget& target, const ReceivePackage& receive,
                      std::chrono::milliseconds child_stop_grace,
                      const std::function<void()>& after_swap_step = {});

}  // namespace tulvik
