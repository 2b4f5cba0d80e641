// SharedProjectIndex: what the latest pull cycle saw of the shared projects, for the push to look up.
// One map per process, in memory only, empty until a cycle has replaced it. A pull cycle replaces it
// whole; nothing changes an entry in place. It is reached only through `lock_shared_index`, whose lock
// is held for one replacement or one lookup and copy, never across a request, a wait or file access.
//
// Beside it, the synced content (below): what pulls and pushes last exchanged for each file.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tulvik {

struct SharedFileEntry {
  std::string file_id;
  std::string updated_at;  // as the file list gave it
};

struct SharedProjectEntry {
  std::string project_id;
  // File key ("notes/2024/a.md", "/" between the components) to the file's entry.
  std::map<std::string, SharedFileEntry> files;
};

// Project key ("{namespace folder}/{project folder}") to the project's entry.
using SharedProjectIndex = std::map<std::string, SharedProjectEntry>;

// Exclusive access to the process's index while the returned object lives.
class SharedIndexLock {
 public:
  SharedIndexLock(std::mutex& mutex, SharedProjectIndex& index) : lock_(mutex), index_(index) {}
  SharedProjectIndex& operator*() { return index_; }
  SharedProjectIndex* operator->() { return &index_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SharedProjectIndex& index_;
};

// Blocks until the index is free, then hands it over until the lock goes away.
SharedIndexLock lock_shared_index();

// The synced content: for each file, a digest of the bytes last exchanged with the web service, those
// that a pull wrote or a push had accepted. A local copy whose bytes match holds nothing that the web
// service lacks, so the push skips it (it would only send the pull's own writes back) and the clean-up
// may remove it. One record per process, in memory only and so empty at start, kept across cycles and
// changed one file or project at a time. Keys are the project and file keys of the index. Each call
// takes its lock for one lookup or change.
void record_synced_content(const std::string& project_key, const std::string& file_key,
                           std::string_view bytes);

// Whether the record holds `bytes` for the file.
bool matches_synced_content(const std::string& project_key, const std::string& file_key,
                            std::string_view bytes);

// Whether the record holds bytes for the file at all.
bool knows_synced_content(const std::string& project_key, const std::string& file_key);

// Drops every file of the project from the record.
void forget_synced_project(const std::string& project_key);

// Empties the record. Only tests call this, to start from the state of a new process.
void clear_synced_content();

}  // namespace tulvik
