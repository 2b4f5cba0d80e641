// Where the program's parts are: worked out once, from the path of the executable that this process was
// started from (platform::started_program). An installed program lives in a tree of its own:
//
//   <tree>/bin/tulvik-desktop                                  the program
//   <tree>/share/tulvik/                                       its resources
//   <tree>/lib/tulvik/web-extensions/libtulvik-page-bridge.so  the page bridge
//   <tree>/lib/tulvik/tulvik-keeper                            the keeper of each child's tree, which
//                                                              platform/process finds by itself
//
// A program that runs from its build tree finds its resources and its page bridge there instead.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace tulvik {

// The page bridge (host/gtk/page_bridge_extension.cpp): the module that WebKit loads into each web
// process from the folder it is given.
inline constexpr const char* kPageBridgeFile = "libtulvik-page-bridge.so";

struct InstallLayout {
  // The install tree: the folder above the `bin` folder that holds the executable. Fails with "the
  // program's own path is unknown: …" or "the program does not run from an install tree: {executable}".
  Result<std::filesystem::path> tree;
  // The executable's path inside `tree` (bin/tulvik-desktop), and this process's arguments without
  // argv[0].
  std::filesystem::path program;
  std::vector<std::string> args;
  // share/tulvik beside the executable's folder when that is a folder, else the build tree's
  // resources/. Fails with the system's text when the program's own path is unknown.
  Result<std::filesystem::path> resource_dir;
  // lib/tulvik/web-extensions beside the executable's folder when it holds the page bridge, else the
  // build tree's web-extensions/.
  std::filesystem::path page_bridge_dir;
};

// Where an update package is installed and what is started afterwards (features/updater/update_install.hpp).
struct InstallTarget {
  std::filesystem::path install_dir;  // the install tree that the package replaces
  std::filesystem::path program;      // relative to `install_dir`: the program started after the swap
  std::vector<std::string> args;      // the arguments it is started with
};

// This process's layout, worked out on the first call; the file system is looked at then only.
const InstallLayout& install_layout();

}  // namespace tulvik
