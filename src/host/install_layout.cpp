/*
 * Derives the layout from the started executable's path. The tree, the resources and the page
 * bridge are each judged on their own against the folder two levels up, so one that is missing
 * does not affect the others.
 */
#include "host/install_layout.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"

namespace tulvik {
namespace fs = std::filesystem;

namespace {

InstallLayout work_out_layout() {
  Result<platform::StartedProgram> started = platform::started_program();
  if (!started) {
    return InstallLayout{context("the program's own path is unknown", started.error()), {}, {},
                         fail(started.error()), TULVIK_BUILD_WEB_EXTENSIONS};
  }
  const fs::path& executable = started->executable;
  fs::path above = executable.parent_path().parent_path();
  // /opt/t/bin/app gives the tree /opt/t; /opt/t/out/app gives an error here, yet resources and
  // bridge are still looked for under /opt/t.
  Result<fs::path> tree = executable.parent_path().filename() == "bin"
                              ? Result<fs::path>(above)
                              : fail(fmt::format("the program does not run from an install tree: {}",
                                                 executable.string()));
  std::error_code error;
  fs::path resources = above / "share" / "tulvik";
  // With an error_code the test answers false instead of throwing, so an unreadable path also
  // selects the build folder.
  if (!fs::is_directory(resources, error)) resources = TULVIK_BUILD_RESOURCES;
  fs::path page_bridge = above / "lib" / "tulvik" / "web-extensions";
  if (!fs::exists(page_bridge / kPageBridgeFile, error)) page_bridge = TULVIK_BUILD_WEB_EXTENSIONS;
  return InstallLayout{std::move(tree), fs::path("bin") / executable.filename(), started->args,
                       std::move(resources), std::move(page_bridge)};
}

}  // namespace

const InstallLayout& install_layout() {
  static const InstallLayout layout = work_out_layout();
  return layout;
}

}  // namespace tulvik
