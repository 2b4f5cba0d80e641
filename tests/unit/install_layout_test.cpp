// The layout of a program that runs from its build tree, as every test does (build/tests/...).
#include "host/install_layout.hpp"

#include <gtest/gtest.h>

namespace tulvik {
namespace {

namespace fs = std::filesystem;

TEST(InstallLayout, ARunFromTheBuildTreeFindsItsPartsThere) {
  const InstallLayout& layout = install_layout();
  ASSERT_FALSE(layout.tree.ok());
  EXPECT_TRUE(layout.tree.error().starts_with("the program does not run from an install tree: "))
      << layout.tree.error();
  ASSERT_TRUE(layout.resource_dir.ok()) << layout.resource_dir.error();
  EXPECT_EQ(*layout.resource_dir, fs::path(TULVIK_BINARY_DIR) / "resources");
  EXPECT_EQ(layout.page_bridge_dir, fs::path(TULVIK_BINARY_DIR) / "web-extensions");
}

}  // namespace
}  // namespace tulvik
