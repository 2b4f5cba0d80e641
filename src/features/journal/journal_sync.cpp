#include "features/journal/journal_sync.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/journal/sync_support.hpp"
#include "features/account/web_api.hpp"
#include "host/host.hpp"
#include "features/journal/local_notes.hpp"
#include "platform/files.hpp"
#include "platform/replace.hpp"
#include "state/app_state.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/percent.hpp"
#include "support/rfc3339.hpp"
#include "platform/runtime.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<FieldSpec, 3> kListFields{{
    {"user_id", FieldKind::Text, true},
    {"base_prefix", FieldKind::Text, true},
    {"files", FieldKind::Any, true},
}};

constexpr std::array<FieldSpec, 4> kRemoteFileFields{{
    {"path", FieldKind::Text, true},
    {"last_modified", FieldKind::Text, false},
    {"size", FieldKind::UInt64, false},
    {"etag", FieldKind::Text, false},
}};

struct RemoteFile {
  std::string path;
  std::optional<std::string> last_modified;
};

struct NoteList {
  std::string base_prefix;
  std::vector<RemoteFile> files;
};

// What a pass needs for its requests and files.
struct PassContext {
  AuthorizedClient web;
  fs::path root;              // the journal folder
  std::string remote_prefix;  // base_prefix followed by "/"
  const NotesSyncHooks& hooks;
};

Result<RemoteFile> read_remote_file(const json& value) {
  auto record = read_record(value, "RemoteFile", kRemoteFileFields);
  if (!record) return record.take_error();
  return RemoteFile{record->get<std::string>("path"), record->optional<std::string>("last_modified")};
}

Result<NoteList> read_note_list(const json& value) {
  auto record = read_record(value, "ListResponse", kListFields);
  if (!record) return record.take_error();
  auto files = read_items<RemoteFile>(record->at("files"), read_remote_file);
  if (!files) return files.take_error();
  return NoteList{record->get<std::string>("base_prefix"), std::move(*files)};
}

// The journal folder, with its failures as io errors.
Result<fs::path> journal_root() {
  auto root = make_notes_root();
  if (!root) return io_error(root.error());
  return root;
}

Result<NoteList> fetch_note_list(const PassContext& pass) {
  auto response = pass.web.send({"GET", pass.web.url("/api/notes/list")});
  if (!response) return response.take_error();
  if (!response->success())
    return http_error("/api/notes/list returned " + http_status_text(response->status));
  auto list = net::decode_json_body(*response, read_note_list);
  if (!list) return http_error(list.error());
  return list;
}

