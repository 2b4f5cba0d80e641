/*
 * Signs a package with a signing tool and checks that the verifier accepts it untouched and names
 * the right error once the data, key, trusted comment or signature text is changed. Each test
 * starts from a valid signature or key text and spoils one thing, so the expected message shows
 * which check refused it. The package must exist when it is signed, and the signature is passed on
 * as text.
 */
#include "features/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

using testing::MinisignTool;
using testing::TempDir;

// Holds two tools with keys of their own: key() always belongs to the first, and the second
// supplies signatures that must not be accepted.
class MinisignVerify : public ::testing::Test {
 protected:
  // Both tools work in subfolders of dir_, so dir_ has to be declared before them. The body runs
  // after all members are set, when package_ and data_ are ready. The file is written in binary
  // mode, as the 17 + 200000 bytes include a NUL and a high byte.
  MinisignVerify() : tool_(dir_ / "own"), other_(dir_ / "other") {
    std::ofstream(package_, std::ios::binary) << data_;
  }

  MinisignKey key() const {
    auto key = read_minisign_key_base64(tool_.public_key_base64());
    EXPECT_TRUE(key.ok()) << key.error();
    return *key;
  }

  TempDir dir_;
  MinisignTool tool_;
  MinisignTool other_;
  std::filesystem::path package_ = dir_ / "package.tar.gz";
  // Some 200 kB, more than the verifier reads of a file at a time.
  std::string data_ = std::string("package bytes\0\x01\xff", 17) + std::string(200000, 'p');
};

TEST_F(MinisignVerify, AcceptsPrehashedAndLegacySignatures) {
  for (bool legacy : {false, true}) {
    std::string signature = tool_.sign(package_, legacy);
    // The second line holds the signature in base64, and its first two characters cover the first
    // 12 bits. "Ed" is 45 64 in hex and gives "RW"; "ED" is 45 44 and gives "RU". This confirms
    // that the tool really made the kind asked for.
    EXPECT_EQ(signature.substr(signature.find('\n') + 1, 2), legacy ? "RW" : "RU");  // "Ed" / "ED"
    auto verified = minisign_verify_file(key(), signature, package_);
    EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
  }
}

TEST_F(MinisignVerify, RefusesChangedData) {
  for (bool legacy : {false, true}) {
    // Written again in each pass, because the previous one left the changed data in the file.
    std::ofstream(package_, std::ios::binary) << data_;
    std::string signature = tool_.sign(package_, legacy);
    std::string changed = data_;
    // Flips the lowest bit, turning the last 'p' into 'q'. A verifier that stopped after its first
    // read would miss it.
    changed.back() ^= 1;  // in the file's last piece
    std::ofstream(package_, std::ios::binary) << changed;
    auto verified = minisign_verify_file(key(), signature, package_);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), "signature verification failed");
  }
}

TEST_F(MinisignVerify, RefusesASignatureOfAnotherKey) {
  // The package is intact and the signature is valid for its own key, so only the key differs. The
  // message must name both ids, the signer's first.
  auto verified = minisign_verify_file(key(), other_.sign(package_), package_);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "the signature was made with key " + other_.key_id() +
                                  " but the updater trusts key " + tool_.key_id());
}

TEST_F(MinisignVerify, RefusesAnAlteredTrustedComment) {
  std::string signature = tool_.sign(package_, false, "version 0.1.20");
  // Both texts are 14 characters long, so the layout stays the same. The package signature still
  // matches, and only the separate signature over the comment can fail.
  signature.replace(signature.find("version 0.1.20"), 14, "version 9.9.99");
  auto verified = minisign_verify_file(key(), signature, package_);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "trusted comment signature verification failed");
}

TEST_F(MinisignVerify, RefusesTextsThatAreNotSignatures) {
  std::string good = tool_.sign(package_);
  std::string no_trusted = good.substr(0, good.find("trusted comment:"));
  std::string bad_base64 = good;
  // '!' is outside the base64 alphabet, so the signature line can no longer be decoded although
  // the lines around it are unchanged.
  bad_base64.replace(good.find('\n') + 1, 4, "!!!!");
  for (const std::string& text : {std::string(), std::string("hello"), no_trusted, bad_base64}) {
    auto verified = minisign_verify_file(key(), text, package_);
    ASSERT_FALSE(verified.ok()) << text;
    EXPECT_TRUE(verified.error().starts_with("invalid signature: ")) << verified.error();
  }
}

TEST_F(MinisignVerify, AMissingFileIsAReadingError) {
  // Signed while the package exists; only the path given to the verifier is missing, so the error
  // must come from reading and not from the signature.
  std::string signature = tool_.sign(package_);
  std::filesystem::path missing = dir_ / "gone.tar.gz";
  auto verified = minisign_verify_file(key(), signature, missing);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(),
            "reading " + missing.string() + " failed: No such file or directory (os error 2)");
}

TEST(MinisignKeyRead, ReadsTheBuildSettingsForm) {
  // The project's release key: base64 of a public-key file.
  auto key = read_minisign_key_base64(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzRGNDc3RjIxREU2RURCOApSV1M0N2VZZDhuZjBOSE5ZelNF"
      "N0hFL2tVbjEvTmpOMXEwNWRCVTdTT3UzeEJPdVhwZWowd29Oawo=");
  ASSERT_TRUE(key.ok()) << key.error();
  // The id is shown as 16 upper-case hexadecimal digits, two for each of its 8 bytes.
  EXPECT_EQ(minisign_key_id_text(key->key_id), "34F477F21DE6EDB8");
}

TEST(MinisignKeyRead, RefusesWhatIsNotAKey) {
  // The last text is valid base64, so it must be refused for what it decodes to, under the same
  // message prefix as text that cannot be decoded.
  for (const char* text : {"", "not base64!", "aGVsbG8=" /* "hello" */}) {
    auto key = read_minisign_key_base64(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_TRUE(key.error().starts_with("invalid public key: ")) << key.error();
  }
}

}  // namespace
}  // namespace tulvik
