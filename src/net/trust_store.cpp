#include "net/trust_store.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "net/test_trust.hpp"
#include "platform/files.hpp"

namespace tulvik::net {
namespace {

// libcurl's built-in CA bundle file and certificate folder (either may be empty).
struct SystemTrust {
  std::string file;
  std::string folder;
};

// Never destroyed, as the store below.
const SystemTrust& system_trust() {
  static const SystemTrust* trust = [] {
    auto* found = new SystemTrust;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return found;
    char* text = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) found->file = text;
    text = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) found->folder = text;
    curl_easy_cleanup(easy);
    return found;
  }();
  return *trust;
}

// What identifies one version of the trusted file: its path, and the last-write time and size of the
// file that the path leads to (links followed).
struct FileStamp {
  std::string path;
  UtcTime modified{};
  uint64_t size = 0;

  bool operator==(const FileStamp& other) const = default;
};

bool stamp_of(const std::string& path, FileStamp& stamp) {
  if (path.empty()) return false;
  Result<std::filesystem::path> file = platform::canonical_path(path);
  if (!file) return false;
  Result<platform::EntryMetadata> metadata = platform::entry_metadata(*file);
  if (!metadata) return false;
  stamp = FileStamp{path, metadata->modified, metadata->size};
  return true;
}

TrustStoreRef load(const std::string& file, const std::string& folder) {
  TrustStoreRef store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
  if (!folder.empty() && X509_STORE_load_path(store.get(), folder.c_str()) != 1) return nullptr;
  return store;
}

TrustStoreRef new_reference(X509_STORE* store) {
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return nullptr;
  return TrustStoreRef(store);
}

}  // namespace

TrustStoreRef shared_trust_store() {
  // Never destroyed: detached tasks may still open connections while the process exits.
  struct Shared {
    std::mutex mutex;
    FileStamp stamp;
    TrustStoreRef store;
  };
  static Shared* shared = new Shared;

  std::string file = test_ca_file().string();
  std::string folder;
  if (file.empty()) {
    file = system_trust().file;
    folder = system_trust().folder;
  }
  FileStamp stamp;
  if (!stamp_of(file, stamp)) return nullptr;

  std::lock_guard lock(shared->mutex);
  if (!shared->store || !(shared->stamp == stamp)) {
    shared->store = load(file, folder);
    shared->stamp = stamp;
  }
  return new_reference(shared->store.get());
}

}  // namespace tulvik::net
