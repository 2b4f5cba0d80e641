// The updater service against a local release feed, with packages signed by the real minisign.
#include "features/updater/updater.hpp"

#include <gtest/gtest.h>

#include "support/deep_json.hpp"
#include "support/file_helpers.hpp"
#include "support/update_test_bed.hpp"

namespace tulvik {
namespace {

using testing::UpdateTestBed;

// A test first publishes a release in the bed, then builds an updater from the bed's
// configuration. Checking reads the manifest, and installing goes on to the package that the
// manifest names.
class UpdaterService : public ::testing::Test {
 protected:
  Updater build() const { return build(bed_.config()); }
  // Takes configurations that must be accepted, since a refusal counts as a test failure here. A
  // test that expects a refusal calls Updater::build itself.
  static Updater build(const UpdaterConfig& config) {
    auto updater = Updater::build(config);
    EXPECT_TRUE(updater.ok()) << updater.error();
    return *updater;
  }

  // What a download-and-install of the published release reported and failed with.
  struct Outcome {
    std::string error;
    std::vector<size_t> chunks;
    // Stays false unless the end callback ran, which tells a download that broke off from a
    // failure in a later step.
    bool ended = false;
  };
  Outcome install() { return install(bed_.config()); }
  // One updater finds the release and a second one, built from the same configuration, installs
  // it, so nothing but the release passes between the two steps.
  Outcome install(const UpdaterConfig& config) {
    Outcome outcome;
    auto release = build(config).check();
    EXPECT_TRUE(release.ok() && *release) << (release.ok() ? "no release" : release.error());
    // The callbacks hold references to the local outcome, so they must not run after this call has
    // returned. The optional second argument of the progress callback is ignored.
    Error error = build(config).download_and_install(
        **release, [&](size_t size, std::optional<uint64_t>) { outcome.chunks.push_back(size); },
        [&] { outcome.ended = true; }, Timing().child_stop_grace);
    outcome.error = error.text;
    return outcome;
  }

