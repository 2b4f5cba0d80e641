/*
 * Simulates the sync web service with state that both HTTP requests and test calls change. The
 * constructor binds the routes to lambdas that build JSON from the containers, and the paths below
 * a project go to `serve_project_files`, which tells the operations apart by path depth and
 * method. Handlers and test methods lock `mutex_` once for their whole work on the state, so a
 * test sees a push or an edit complete or not at all. Edits and pushes stamp the current time,
 * which later requests compare against.
 */
#include "fakes/fake_sync_service.hpp"

#include <nlohmann/json.hpp>

#include "support/rfc3339.hpp"

namespace tulvik::testing {

using nlohmann::json;

namespace {

FakeResponse ok(const json& body) { return {200, body.dump()}; }

FakeResponse status(int code) { return {code, ""}; }

// The record leaves out the content, so listings and the answers to writes carry metadata alone.
json file_record(const FakeProjectFile& file) {
  return {{"id", file.id}, {"path", file.path}, {"updated_at", file.updated_at}};
}

// The parts of a path below "/api/projects/", split at "/".
std::vector<std::string> parts_below(const std::string& path, const std::string& prefix) {
  std::vector<std::string> parts;
  size_t start = prefix.size();
  for (;;) {
    // "/api/projects/p1/files/f2" gives "p1", "files" and "f2". A trailing slash adds an empty
    // last part, which counts towards the number of parts.
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

FakeSyncService::FakeSyncService() {
  web_.handle("GET", "/api/notes/list", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // An explicit array makes an empty listing "[]"; a default json value would be written as
    // null.
    json files = json::array();
    for (const auto& [path, note] : notes_) {
      json file{{"path", path}, {"size", note.content.size()}, {"etag", nullptr}};
      if (note.last_modified) file["last_modified"] = *note.last_modified;
      files.push_back(file);
    }
    return ok({{"user_id", "user-1"}, {"base_prefix", base_prefix_}, {"files", files}});
  });
  web_.handle("GET", "/api/notes/file", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto path = request.query.find("path");
    // A request without `path` is treated like one for an unknown note and gets the 404.
    auto note = path == request.query.end() ? notes_.end() : notes_.find(path->second);
    if (note == notes_.end()) return status(404);
    return FakeResponse{200, note->second.content, "text/markdown"};
  });
  web_.handle("POST", "/api/notes/push", [this](const RecordedRequest& request) {
    json body = json::parse(request.body);
    std::lock_guard lock(mutex_);
    // A push overwrites the stored note without comparing times, unlike PATCH on a project file.
    notes_[body["path"]] = {body["content"], format_rfc3339(utc_now())};
    return ok({{"ok", true}});
  });
  web_.handle("GET", "/api/families", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    json entities = json::array();
    for (const auto& [id, slug] : entities_) {
      json entity{{"id", id}, {"name", "Name of " + id}};
      if (slug) entity["slug"] = *slug;
      entities.push_back(entity);
    }
    return ok({{"entities", entities}});
  });
  web_.handle("GET", "/api/projects", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    json projects = json::array();
    for (const FakeProject& project : projects_) {
      json record{{"id", project.id}, {"slug", project.slug}};
      if (project.owner_entity_id) record["owner_entity_id"] = *project.owner_entity_id;
      if (project.is_shared) record["is_shared"] = *project.is_shared;
      projects.push_back(record);
    }
    return ok({{"projects", projects}});
  });
  for (const char* method : {"GET", "PATCH", "POST"}) {
    // The prefix ends in a slash, so it does not cover the project list at "/api/projects".
    web_.handle_prefix(method, "/api/projects/",
                       [this](const RecordedRequest& request) { return serve_project_files(request); });
  }
}

