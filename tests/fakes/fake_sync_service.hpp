// FakeSyncService: the web service's notes and project API with state, on a FakeWebService (a real HTTP
// server on 127.0.0.1). It holds notes, entities (families), projects and project files with their
// times, and answers:
//
//   GET   /api/notes/list                    {"user_id", "base_prefix", "files": [{path, ...}]}
//   GET   /api/notes/file?path={path}        the note's content, or 404
//   POST  /api/notes/push                    stores {path, content} with the current time
//   GET   /api/families                      {"entities": [{id, name, slug}]}
//   GET   /api/projects                      {"projects": [{id, slug, owner_entity_id, is_shared}]}
//   GET   /api/projects/{id}/files           {"files": [{id, path, updated_at}]}
//   GET   /api/projects/{id}/files/{file}    {"file": {...}, "content"}
//   PATCH /api/projects/{id}/files/{file}    409 unless `expected_updated_at` equals the file's
//                                            `updated_at`; else stores the content with a new time
//   POST  /api/projects/{id}/files           creates a file {path, content} (409 when the path exists)
//
// Unknown notes, projects and files are 404. Absent optional members (`last_modified`, `slug`,
// `owner_entity_id`, `is_shared`) are left out of the answers. Every request is recorded by the
// underlying service (`web().requests()`); a route set there with `respond` or `handle` answers
// instead of the state.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_web_service.hpp"

namespace tulvik::testing {

struct FakeNote {
  std::string content;
  std::optional<std::string> last_modified;
};

struct FakeProject {
  std::string id;
  std::string slug;
  std::optional<std::string> owner_entity_id;
  std::optional<bool> is_shared;
};

struct FakeProjectFile {
  std::string id;
  std::string path;
  std::string content;
  std::string updated_at;
};

class FakeSyncService {
 public:
  FakeSyncService();

  std::string base_url() const { return web_.base_url(); }
  FakeWebService& web() { return web_; }

  void set_base_prefix(std::string prefix);
  void put_note(const std::string& path, std::string content, std::optional<std::string> last_modified);
  std::optional<FakeNote> note(const std::string& path) const;

  void add_entity(std::string id, std::optional<std::string> slug);
  // Adds the project, or replaces the one with the same id (its files stay).
  void add_project(FakeProject project);
  // Adds the file to the project, or replaces the project's file with the same id.
  void put_file(const std::string& project_id, FakeProjectFile file);
  std::vector<FakeProjectFile> files(const std::string& project_id) const;

 private:
  FakeResponse serve_project_files(const RecordedRequest& request);
  FakeProjectFile* find_file(const std::string& project_id, const std::string& file_id);

  FakeWebService web_;
  mutable std::mutex mutex_;
  std::string base_prefix_ = "u1";
  std::map<std::string, FakeNote> notes_;
  std::vector<std::pair<std::string, std::optional<std::string>>> entities_;
  std::vector<FakeProject> projects_;
  std::map<std::string, std::vector<FakeProjectFile>> files_;  // project id -> files
  int created_ = 0;
};

}  // namespace tulvik::testing
