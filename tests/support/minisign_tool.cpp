/*
 * Runs the minisign program as a child process and exchanges everything with it through files in
 * one folder. The constructor leaves the key pair there, the public-key accessors read test.pub
 * afresh on each call, and sign reads back the signature file that minisign wrote.
 */
#include "support/minisign_tool.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/process.hpp"
#include "support/file_helpers.hpp"

namespace tulvik::testing {

namespace {

// A function of its own because gtest's fatal assertions need a void return. They leave only this
// function: after a failure the constructor or sign still runs on, with the test marked as failed.
void run_minisign(std::vector<std::string> args) {
  platform::Command command;
  command.program = "minisign";
  command.args = std::move(args);
  command.stdout_mode = platform::OutputMode::Pipe;
  command.stderr_mode = platform::OutputMode::Pipe;
  auto child = platform::Child::start(command);
  ASSERT_TRUE(child.ok()) << child.error();
  auto output = (*child)->wait_with_output();
  ASSERT_TRUE(output.ok()) << output.error();
  ASSERT_EQ(output->code, 0) << output->stdout_bytes << output->stderr_bytes;
}

}  // namespace

MinisignTool::MinisignTool(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  run_minisign({"-G", "-f", "-W", "-p", (dir_ / "test.pub").string(), "-s", secret_key_file().string()});
}

std::string MinisignTool::public_key_file() const { return read_text(dir_ / "test.pub"); }

std::string MinisignTool::key_id() const {
  // The comment ends in the number, written without leading zeros.
  std::string comment = public_key_file().substr(0, public_key_file().find('\n'));
  std::string digits = comment.substr(comment.rfind(' ') + 1);
  // Pads on the left to 16 digits: a number of 14 digits gets two zeros, one of 16 none.
  return std::string(16 - digits.size(), '0') + digits;
}

std::string MinisignTool::public_key_base64() const {
  std::string file = public_key_file();
  // The length macro counts the terminating NUL, which is cut off again below. What is encoded is
  // the whole file, comment line included.
  std::string out(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string MinisignTool::sign(const std::filesystem::path& file, bool legacy,
                               const std::string& trusted_comment) const {
  // Each call reuses this name, so the text is read back and returned before a later signature
  // replaces it.
  std::filesystem::path signature = dir_ / "last.minisig";
  std::vector<std::string> args = {
      "-S", "-s",         secret_key_file().string(), "-x", signature.string(), "-t", trusted_comment,
      "-m", file.string()};
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_minisign(std::move(args));
  return read_text(signature);
}

}  // namespace tulvik::testing