// Two parts address a project's file list and three a single file; other shapes and methods end in
// 404. The lock is held to the end because `files` and `file` point into `files_`.
FakeResponse FakeSyncService::serve_project_files(const RecordedRequest& request) {
  std::vector<std::string> parts = parts_below(request.path, "/api/projects/");
  if (parts.size() < 2 || parts[1] != "files") return status(404);
  const std::string& project_id = parts[0];
  std::lock_guard lock(mutex_);
  auto project = files_.find(project_id);
  // A project without files still has an entry, made by `add_project`, and so gets an empty list
  // instead of this 404.
  if (project == files_.end()) return status(404);
  std::vector<FakeProjectFile>& files = project->second;

  if (parts.size() == 2 && request.method == "GET") {
    json list = json::array();
    for (const FakeProjectFile& file : files) list.push_back(file_record(file));
    return ok({{"files", list}});
  }
  if (parts.size() == 2 && request.method == "POST") {
    json body = json::parse(request.body);
    for (const FakeProjectFile& file : files) {
      if (file.path == body["path"]) return status(409);
    }
    // The counter is shared by all projects, so ids made here do not repeat between them:
    // "created-1" in one, "created-2" in the next.
    files.push_back(
        {"created-" + std::to_string(++created_), body["path"], body["content"], format_rfc3339(utc_now())});
    return ok(file_record(files.back()));
  }
  if (parts.size() != 3) return status(404);
  FakeProjectFile* file = find_file(project_id, parts[2]);
  if (file == nullptr) return status(404);
  if (request.method == "GET") return ok({{"file", file_record(*file)}, {"content", file->content}});
  if (request.method != "PATCH") return status(404);
  json body = json::parse(request.body);
  // This is the optimistic lock: a client that last saw an older `updated_at` gets 409 and the
  // content stays as it is. A body without `expected_updated_at` yields null, which differs from
  // any time string, so it is refused too.
  if (body["expected_updated_at"] != file->updated_at) return status(409);
  file->content = body["content"];
  file->updated_at = format_rfc3339(utc_now());
  // The answer carries the new time, which the client must send as `expected_updated_at` in its
  // next PATCH.
  return ok(file_record(*file));
}

// The caller must hold `mutex_`. The pointer goes into the project's vector and is valid until
// that vector changes. Looking up an unknown project creates an empty file list for it.
FakeProjectFile* FakeSyncService::find_file(const std::string& project_id, const std::string& file_id) {
  for (FakeProjectFile& file : files_[project_id]) {
    if (file.id == file_id) return &file;
  }
  return nullptr;
}

void FakeSyncService::set_base_prefix(std::string prefix) {
  std::lock_guard lock(mutex_);
  base_prefix_ = std::move(prefix);
}

void FakeSyncService::put_note(const std::string& path, std::string content,
                               std::optional<std::string> last_modified) {
  std::lock_guard lock(mutex_);
  notes_[path] = {std::move(content), std::move(last_modified)};
}

std::optional<FakeNote> FakeSyncService::note(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = notes_.find(path);
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

void FakeSyncService::add_entity(std::string id, std::optional<std::string> slug) {
  std::lock_guard lock(mutex_);
  entities_.emplace_back(std::move(id), std::move(slug));
}

void FakeSyncService::add_project(FakeProject project) {
  std::lock_guard lock(mutex_);
  // Creates an empty file list for a new project and leaves an existing one alone. It must come
  // before the moves below, which take `project.id` away.
  files_[project.id];
  for (FakeProject& existing : projects_) {
    if (existing.id == project.id) {
      existing = std::move(project);
      return;
    }
  }
  projects_.push_back(std::move(project));
}

void FakeSyncService::put_file(const std::string& project_id, FakeProjectFile file) {
  std::lock_guard lock(mutex_);
  FakeProjectFile* existing = find_file(project_id, file.id);
  if (existing != nullptr) {
    *existing = std::move(file);
  } else {
    // This works for a project that was not added, too: its files are then served, but the project
    // is missing from the project list.
    files_[project_id].push_back(std::move(file));
  }
}

std::vector<FakeProjectFile> FakeSyncService::files(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  // `find` is used because `operator[]` would insert an entry and is not available in a const
  // method.
  auto it = files_.find(project_id);
  return it == files_.end() ? std::vector<FakeProjectFile>() : it->second;
}

}  // namespace tulvik::testing
