// Installing packages into a tree: what is refused, that a refusal leaves the tree as it was, and that
// an install killed during its swap leaves a whole tree in place. (A successful install ends the
// process; desktop/release_update_test runs one in a child process.)
#include "features/updater/update_install.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/fake_release_server.hpp"
#include "platform/process.hpp"
#include "support/file_helpers.hpp"
#include "support/update_test_bed.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using testing::UpdateTestBed;

class UpdateInstall : public ::testing::Test {
 protected:
  // Installs `package`, received as a file, and expects the refusal to begin with `error`, with nothing
  // changed.
  void expect_refused(const std::string& package, const std::string& error) {
    expect_refused_receiving(
        [&](const fs::path& file) {
          testing::write_text(file, package);
          return Result<void>();
        },
        error);
  }
  void expect_refused_receiving(const ReceivePackage& receive, const std::string& error) {
    std::string before = bed_.installed_files();
    Error refused = install_package(bed_.target(), receive, Timing().child_stop_grace);
    EXPECT_TRUE(refused.text.starts_with(error)) << refused.text;
    EXPECT_EQ(bed_.installed_files(), before);
    EXPECT_FALSE(fs::exists(bed_.dir / ".app.update"));  // no staging folder left behind
  }

  UpdateTestBed bed_;
};

TEST_F(UpdateInstall, RefusesWhatIsNotAnArchive) {
  expect_refused("this is not a tar.gz", "unpacking the package failed: ");
}

TEST_F(UpdateInstall, RefusesAPackageWithoutTheProgram) {
  fs::create_directories(bed_.dir / "tree" / "share");
  testing::write_text(bed_.dir / "tree" / "share" / "x", "x");
  expect_refused(testing::pack_tree(bed_.dir / "tree"), "the package holds no program bin/tulvik-desktop");
}

TEST_F(UpdateInstall, RefusesToReplaceATreeThatHoldsMoreThanTheProgram) {
  // A tree shared with other software (such as /usr) is never swapped away.
  testing::write_text(bed_.install_dir / "notes.txt", "the user's own");
  expect_refused(bed_.new_package(), bed_.install_dir.string() +
                                         " holds notes.txt, which the package does not; it is not replaced");
}

TEST_F(UpdateInstall, AFailedReceiveStopsBeforeUnpackingAndRemovesWhatItWrote) {
  expect_refused_receiving(
      [&](const fs::path& file) -> Result<void> {
        EXPECT_EQ(file.parent_path(), bed_.dir / ".app.update");
        testing::write_text(file, bed_.new_package().substr(0, 100));
        return fail("download failed: cut short");
      },
      "download failed: cut short");
}

TEST_F(UpdateInstall, ClearsAStagingFolderLeftByAnEarlierAttempt) {
  fs::create_directories(bed_.dir / ".app.update" / "tree" / "junk");
  expect_refused("this is not a tar.gz", "unpacking the package failed: ");
}

// The install runs in a child process that is killed right after the first step of the swap: the
// install tree in place is then a whole one, the new version's, and its program starts.
TEST_F(UpdateInstall, AnInstallKilledDuringItsSwapLeavesAWholeTreeInPlace) {
  const std::string package = bed_.new_package();
  auto receive = [&](const fs::path& file) {
    testing::write_text(file, package);
    return Result<void>();
  };
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(install_package(bed_.target(), receive, Timing().child_stop_grace, [] { ::kill(::getpid(), SIGKILL); }),
              ::testing::KilledBySignal(SIGKILL), "");

  ASSERT_TRUE(fs::exists(bed_.install_dir));
  EXPECT_EQ(bed_.installed_files(), UpdateTestBed::files_below(bed_.dir / "new-tree"));
  auto started = platform::Child::start({.program = bed_.install_dir / "bin" / "tulvik-desktop"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)->wait()->value_or(-1), 0);
  EXPECT_EQ(testing::read_text(bed_.install_dir / "started-version.txt"), "0.1.20\n");
}

TEST(ThisProcessInstallTarget, RefusesAnExecutableOutsideABinFolder) {
  // The test runs from the build tree (build/tests/...), not from an install tree.
  auto target = this_process_install_target();
  ASSERT_FALSE(target.ok());
  EXPECT_TRUE(target.error().starts_with("the program does not run from an install tree: "))
      << target.error();
}

}  // namespace
}  // namespace tulvik
