// What the journal sync (features/journal) and the shared-project sync (features/shared_sync) share: the
// client of a sync operation, the opening of a pass on the session road, the download decision on
// times, the writing and reading of files below a sync's folder, and ids as URL path segments.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/account/web_session.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "platform/replace.hpp"
#include "support/json_record.hpp"
#include "support/result.hpp"
#include "support/timing.hpp"

namespace tulvik {

// A client with the total time-out of sync operations (`timing.sync_request_timeout`) and no user
// agent. Every sync client of the process shares one set of connections, kept from pass to pass.
net::HttpClient sync_client(const Timing& timing);

class Host;

// An opened sync pass: its folder, and its client with the fresh access token.
struct SyncPass {
  std::filesystem::path root;
  AuthorizedClient web;
};

// Opens a sync pass on `client`, in this order: the stored session (load_session), the pass's folder
// from `resolve_root` (asked only once a session is stored), the fresh session's client
// (authorize_session). The first error is answered as it stands, and no later step runs.
Result<SyncPass> open_sync_pass(Host& host, const net::HttpClient& client,
                                const std::function<Result<std::filesystem::path>()>& resolve_root);

// Whether the attributes of `path` (links followed) can be read: false when nothing is there, and
// for any other failure.
bool attributes_readable(const std::filesystem::path& path);

// Whether the web service's copy of the file `local` below the folder `root` of a sync should replace
// the local one, which was seen as `seen` (platform::see_file_beneath): always when the local file's
// metadata (links followed, platform::entry_info_beneath for a link) cannot be read, or it lies outside
// `root`; never when the remote time is absent or not RFC 3339; otherwise only when the remote instant,
// its offset applied, lies strictly after the local file's last-write time (nanoseconds compared).
bool should_download(const std::filesystem::path& root, const std::filesystem::path& local,
                     const platform::SeenFile& seen, const std::optional<std::string>& remote_time);

// Writes a file below the folder `root` of a sync: makes its missing parent folders, then replaces its
// content so that a failure leaves the old content (write_note_file_beneath: neither the folders nor
// the file are reached through a link that leads out of `root`). False, with nothing made or written,
// when the file's folder, links resolved, lies outside `root`. Errors: io_error with the system's text.
Result<bool> write_synced_file(const std::filesystem::path& root, const std::filesystem::path& file,
                               std::string_view bytes);

// The name of the conflict copy of `file` made now, in the same folder: "{stem}.conflict-{unix
// seconds}.md", the stem being the file name without its last extension, or "file" where that is not
// UTF-8 text.
std::filesystem::path conflict_copy_name(const std::filesystem::path& file);

// Replaces a file below the folder `root` of a sync with `bytes` as write_synced_file reaches it, but
// only while it is `decided`, the file looked at when the download was decided on
// (platform::see_file_beneath, platform::replace_staged_files); a file saved after that look and brought
// out by the replacement is kept as its conflict copy (conflict_copy_name), and so is the decided file
// itself when `keep_replaced`. The outcome, or none,
// with nothing made or written, when the file's folder lies outside `root`. A crash may bring the old
// content back, never a part of the new. Errors: io_error with the system's text.
Result<std::optional<platform::Replacement>> replace_synced_file(const std::filesystem::path& root,
                                                                 const std::filesystem::path& file,
                                                                 std::string_view bytes,
                                                                 const platform::SeenFile& decided,
                                                                 bool keep_replaced);

// Stages a downloaded note below the journal folder `root` the same way, writing its new content beside
// it, to be put in place with the others of its batch by place_staged_notes. Errors: "path escapes notes
// root" when the note's folder, links resolved, lies outside `root` (nothing is made there); io_error
// with the system's text.
Result<platform::StagedFile> stage_downloaded_note(const std::filesystem::path& root,
                                                   const std::filesystem::path& file, std::string_view bytes);

// Reads a whole file below the folder `root` of a sync as UTF-8 text (platform::read_file_beneath: not
// through a link that leads out of `root`). Errors: `escapes` when the file, links resolved, lies
// outside `root`; io_error with the system's text, or with "stream did not contain valid UTF-8".
Result<std::string> read_synced_text(const std::filesystem::path& root, const std::filesystem::path& file,
                                     std::string_view escapes);

// Puts staged notes in place, each only while its note is the one decided on (as replace_synced_file
// does, without `keep_replaced`), with one flush of the
// disk for all (platform::replace_staged_files): a crash may bring a note's old content back (the next
// pass fetches it again), never a part of the new. Element k is the outcome of notes[k]; errors:
// io_error with the system's text.
std::vector<Result<platform::Replacement>> place_staged_notes(std::vector<platform::StagedReplacement>& notes);

// Reads every item of the JSON array `items` with `read_item` (json -> Result<T>). Errors: "invalid
// type: ..., expected a sequence" for anything but an array, or the first item's error.
template <class T, class ReadItem>
Result<std::vector<T>> read_items(const nlohmann::json& items, ReadItem&& read_item) {
  if (!items.is_array()) return fail("invalid type: " + describe_json_value(items) + ", expected a sequence");
  std::vector<T> list;
  for (const nlohmann::json& item : items) {
    Result<T> read = read_item(item);
    if (!read) return read.take_error();
    list.push_back(std::move(*read));
  }
  return list;
}

// An id from the web service as one URL path segment: percent-encoded except for the unreserved
// characters, and "." and ".." written as "%2E" and "%2E%2E", so that no id can name another endpoint.
// Ordinary ids (letters, digits, "-", "_") come out unchanged. Error: "http: empty id in request path".
Result<std::string> id_segment(std::string_view id);

}  // namespace tulvik
