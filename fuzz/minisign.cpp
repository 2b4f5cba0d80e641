// Minisign keys and signatures. The input is up to three parts separated by its first two NUL bytes: a
// public-key file (read as text and as base64), a signature file, and the signed data. The data is
// written to a file of this process's own, since signatures are checked from a file, and the signature
// is checked over it with every key that reads.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "features/updater/minisign.hpp"

namespace {

const std::filesystem::path& data_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-minisign-" + std::to_string(getpid()) + ".bin");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts = tulvik::fuzz::split(tulvik::fuzz::as_text(data, size), '\0', 3);
  parts.resize(3);
  {
    std::ofstream out(data_file(), std::ios::binary | std::ios::trunc);
    out.write(parts[2].data(), static_cast<std::streamsize>(parts[2].size()));
  }
  for (auto key : {tulvik::read_minisign_key(parts[0]), tulvik::read_minisign_key_base64(parts[0])}) {
    if (!key) continue;
    (void)tulvik::minisign_key_id_text(key->key_id);
    (void)tulvik::minisign_verify_file(*key, parts[1], data_file());
  }
  return 0;
}
