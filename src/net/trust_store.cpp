#include "net/trust_store.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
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

// What identifies one version of the trusted certificates: the path of their file or folder, and the
// last-write time and size of what the path leads to (links followed). A folder's time changes when a
// certificate is added, removed or replaced.
struct TrustStamp {
  std::string path;
  bool folder = false;
  UtcTime modified{};
  uint64_t size = 0;

  bool operator==(const TrustStamp& other) const = default;
};

std::optional<TrustStamp> stamp_of(const std::string& path, bool folder) {
  if (path.empty()) return std::nullopt;
  Result<std::filesystem::path> target = platform::canonical_path(path);
  if (!target) return std::nullopt;
  Result<platform::EntryMetadata> metadata = platform::entry_metadata(*target);
  if (!metadata) return std::nullopt;
  return TrustStamp{path, folder, metadata->modified, metadata->size};
}

// The certificates in force: the test CA file, or the system's folder, or the system's bundle.
std::optional<TrustStamp> current_trust() {
  if (std::filesystem::path test_file = test_ca_file(); !test_file.empty()) return stamp_of(test_file, false);
  if (std::optional<TrustStamp> folder = stamp_of(system_trust().folder, true)) return folder;
  return stamp_of(system_trust().file, false);
}

TrustStoreRef load(const TrustStamp& trust) {
  TrustStoreRef store(X509_STORE_new());
  if (!store) return nullptr;
  const char* path = trust.path.c_str();
  int loaded = trust.folder ? X509_STORE_load_path(store.get(), path) : X509_STORE_load_file(store.get(), path);
  return loaded == 1 ? std::move(store) : nullptr;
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
    TrustStamp stamp;
    TrustStoreRef store;
  };
  static Shared* shared = new Shared;

  std::optional<TrustStamp> trust = current_trust();
  if (!trust) return nullptr;

  std::lock_guard lock(shared->mutex);
  if (!shared->store || !(shared->stamp == *trust)) {
    shared->store = load(*trust);
    shared->stamp = *trust;
  }
  return new_reference(shared->store.get());
}

}  // namespace tulvik::net