  UpdateTestBed bed_;
};

TEST_F(UpdaterService, BuildRefusesABadEndpointKeyOrVersion) {
  struct Case {
    UpdaterConfig config;
    std::string error;
  };
  UpdaterConfig good = bed_.config();
  // Changes a copy of the good configuration, so that a case differs from it in one field and its
  // error can come from that field alone.
  auto with = [&](auto change) {
    UpdaterConfig c = good;
    change(c);
    return c;
  };
  std::vector<Case> cases = {
      {with([](UpdaterConfig& c) { c.endpoint = ""; }), "invalid updater endpoint ``"},
      {with([](UpdaterConfig& c) { c.endpoint = "file:///tmp/latest.json"; }),
       "invalid updater endpoint `file:///tmp/latest.json`"},
      {with([](UpdaterConfig& c) { c.pubkey = "not base64!"; }), "invalid public key: not base64"},
      {with([](UpdaterConfig& c) { c.current_version = "0.1"; }), "`0.1` is not a semantic version"},
  };
  for (const Case& c : cases) {
    auto updater = Updater::build(c.config);
    ASSERT_FALSE(updater.ok()) << c.error;
    EXPECT_EQ(updater.error(), c.error);
  }
  EXPECT_TRUE(Updater::build(good).ok());
}

TEST_F(UpdaterService, CheckComparesTheManifestsVersionWithTheRunningOne) {
  // Measured against 0.1.19, none of these is newer: a pre-release such as 0.1.19-rc.1 comes
  // before its release, and build metadata such as +build.2 does not count in the order. Finding
  // no newer version is a success with an empty release, not an error.
  for (const char* version : {"0.1.19", "0.1.18", "0.1.19-rc.1", "0.1.19+build.2"}) {
    bed_.publish(version, "", "");
    auto release = build().check();
    ASSERT_TRUE(release.ok()) << version << ": " << release.error();
    EXPECT_FALSE(*release) << version;
  }
  // 0.1.20-rc.1 comes before 0.1.20 but after 0.1.19, so a pre-release of a later version is
  // offered too.
  for (const char* version : {"0.1.20", "0.1.20-rc.1", "0.2.0", "1.0.0"}) {
    bed_.publish(version, "", "sig text");
    auto release = build().check();
    ASSERT_TRUE(release.ok()) << version << ": " << release.error();
    ASSERT_TRUE(*release) << version;
    EXPECT_EQ((*release)->version, version);
    EXPECT_EQ((*release)->package_url, bed_.feed.package_url());
    // This text is no real signature and the check still succeeds: it hands the signature on as it
    // stands, and verifying is left to the install.
    EXPECT_EQ((*release)->signature, "sig text");
    EXPECT_EQ((*release)->notes, "Fixes and improvements");
    EXPECT_EQ((*release)->pub_date, "2026-01-31T12:00:00Z");
  }
}

TEST_F(UpdaterService, CheckFailsOnAnUnusableManifest) {
  std::string url = bed_.feed.package_url();
  struct Case {
    std::string body;
    int status;
    // The start of the expected error. Some texts go on in the JSON parser's words or with a
    // column number, which the cases leave out.
    std::string error;
  };
  // The cases go from the HTTP status through the JSON syntax to the single fields. 1e400 is
  // beyond the largest double, about 1.8e308, so it fails the parse even in a field that the valid
  // manifests do without. The 100000 nested arrays must give an error instead of using up the
  // stack.
  std::vector<Case> cases = {
      {"", 404, "release manifest request failed with status: 404 Not Found"},
      {"<html>", 200, "invalid release manifest: "},
      {R"({"notes":"x","platforms":{}})", 200, "invalid release manifest: missing field `version`"},
      {R"({"version":"v0.1.20","platforms":{}})", 200,
       "invalid release manifest: `v0.1.20` is not a semantic version"},
      {R"({"version":"0.1.20","platforms":{"windows-x86_64":{"url":"https://x/p","signature":"s"}}})", 200,
       "the release manifest has no package for linux-x86_64"},
      {R"({"version":"0.1.20","platforms":{"linux-x86_64":{"url":"https://x/p"}}})", 200,
       "invalid release manifest: linux-x86_64: missing field `signature`"},
      {R"({"version":"0.1.20","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
       200, "invalid release manifest: the package URL `file:///etc/passwd` is not an http(s) URL"},
      {R"({"version":"0.1.20","platforms":[]})", 200,
       "invalid release manifest: `platforms` is not an object"},
      {R"({"version":"0.1.20","platforms":{},"size":1e400})", 200,
       "invalid release manifest: number overflow parsing '1e400' at line 1 column "},
      {R"({"version":"0.1.20","platforms":)" + testing::nested_arrays_text(100000) + "}", 200,
       "invalid release manifest: nesting too deep"},
  };
  for (const Case& c : cases) {
    bed_.feed.set_manifest(c.body, c.status);
    auto release = build().check();
    ASSERT_FALSE(release.ok()) << c.body;
    EXPECT_TRUE(release.error().starts_with(c.error)) << release.error();
  }
}

TEST_F(UpdaterService, CheckFailsWhenTheFeedCannotBeReached) {
  UpdaterConfig config = bed_.config();
  config.endpoint = "http://127.0.0.1:1/latest.json";
  auto release = Updater::build(config)->check();
  ASSERT_FALSE(release.ok());
  // The wording depends on how the connection fails on the system, so the test asks just for some
  // text.
  EXPECT_FALSE(release.error().empty());
}

TEST_F(UpdaterService, DownloadReportsEveryChunkAndTheEndBeforeVerifying) {
  std::string package(64 * 1024, 'x');  // not an archive: the install fails after the download
  // The signature is a real one over these bytes, so verification passes and the failure falls in
  // the unpacking.
  bed_.publish("0.1.20", package, bed_.sign(package));
  Outcome outcome = install();
  EXPECT_TRUE(outcome.error.starts_with("unpacking the package failed: ")) << outcome.error;
  EXPECT_TRUE(outcome.ended);
  // How the body is cut into chunks depends on the transfer, so the sizes are compared by their
  // sum, 65536.
  size_t total = 0;
  for (size_t size : outcome.chunks) total += size;
  EXPECT_EQ(total, package.size());
}

TEST_F(UpdaterService, ARefusedPackageLeavesTheInstalledTreeAlone) {
  std::string before = bed_.installed_files();
  auto cases = bed_.refused_packages();
  // The braces copy the served bytes into a new case before push_back can move the vector's
  // storage, so reading from the same vector here is sound.
  cases.push_back({cases[1].served, "not a signature",
                   "invalid signature: expected the four lines of a minisign signature"});
  for (const auto& c : cases) {
    bed_.publish("0.1.20", c.served, c.signature);
    Outcome outcome = install();
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(outcome.ended);  // the download ended before the signature was checked
    EXPECT_EQ(bed_.installed_files(), before);
  }
}

TEST_F(UpdaterService, APackageBeyondTheSizeLimitIsRefusedWhileItArrives) {
  std::string package(200000, 'x');  // not an archive: a package that arrives whole fails to unpack
  bed_.publish("0.1.20", package, bed_.sign(package));
  std::string before = bed_.installed_files();
  UpdaterConfig config = bed_.config();
  // One byte below the package: 199999 against 200000.
  config.max_package_size = package.size() - 1;
  Outcome outcome = install(config);
  EXPECT_EQ(outcome.error, "download failed: http: response too large");
  EXPECT_FALSE(outcome.ended);
  EXPECT_EQ(bed_.installed_files(), before);
  EXPECT_FALSE(std::filesystem::exists(bed_.dir / ".app.update"));  // nor a part of the package

  // The limit itself is still allowed. With 200000 the same package arrives whole and fails in the
  // unpacking, which shows that the size was the sole reason for the first refusal.
  config.max_package_size = package.size();
  outcome = install(config);
  EXPECT_TRUE(outcome.ended);
  EXPECT_TRUE(outcome.error.starts_with("unpacking the package failed: ")) << outcome.error;
}

TEST_F(UpdaterService, ADownloadAnsweredOutsideTwoHundredsFails) {
  bed_.publish("0.1.20", "", "sig");
  // Comes after publish, so that the manifest is valid and the check succeeds, while the package
  // behind it answers 404. The body "gone" has no part in the error.
  bed_.feed.set_package("gone", 404);
  Outcome outcome = install();
  EXPECT_EQ(outcome.error, "Download request failed with status: 404 Not Found");
  EXPECT_FALSE(outcome.ended);
}

}  // namespace
}  // namespace tulvik
