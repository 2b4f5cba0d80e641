/*
 * Keeps two process-wide stores, each behind its own mutex. The index is handed out inside a lock
 * object that the caller holds while using it; the table of content digests is reached only
 * through functions that lock for themselves. Recording and matching hash with the same function,
 * so contents are compared without keeping the bytes.
 */
#include "shared_sync_index.hpp"

#include <array>

#include <sodium.h>

namespace tulvik {

namespace {

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// BLAKE2b of the bytes, so that no edit can pass for the synced bytes by chance.
Digest digest_of(std::string_view bytes) {
  static const int initialised = sodium_init();  // picks the fastest implementation, once
  static_cast<void>(initialised);
  Digest digest{};
  // Without a key, equal bytes give equal digests in every call.
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return digest;
}

// Project key to file key to digest.
using SyncedContent = std::map<std::string, std::map<std::string, Digest>>;

std::mutex g_synced_mutex;
SyncedContent g_synced;  // guarded by g_synced_mutex

}  // namespace

SharedIndexLock lock_shared_index() {
  // std::mutex is not recursive: a thread that still holds the returned object must not call this
  // again.
  static std::mutex mutex;
  static SharedProjectIndex index;
  return SharedIndexLock(mutex, index);
}

void record_synced_content(const std::string& project_key, const std::string& file_key,
                           std::string_view bytes) {
  // Hashed before locking, so a large file does not hold up other threads.
  Digest digest = digest_of(bytes);
  std::lock_guard lock(g_synced_mutex);
  g_synced[project_key][file_key] = digest;
}

bool matches_synced_content(const std::string& project_key, const std::string& file_key,
                            std::string_view bytes) {
  Digest digest = digest_of(bytes);
  std::lock_guard lock(g_synced_mutex);
  // find, unlike operator[], adds no empty project on a miss.
  auto project = g_synced.find(project_key);
  if (project == g_synced.end()) return false;
  auto file = project->second.find(file_key);
  return file != project->second.end() && file->second == digest;
}

bool knows_synced_content(const std::string& project_key, const std::string& file_key) {
  std::lock_guard lock(g_synced_mutex);
  auto project = g_synced.find(project_key);
  return project != g_synced.end() && project->second.count(file_key) > 0;
}

void forget_synced_project(const std::string& project_key) {
  std::lock_guard lock(g_synced_mutex);
  g_synced.erase(project_key);
}

void clear_synced_content() {
  std::lock_guard lock(g_synced_mutex);
  g_synced.clear();
}

}  // namespace tulvik
