#include "net/trust_store.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/test_trust.hpp"
#include "platform/files.hpp"

namespace tulvik::net {
namespace {

// libcurl's built-in CA bundle file and certificate folder (either may be empty).
struct BuiltInTrust {
  std::string file;
  std::string folder;
};

// Never destroyed, as the store below.
const BuiltInTrust& libcurl_trust() {
  static const BuiltInTrust* trust = [] {
    auto* found = new BuiltInTrust;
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

// The environment variable named `variable` when set, else libcurl's built-in path, else OpenSSL's.
std::string default_path(const char* variable, const std::string& libcurl, const char* openssl) {
  if (const char* set = std::getenv(variable); set != nullptr) return set;
  return libcurl.empty() ? openssl : libcurl;
}

// One version of a trusted file or folder: its path, and the last-write time and size of what the path
// leads to (links followed). A folder's time changes when a certificate is added, removed or replaced.
struct Location {
  std::string path;
  UtcTime modified{};
  uint64_t size = 0;

  bool operator==(const Location& other) const = default;
};

std::optional<Location> locate(const std::string& path) {
  if (path.empty()) return std::nullopt;
  Result<std::filesystem::path> target = platform::canonical_path(path);
  if (!target) return std::nullopt;
  Result<platform::EntryMetadata> metadata = platform::entry_metadata(*target);
  if (!metadata) return std::nullopt;
  return Location{path, metadata->modified, metadata->size};
}

// The trusted certificates in force: a bundle file and certificate folders, those that exist.
struct TrustSources {
  std::optional<Location> file;
  std::vector<Location> folders;

  bool operator==(const TrustSources& other) const = default;
};

TrustSources current_sources() {
  if (std::filesystem::path test_file = test_ca_file(); !test_file.empty()) return {locate(test_file), {}};
  TrustSources sources;
  sources.file = locate(default_path(X509_get_default_cert_file_env(), libcurl_trust().file,
                                     X509_get_default_cert_file()));
  std::string folders = default_path(X509_get_default_cert_dir_env(), libcurl_trust().folder,
                                     X509_get_default_cert_dir());
  for (size_t start = 0; start <= folders.size();) {
    size_t end = std::min(folders.find(':', start), folders.size());
    if (std::optional<Location> folder = locate(folders.substr(start, end - start))) {
      sources.folders.push_back(std::move(*folder));
    }
    start = end + 1;
  }
  return sources;
}

// Null when nothing could be read.
TrustStoreRef load(const TrustSources& sources) {
  TrustStoreRef store(X509_STORE_new());
  if (!store) return nullptr;
  bool read = false;
  if (sources.file) read = X509_STORE_load_file(store.get(), sources.file->path.c_str()) == 1;
  for (const Location& folder : sources.folders) {
    read = X509_STORE_load_path(store.get(), folder.path.c_str()) == 1 || read;
  }
  // What could not be read adds nothing; its error is not left for the next OpenSSL call to find.
  ERR_clear_error();
  return read ? std::move(store) : nullptr;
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
    std::optional<TrustSources> sources;
    TrustStoreRef store;
  };
  static Shared* shared = new Shared;

  TrustSources sources = current_sources();
  std::lock_guard lock(shared->mutex);
  if (!shared->store || shared->sources != sources) {
    shared->store = load(sources);
    shared->sources = std::move(sources);
  }
  return new_reference(shared->store.get());
}

}  // namespace tulvik::net
