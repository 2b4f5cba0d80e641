// Minisign keys and signatures. The input is up to three parts separated by its first two NUL bytes: a
// public-key file (read as text and as base64), a signature file, and the signed data. The signature is
// checked over the data with every key that reads.
#include "fuzz_support.hpp"
#include "host/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts = tulvik::fuzz::split(tulvik::fuzz::as_text(data, size), '\0', 3);
  parts.resize(3);
  for (auto key : {tulvik::read_minisign_key(parts[0]), tulvik::read_minisign_key_base64(parts[0])}) {
    if (!key) continue;
    (void)tulvik::minisign_key_id_text(key->key_id);
    (void)tulvik::minisign_verify(*key, parts[1], parts[2]);
  }
  return 0;
}