// A listed path below the remote prefix is taken relative to it; any other path as it stands.
std::string relative_to_prefix(const std::string& path, std::string_view prefix) {
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// Whether a listed relative path would leave the journal folder: absolute, beginning with a drive or a
// separator, or holding a ".." component ("/" and "\" both separate).
bool leaves_journal(std::string_view rel) {
  if (rel.empty()) return false;
  if (rel.front() == '/' || rel.front() == '\\') return true;
  if (rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':') return true;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find_first_of("/\\", start);
    if (rel.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::string with_forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

net::HttpRequest note_request(const PassContext& pass, const RemoteFile& file) {
  return {"GET", pass.web.url("/api/notes/file?path=") + percent_encode_path(file.path)};
}

// Stages the fetched note's new content at `local` (stage_downloaded_note).
Result<platform::StagedFile> stage_note(const PassContext& pass, const RemoteFile& file, const fs::path& local,
                                        Result<net::HttpResponse> response) {
  if (!response) return response.take_error();
  if (!response->success()) {
    return http_error(fmt::format("download {} -> {}", file.path, http_status_text(response->status)));
  }
  if (response->body_error) return http_error(*response->body_error);
  return stage_downloaded_note(pass.root, local, response->body);
}

struct Download {
  const RemoteFile* file;
  fs::path local;
  platform::SeenFile decided;  // the local note as the download decision saw it
  std::optional<platform::StagedFile> staged;
  Result<void> done;
};

// Downloads whose local paths differ.
struct DownloadBatch {
  std::vector<Download> downloads;
  std::set<fs::path> paths;
};

// Runs the batch's downloads through the client's window (each note is staged as it is taken), puts the
// fetched notes in place together, then logs the failures in list order and empties the batch.
void run_downloads(const PassContext& pass, DownloadBatch& batch) {
  std::vector<Download>& downloads = batch.downloads;
  auto request = [&](size_t i) -> Result<net::HttpRequest> { return note_request(pass, *downloads[i].file); };
  auto take = [&](size_t i, Result<net::HttpResponse> answer) {
    auto staged = stage_note(pass, *downloads[i].file, downloads[i].local, std::move(answer));
    if (staged) {
      downloads[i].staged = std::move(*staged);
    } else {
      downloads[i].done = staged.take_error();
    }
    return true;
  };
  pass.web.send_in_window(downloads.size(), request, take);
  std::vector<platform::StagedReplacement> notes;
  std::vector<Download*> fetched;
  notes.reserve(downloads.size());
  fetched.reserve(downloads.size());
  for (Download& d : downloads) {
    if (!d.staged) continue;
    if (pass.hooks.replacing) pass.hooks.replacing(d.local);
    notes.push_back({std::move(*d.staged), d.decided, false});
    fetched.push_back(&d);
  }
  // A note kept because it changed since the decision is no failure: it is newer than the download.
  std::vector<Result<platform::Replacement>> placed = place_staged_notes(notes);
  for (size_t k = 0; k < fetched.size(); ++k) {
    if (!placed[k]) fetched[k]->done = placed[k].take_error();
  }
  for (const Download& d : downloads) {
    if (!d.done) logf("download failed for {}: {}", d.file->path, d.done.error());
  }
  batch = {};
}

// Downloads in batches of notes with distinct local paths; a note whose path is already in the batch
// waits for it, so that its download decision sees the earlier note's file as a pass one by one would.
// A note refused for its characters also ends the batch, so that its line follows those before it.
void download_listed(const PassContext& pass, const fs::path& root, const NoteList& list,
                     std::set<std::string>& remote_set) {
  DownloadBatch batch;
  for (const RemoteFile& file : list.files) {
    std::string rel = relative_to_prefix(file.path, pass.remote_prefix);
    remote_set.insert(rel);
    auto characters = check_path_characters(rel);
    if (!characters) {
      run_downloads(pass, batch);
      logf("download failed for {}: {}", file.path, characters.error());
      continue;
    }
    if (leaves_journal(rel)) continue;
    fs::path local = root / with_forward_slashes(rel);
    if (batch.paths.count(local) > 0) run_downloads(pass, batch);
    // The decision is taken on this look, so that a save after it is seen at the replacement.
    platform::SeenFile decided = platform::see_file_beneath(root, local);
    if (!should_download(root, local, decided, file.last_modified)) continue;
    batch.paths.insert(local);
    batch.downloads.push_back({&file, std::move(local), decided, std::nullopt, {}});
  }
  run_downloads(pass, batch);
}

Result<net::HttpRequest> push_request(const PassContext& pass, const fs::path& file, const std::string& rel) {
  auto content = read_synced_text(pass.root, file, kEscapesNotesRoot);
  if (!content) return content.take_error();
  json body{{"path", pass.remote_prefix + rel}, {"content", std::move(*content)}};
  return net::json_request("POST", pass.web.url("/api/notes/push"), body);
}

Result<void> push_outcome(const PassContext& pass, const std::string& rel, Result<net::HttpResponse> response) {
  if (!response) return response.take_error();
  if (!response->success()) {
    return http_error(fmt::format("push {} -> {}", pass.remote_prefix + rel, http_status_text(response->status)));
  }
  return {};
}

struct Upload {
  fs::path local;
  std::string rel;
  Result<void> done;
  platform::SeenFile read_as{};  // the file as it stood just before it was read
  bool changed = false;          // since then: the bytes sent may not be its latest
};

// Sends the uploads of `round` through the client's window, noting which files changed while they were
// read and sent.
void send_uploads(const PassContext& pass, const std::vector<Upload*>& round) {
  auto request = [&](size_t i) -> Result<net::HttpRequest> {
    Upload& u = *round[i];
    if (!u.done) return fail(u.done.error());
    u.read_as = platform::see_file_beneath(pass.root, u.local);
    auto sent = push_request(pass, u.local, u.rel);
    if (pass.hooks.read) pass.hooks.read(u.local);
    return sent;
  };
  auto take = [&](size_t i, Result<net::HttpResponse> answer) {
    Upload& u = *round[i];
    u.done = push_outcome(pass, u.rel, std::move(answer));
    u.changed = u.done && platform::see_file_beneath(pass.root, u.local) != u.read_as;
    return true;
  };
  pass.web.send_in_window(round.size(), request, take);
}

// Uploads every local Markdown file whose relative path the list lacks, in the order that
// `list_local_notes` finds them, and sends again, until none changed meanwhile, each file that changed
// while it was read and sent. A name that the page could not write (a control character) is not sent:
// its failure line stands in its place.
void upload_unlisted(const PassContext& pass, const std::set<std::string>& remote_set) {
  std::vector<Upload> uploads;
  for (const LocalNote& note : find_local_notes(pass.root)) {
    std::string rel = with_forward_slashes(utf8_lossy(note.path.native()));
    if (rel.empty() || remote_set.count(rel) > 0) continue;
    Result<void> characters = check_path_characters(rel);
    uploads.push_back({pass.root / note.path, std::move(rel), std::move(characters)});
  }
  std::vector<Upload*> round;
  for (Upload& u : uploads) round.push_back(&u);
  while (!round.empty()) {
    send_uploads(pass, round);
    std::erase_if(round, [](const Upload* u) { return !u->changed; });
  }
  for (const Upload& u : uploads) {
    if (!u.done) logf("upload failed for {}: {}", u.rel, u.done.error());
  }
}

// One pass between the status steps: running before it, idle and the time (or the error) after it.
Result<void> run_pass_with_status(Host& host, AppState& state) {
  state.sync_state.set({NotesSyncState::Kind::Running, {}});
  auto done = run_notes_sync(host, state);
  if (done) {
    state.sync_state.set({NotesSyncState::Kind::Idle, {}});
    state.last_sync.set(utc_now());
  } else {
    state.sync_state.set({NotesSyncState::Kind::Error, done.error()});
  }
  return done;
}

std::string status_text(const NotesSyncState& state) {
  switch (state.kind) {
    case NotesSyncState::Kind::Idle:
      return "idle";
    case NotesSyncState::Kind::Running:
      return "running";
    case NotesSyncState::Kind::Error:
      return "error: " + state.error;
  }
  return {};
}

}  // namespace

Result<void> run_notes_sync(Host& host, AppState&, const NotesSyncHooks& hooks) {
  net::HttpClient client = sync_client(host.settings().timing);
  auto opened = open_sync_pass(host, client, journal_root);
  if (!opened) return opened.take_error();

  PassContext pass{opened->web, opened->root, {}, hooks};
  auto list = fetch_note_list(pass);
  if (!list) return list.take_error();
  pass.remote_prefix = list->base_prefix + "/";

  std::set<std::string> remote_set;
  download_listed(pass, opened->root, *list, remote_set);
  upload_unlisted(pass, remote_set);
  return {};
}

Result<Answer> trigger_sync(Host& host, AppState& state, const CommandArgs&) {
  auto done = run_pass_with_status(host, state);
  if (!done) return done.take_error();
  return Answer();
}

Result<Answer> sync_status(Host&, AppState& state, const CommandArgs&) {
  std::lock_guard state_lock(state.sync_state.mutex());
  std::lock_guard time_lock(state.last_sync.mutex());
  const std::optional<UtcTime>& last = state.last_sync.unsafe_value();
  Answer record;
  record["status"] = status_text(state.sync_state.unsafe_value());
  record["last_sync"] = last ? Answer(format_rfc3339(*last)) : Answer();
  return record;
}

void notes_sync_loop(Host& host, AppState& state, const Timing& timing, std::stop_token stop) {
  if (!sleep_for(timing.notes_sync_first, stop)) return;
  do {
    static_cast<void>(run_pass_with_status(host, state));
  } while (sleep_for(timing.notes_sync_interval, stop));
}

}  // namespace tulvik
