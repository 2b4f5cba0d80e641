#include "platform/folders.hpp"

#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

// The user's known folder `id`, as the system has it now (not created when missing).
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<fs::path> folder;
  if (SUCCEEDED(result) && path != nullptr && *path != L'\0') folder = fs::path(path);
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::optional<fs::path> profile_dir() { return known_folder(FOLDERID_Profile); }

std::optional<fs::path> local_data_dir() { return known_folder(FOLDERID_LocalAppData); }

std::optional<fs::path> roaming_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

}  // namespace tulvik::platform
