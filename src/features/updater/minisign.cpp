/*
 * Checks a downloaded file against a minisign signature and reads the public keys needed for it.
 * The signature file is parsed and matched to the key first, then the data is read, whole or as a
 * running hash, and last the signatures over the data and over the trusted comment are verified.
 * Success is answered only when both hold. Parsed text is passed around as views, so the caller's
 * text must outlive them.
 */
#include "features/updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/text.hpp"

namespace tulvik {

namespace {

// This prefix is only tested for, while the one below is also cut off by its length; hence its
// trailing space, which is not part of the comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Initialises libsodium once; its verification functions then pick their fastest implementation.
bool sodium_ready() {
  // sodium_init answers 0 the first time, 1 when the library was already initialised and -1 on
  // failure, so both 0 and 1 count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // The text's length is always room enough, as four base64 characters give at most three bytes;
  // the string is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  size_t length = 0;
  // No characters are ignored and no end pointer is given, so a stray space or trailing text makes
  // the decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of `text`, without their "\n" or "\r\n"; a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads N bytes unchecked: callers test the decoded length before they cut out a piece.
template <size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// A signature file, read and matched to the key: all that can be checked before the data is read.
struct SignatureFile {
  bool prehashed = false;  // "ED": the data's hash is signed; "Ed": the data itself
  std::string signature;   // the decoded signature line: algorithm, key id, signature
  std::string global_signature;
  // Points into the signature file's text, unlike the two decoded strings, which this struct owns.
  std::string_view trusted_comment;  // the text after "trusted comment: "
};

Result<SignatureFile> read_signature(const MinisignKey& key, std::string_view signature_file) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  std::vector<std::string_view> lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("invalid signature: expected the four lines of a minisign signature");
  }
  std::optional<std::string> sig = base64_decode(lines[1]);
  std::optional<std::string> global_sig = base64_decode(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The fixed
  // offsets used from here on rely on this test.
  if (!sig || sig->size() != 74 || !global_sig || global_sig->size() != crypto_sign_BYTES) {
    return fail("invalid signature: malformed signature line");
  }
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("invalid signature: unsupported algorithm");

  std::array<unsigned char, 8> key_id;
  copy_bytes(key_id, std::string_view(*sig).substr(2, 8));
  // The id merely names a key, so a match proves nothing yet; testing it here gives a clearer
  // error than a failed verification would.
  if (key_id != key.key_id) {
    return fail(fmt::format("the signature was made with key {} but the updater trusts key {}",
                            minisign_key_id_text(key_id), minisign_key_id_text(key.key_id)));
  }
  // `algorithm` is a view into `sig`. Braced initialisers are evaluated left to right, so it is
  // compared before the string is moved away.
  return SignatureFile{algorithm == "ED", std::move(*sig), std::move(*global_sig),
                       lines[2].substr(kTrusted.size())};
}

// Checks the signature over `message` (the data, or its hash for a prehashed signature), then the
// trusted comment's signature.
Result<void> verify_message(const MinisignKey& key, const SignatureFile& file, std::string_view message) {
  // Skips the 2 algorithm bytes and the 8 key id bytes.
  const auto* signature = reinterpret_cast<const unsigned char*>(file.signature.data() + 10);
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.public_key.data()) != 0) {
    return fail("signature verification failed");
  }
  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this very signature: it cannot be paired with another one.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += file.trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(file.global_signature.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.public_key.data()) != 0) {
    return fail("trusted comment signature verification failed");
  }
  return {};
}

// Hands the contents of `path` to `use` piece by piece, in order.
Result<void> read_pieces(const std::filesystem::path& path,
                         const std::function<void(std::string_view)>& use) {
  auto failed = [&path] {
    return fail(fmt::format("reading {} failed: {}", path.string(), os_error_text(errno)));
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return failed();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (count > 0) use(std::string_view(buffer.data(), count));
    // A short count means the end or an error, and ferror tells them apart below. A file of
    // exactly 65536 bytes fills the first read and ends at the second with a count of 0.
    if (count < buffer.size()) break;
  }
  if (std::ferror(file.get())) return failed();
  return {};
}

}  // namespace

std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id) {
  // Stored little-endian; printed as the number.
  std::string text;
  // The test comes before the decrement, so the body sees 7 down to 0. The bytes 01 02 03 04 05 06
  // 07 08 give "0807060504030201".
  for (size_t i = key_id.size(); i-- > 0;) text += fmt::format("{:02X}", key_id[i]);
  return text;
}

Result<MinisignKey> read_minisign_key(std::string_view key_file) {
  std::vector<std::string_view> lines = lines_of(key_file);
  // The comment line is optional, so a bare key line is accepted as well.
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("invalid public key: expected one key line");
  std::optional<std::string> bytes = base64_decode(lines[0]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the public key.
  if (!bytes || bytes->size() != 42) return fail("invalid public key: the key line is not a minisign key");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("invalid public key: unsupported algorithm");
  MinisignKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.public_key, std::string_view(*bytes).substr(10, 32));
  return key;
}

// Takes a whole key file that was itself encoded in base64, so the key line inside is decoded a
// second time. The returned key holds copies and does not depend on the decoded text.
Result<MinisignKey> read_minisign_key_base64(std::string_view base64_key_file) {
  std::optional<std::string> file = base64_decode(base64_key_file);
  if (!file) return fail("invalid public key: not base64");
  return read_minisign_key(*file);
}

Result<void> minisign_verify_file(const MinisignKey& key, std::string_view signature_file,
                                  const std::filesystem::path& data_file) {
  // Comes first so that a malformed signature or a wrong key is refused without reading the data.
  Result<SignatureFile> signature = read_signature(key, signature_file);
  if (!signature) return signature.take_error();
  if (!signature->prehashed) {
    // Here the signature covers the data itself, so the whole file has to be in memory at once;
    // the hashed way below needs only one piece at a time.
    std::string data;
    Result<void> read = read_pieces(data_file, [&data](std::string_view piece) { data.append(piece); });
    if (!read) return read;
    return verify_message(key, *signature, data);
  }
  // The BLAKE2b-512 hash of the file, which a prehashed signature signs.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_state state;
  // No key is used. The output length enters into the hash, so it must be the same here and in the
  // final call.
  crypto_generichash_init(&state, nullptr, 0, sizeof hash);
  Result<void> read = read_pieces(data_file, [&state](std::string_view piece) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  });
  if (!read) return read;
  crypto_generichash_final(&state, hash, sizeof hash);
  return verify_message(key, *signature, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

}  // namespace tulvik
