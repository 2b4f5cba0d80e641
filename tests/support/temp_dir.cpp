#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <stdexcept>
#include <string>
#include <system_error>

namespace tulvik::testing {

#ifdef _WIN32
TempDir::TempDir() {
  // A name of the system's own making, turned from the file it made into a folder.
  wchar_t base[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, base) == 0 || GetTempFileNameW(base, L"tlv", 0, name) == 0 ||
      !DeleteFileW(name) || !CreateDirectoryW(name, nullptr)) {
    throw std::runtime_error("making a temporary folder failed");
  }
  path_ = name;
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tulvik-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tulvik::testing
