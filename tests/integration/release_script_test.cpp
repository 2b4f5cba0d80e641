// What scripts/release refuses before it builds anything: a version that is not a semantic version, a
// key that minisign cannot sign with, a key whose signatures the build's public key does not verify,
// notes that are not UTF-8 or hold control characters, and an output folder that exists. Each refusal
// is one clear line, leaves the output folder as it was and never shows the key. (The release that it
// makes is installed in desktop/release_update_test.)
#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_helpers.hpp"
#include "support/minisign_tool.hpp"
#include "support/release_script.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;

TEST(ReleaseScript, RefusesBeforeBuildingAndNeverShowsTheKey) {
  TempDir dir;
  MinisignTool key(dir / "keys");
  MinisignTool other(dir / "other-keys");
  write_text(dir / "not-a-key", "untrusted comment: nothing\nAAAA\n");
  fs::create_directories(dir / "taken");
  write_text(dir / "taken" / "mine.txt", "kept");
  const std::string secret = read_text(key.secret_key_file());
  const std::string key_line = secret.substr(secret.find('\n') + 1, 40);
  const std::string out = (dir / "out").string();

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"--out", out, "1.2", key.secret_key_file().string(), "https://dist.example/v1.2"},
       "VERSION '1.2' is not a semantic version (such as 0.1.20 or 0.2.0-rc.1)"},
      {{"--out", out, "v0.1.20", key.secret_key_file().string(), "https://dist.example/v0.1.20"},
       "VERSION 'v0.1.20' is not a semantic version (such as 0.1.20 or 0.2.0-rc.1)"},
      {{"--out", out, "0.1.20", (dir / "no-such-key").string(), "https://dist.example/v0.1.20"},
       "SECRET_KEY '" + (dir / "no-such-key").string() + "' is not a readable file"},
      {{"--out", out, "0.1.20", key.secret_key_file().string(), "dist.example/v0.1.20"},
       "URL_BASE 'dist.example/v0.1.20' is not an http(s) address"},
      {{"--out", out, "0.1.20", (dir / "not-a-key").string(), "https://dist.example/v0.1.20"},
       "minisign cannot sign with the key " + (dir / "not-a-key").string()},
      {{"--out", out, "0.1.20", other.secret_key_file().string(), "https://dist.example/v0.1.20"},
       "the key " + other.secret_key_file().string() + " does not match the updater's public key of this build"},
      // Notes that are not well-formed UTF-8 (a stray byte, an overlong form, a surrogate, a code point
      // past U+10FFFF, a cut sequence), which the updater would refuse to read.
      {{"--out", out, "--notes", "caf\xe9", "0.1.20", key.secret_key_file().string(), "https://dist.example/v0.1.20"},
       "the notes are not UTF-8"},
      {{"--out", out, "--notes", "\xc0\xaf", "0.1.20", key.secret_key_file().string(), "https://dist.example/v0.1.20"},
       "the notes are not UTF-8"},
      {{"--out", out, "--notes", "\xed\xa0\x80", "0.1.20", key.secret_key_file().string(),
        "https://dist.example/v0.1.20"},
       "the notes are not UTF-8"},
      {{"--out", out, "--notes", "\xf4\x90\x80\x80", "0.1.20", key.secret_key_file().string(),
        "https://dist.example/v0.1.20"},
       "the notes are not UTF-8"},
      {{"--out", out, "--notes", "ok \xe2\x82", "0.1.20", key.secret_key_file().string(),
        "https://dist.example/v0.1.20"},
       "the notes are not UTF-8"},
      {{"--out", out, "--notes", "bell\a", "0.1.20", key.secret_key_file().string(), "https://dist.example/v0.1.20"},
       "the notes hold a control character other than a line break or a tab"},
      {{"--out", (dir / "taken").string(), "0.1.20", key.secret_key_file().string(), "https://dist.example/v0.1.20"},
       "the output folder " + (dir / "taken").string() + " exists already"},
  };
  for (const Case& c : cases) {
    ReleaseRun run = run_release_script(c.args, {{"TULVIK_UPDATER_PUBKEY", key.public_key_base64()}});
    EXPECT_EQ(run.code, 2) << c.error << "\n" << run.err;
    EXPECT_TRUE(run.err.ends_with("scripts/release: " + c.error + "\n")) << run.err;
    EXPECT_EQ(run.out.find(key_line), std::string::npos);
    EXPECT_EQ(run.err.find(key_line), std::string::npos);
    EXPECT_FALSE(fs::exists(out)) << c.error;
    EXPECT_EQ(read_text(dir / "taken" / "mine.txt"), "kept");
  }
}

}  // namespace
}  // namespace tulvik::testing
