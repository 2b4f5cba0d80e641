// A minisign key pair made by the real `minisign` tool for one test, and signatures made with it.
#pragma once

#include <filesystem>
#include <string>

namespace tulvik::testing {

class MinisignTool {
 public:
  // Generates an unencrypted key pair in `dir`, created when missing (a pair already there is
  // replaced). Fails the test when minisign fails.
  explicit MinisignTool(std::filesystem::path dir);

  std::filesystem::path secret_key_file() const { return dir_ / "test.key"; }
  // The public-key file's text, and its base64 (the form of the updater's build setting).
  std::string public_key_file() const;
  std::string public_key_base64() const;
  // The key id from the public-key file's comment, as 16 hexadecimal digits.
  std::string key_id() const;

  // The text of a signature of `file`: prehashed ("ED", minisign's default) or, with `legacy`, of the
  // file itself ("Ed"). Fails the test when minisign fails.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:0\tfile:package") const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tulvik::testing
