// The web service's project API as the shared-project pull reads it: the records of its answers and the
// four GET requests. Members are matched by exact name, others ignored, absent and null the same for
// optional ones; a body with a missing required member, a member given twice or a wrong type is
// unreadable as a whole.
//
// Every request goes out on the cycle's client with its access token. Errors (web-service errors): "http: "
// with the client's text when no response came; "http: {label} {status}" for a status outside 200 to
// 299; "decode: " with the client's text for a body that is not the expected record. Ids enter the URL
// as path segments (id_segment, features/journal/sync_support.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/journal/sync_support.hpp"
#include "support/result.hpp"

namespace tulvik {

struct EntitySummary {
  std::string id;
  std::optional<std::string> slug;
};

struct ProjectSummary {
  std::string id;
  std::string slug;
  std::optional<std::string> owner_entity_id;
  bool is_shared = false;  // true only when the answer said true
};

struct ProjectFile {
  std::string id;
  std::string path;        // project-relative, "/" between components
  std::string updated_at;  // RFC 3339 text as given
};

// GET /api/families (label "/api/families").
Result<std::vector<EntitySummary>> fetch_entities(const AuthorizedClient& web);
// GET /api/projects (label "/api/projects").
Result<std::vector<ProjectSummary>> fetch_projects(const AuthorizedClient& web);
// GET /api/projects/{id}/files (label "/api/projects/{id}/files", with the id as received).
Result<std::vector<ProjectFile>> fetch_project_files(const AuthorizedClient& web,
                                                     std::string_view project_id);
// GET /api/projects/{id}/files/{file id}, sent by the caller (AuthorizedClient::send_in_window), and
// the file's whole content read from its answer (label "file fetch").
Result<net::HttpRequest> file_content_request(const AuthorizedClient& web, std::string_view project_id,
                                              std::string_view file_id);
Result<std::string> read_file_content(Result<net::HttpResponse> answer);

}  // namespace tulvik
