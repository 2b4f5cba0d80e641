// Minisign signature checking (libsodium), as the updater uses it on downloaded package files.
//
// A public-key file is two lines: "untrusted comment: …" and the base64 of "Ed", the 8-byte key id and
// the 32-byte Ed25519 key. A signature file is four lines: "untrusted comment: …"; the base64 of the
// algorithm ("Ed": the data itself is signed; "ED": its BLAKE2b-512 hash is signed), the key id and
// the 64-byte signature; "trusted comment: …"; and the base64 of the 64-byte signature over the first
// signature followed by the trusted comment's text. A signature counts only when the key ids agree and
// both signatures verify.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tulvik {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// Reads a public key from the text of a minisign public-key file (the comment line may be missing).
// Fails with "invalid public key: …".
Result<MinisignKey> read_minisign_key(std::string_view key_file);

// Reads a public key from the base64 of a public-key file, the form of the updater's build setting.
Result<MinisignKey> read_minisign_key_base64(std::string_view base64_key_file);

// Checks `signature_file` (the text of a signature file) over the contents of the file `data_file`.
// Fails with "invalid signature: …" for a text that is not a minisign signature, with "the signature was
// made with key {} but the updater trusts key {}" for another key (these before the file is read), with
// "reading {path} failed: {reason}" when the file cannot be read, with "signature verification failed"
// when the data does not match, and with "trusted comment signature verification failed" when the
// trusted comment was altered. A prehashed ("ED") signature is checked while the file is read piece by
// piece; the legacy form signs the data itself, so its check holds the whole file in memory.
Result<void> minisign_verify_file(const MinisignKey& key, std::string_view signature_file,
                                  const std::filesystem::path& data_file);

// The key id as a number in 16 upper-case hexadecimal digits, leading zeros included.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id);

}  // namespace tulvik
