/*
 * Turns the web service's JSON answers into the plain records that the rest of the sync works
 * with. Each fetch builds a URL, sends a GET through the client it was given and hands the answer
 * to a reader for the expected record; lists share one reader that applies an item reader to the
 * elements. File content takes the same route in two halves, because the caller sends that request
 * itself: one function builds it, another reads its answer. A failure at any step is returned as
 * an error in place of the record.
 */
#include "shared_sync_api.hpp"

#include <array>

#include <fmt/format.h>

#include "features/account/web_api.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;

namespace {

// `name` is required although read_entity does not copy it, so an entity without one makes the
// whole list unreadable.
constexpr std::array<FieldSpec, 3> kEntityFields{{
    {"id", FieldKind::Text, true},
    {"name", FieldKind::Text, true},
    {"slug", FieldKind::Text, false},
}};

constexpr std::array<FieldSpec, 4> kProjectFields{{
    {"id", FieldKind::Text, true},
    {"slug", FieldKind::Text, true},
    {"owner_entity_id", FieldKind::Text, false},
    {"is_shared", FieldKind::Bool, false},
}};

constexpr std::array<FieldSpec, 3> kFileFields{{
    {"id", FieldKind::Text, true},
    {"path", FieldKind::Text, true},
    {"updated_at", FieldKind::Text, true},
}};

// `file` passes here whatever its type, because read_file checks its shape in a second step.
constexpr std::array<FieldSpec, 2> kFileWithContentFields{{
    {"file", FieldKind::Any, true},
    {"content", FieldKind::Text, true},
}};

Result<EntitySummary> read_entity(const json& value) {
  auto record = read_record(value, "EntitySummary", kEntityFields);
  if (!record) return record.take_error();
  return EntitySummary{record->get<std::string>("id"), record->optional<std::string>("slug")};
}

Result<ProjectSummary> read_project(const json& value) {
  auto record = read_record(value, "ProjectSummary", kProjectFields);
  if (!record) return record.take_error();
  return ProjectSummary{record->get<std::string>("id"), record->get<std::string>("slug"),
                        record->optional<std::string>("owner_entity_id"),
                        record->optional<bool>("is_shared").value_or(false)};
}

Result<ProjectFile> read_file(const json& value) {
  auto record = read_record(value, "ProjectFile", kFileFields);
  if (!record) return record.take_error();
  return ProjectFile{record->get<std::string>("id"), record->get<std::string>("path"),
                     record->get<std::string>("updated_at")};
}

// The nested file record is checked and then dropped: content that comes beside a malformed `file`
// is an error, not a result.
Result<std::string> read_file_with_content(const json& value) {
  auto record = read_record(value, "FileWithContent", kFileWithContentFields);
  if (!record) return record.take_error();
  auto file = read_file(record->at("file"));
  if (!file) return file.take_error();
  return record->get<std::string>("content");
}

// Reads an object with one required member `name`, an array whose items `read_item` reads.
template <class T, class ReadItem>
Result<std::vector<T>> read_list(const json& value, std::string_view record, std::string_view name,
                                 ReadItem read_item) {
  // Any leaves the type of the member open at this point; its elements are left to read_items.
  const std::array<FieldSpec, 1> fields{{{name, FieldKind::Any, true}}};
  auto list = read_record(value, record, fields);
  if (!list) return list.take_error();
  return read_items<T>(list->at(name), read_item);
}

// Reads the answer to a GET with `read`; a status outside 200 to 299 fails with "{label} {status}".
template <class Read>
auto read_answer(Result<net::HttpResponse> response, std::string_view label, Read read)
    -> decltype(read(std::declval<const json&>())) {
  // The return type is that of `read`, so a reader has to return a Result that these errors
  // convert to.
  if (!response) return response.take_error();
  // Judged before the body, so an error answer whose body is not JSON is reported by its status
  // and not as a decode failure.
  if (!response->success())
    return http_error(fmt::format("{} {}", label, http_status_text(response->status)));
  auto record = net::decode_json_body(*response, read);
  if (!record) return web_error(ErrorKind::Decode, record.error());
  return record;
}

// GETs `url` and reads the body with `read` (read_answer).
template <class Read>
auto get_record(const AuthorizedClient& web, const std::string& url, std::string_view label, Read read)
    -> decltype(read(std::declval<const json&>())) {
  return read_answer(web.send({"GET", url}), label, read);
}

}  // namespace

Result<std::vector<EntitySummary>> fetch_entities(const AuthorizedClient& web) {
  // The path says families while the body's member is `entities`; both are names on the wire.
  return get_record(web, web.url("/api/families"), "/api/families", [](const json& value) {
    return read_list<EntitySummary>(value, "EntitiesResponse", "entities", read_entity);
  });
}

Result<std::vector<ProjectSummary>> fetch_projects(const AuthorizedClient& web) {
  return get_record(web, web.url("/api/projects"), "/api/projects", [](const json& value) {
    return read_list<ProjectSummary>(value, "ProjectsResponse", "projects", read_project);
  });
}

Result<std::vector<ProjectFile>> fetch_project_files(const AuthorizedClient& web,
                                                     std::string_view project_id) {
  // An id that id_segment refuses ends the call before a request goes out.
  auto segment = id_segment(project_id);
  if (!segment) return segment.take_error();
  return get_record(web, web.url("/api/projects/" + *segment + "/files"),
                    fmt::format("/api/projects/{}/files", project_id), [](const json& value) {
                      return read_list<ProjectFile>(value, "ProjectFilesResponse", "files", read_file);
                    });
}

Result<net::HttpRequest> file_content_request(const AuthorizedClient& web, std::string_view project_id,
                                              std::string_view file_id) {
  // The project id is checked first, so its error is the one reported when both ids are refused.
  auto project = id_segment(project_id);
  if (!project) return project.take_error();
  auto file = id_segment(file_id);
  if (!file) return file.take_error();
  return net::HttpRequest{"GET", web.url("/api/projects/" + *project + "/files/" + *file)};
}

// Takes the Result as it came from sending, so a failed send comes out as its own error.
Result<std::string> read_file_content(Result<net::HttpResponse> answer) {
  return read_answer(std::move(answer), "file fetch", read_file_with_content);
}

}  // namespace tulvik
