/*
 * Steps that a journal pass and a shared-project pass have in common, from opening the session to
 * putting files in place. Writes go through the folder walk of local_notes.cpp, which answers an
 * error, an empty or false result for a folder outside the root, or success; the functions here
 * keep these apart and turn system errors into io_error. A download is first judged by
 * should_download on a look at the file, then staged, then put in place against that same look.
 */
#include "features/journal/sync_support.hpp"

#include <fmt/format.h>

#include "features/account/web_session.hpp"
#include "features/account/web_api.hpp"
#include "features/journal/local_notes.hpp"
#include "platform/beneath.hpp"
#include "support/percent.hpp"
#include "support/rfc3339.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;

// The static is initialised once even when two passes call this together; each call then takes its
// own time-out through with_options.
net::HttpClient sync_client(const Timing& timing) {
  // Never dropped, so that a pass reuses the connections of the passes before it, also while detached
  // passes still run as the process exits.
  static const net::HttpClient* connections = new net::HttpClient();
  return connections->with_options({timing.sync_request_timeout, {}});
}

Result<SyncPass> open_sync_pass(Host& host, const net::HttpClient& client,
                                const std::function<Result<fs::path>()>& resolve_root) {
  auto session = load_session(host);
  if (!session) return session.take_error();
  auto root = resolve_root();
  if (!root) return root.take_error();
  auto web = authorize_session(host, client, std::move(*session));
  if (!web) return web.take_error();
  return SyncPass{std::move(*root), std::move(*web)};
}

bool attributes_readable(const fs::path& path) {
  std::error_code error;
  // The left side runs first, so `error` is filled before it is read.
  return fs::status(path, error).type() != fs::file_type::not_found && !error;
}

bool should_download(const fs::path& root, const fs::path& local, const platform::SeenFile& seen,
                     const std::optional<std::string>& remote_time) {
  if (!seen.present) return true;
  UtcTime local_time = seen.modified;
  // A link's own time says nothing about the note's content, so the target's time is compared
  // instead.
  if (seen.link) {
    auto info = platform::entry_info_beneath(root, local);
    if (!info || !*info) return true;
    local_time = (*info)->modified;
  }
  if (!remote_time) return false;
  auto remote = parse_rfc3339(*remote_time);
  if (!remote) return false;
  // "2026-12-14T10:00:00+02:00" is 08:00 UTC, so a local file of 09:00 UTC stays; equal times also
  // keep the local file.
  return *remote > local_time;
}

Result<platform::StagedFile> stage_downloaded_note(const fs::path& root, const fs::path& file,
                                                   std::string_view bytes) {
  auto staged = stage_note_file_beneath(root, file, bytes);
  if (!staged) return io_error(staged.error());
  if (!*staged) return fail(std::string(kEscapesNotesRoot));
  return std::move(**staged);
}

std::vector<Result<platform::Replacement>> place_staged_notes(std::vector<platform::StagedReplacement>& notes) {
  std::vector<Result<platform::Replacement>> outcomes = platform::replace_staged_files(notes, conflict_copy_name);
  for (Result<platform::Replacement>& outcome : outcomes) {
    // Rewritten in place, so that outcomes keep the positions of their notes.
    if (!outcome) outcome = io_error(outcome.error());
  }
  return outcomes;
}

Result<bool> write_synced_file(const fs::path& root, const fs::path& file, std::string_view bytes) {
  auto written = write_note_file_beneath(root, file, bytes);
  if (!written) return io_error(written.error());
  return written;
}

fs::path conflict_copy_name(const fs::path& file) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
  std::string stem = file.stem().native();
  if (!is_valid_utf8(stem)) stem = "file";
  // "14.md" saved over at second 1800000000 gives "14.conflict-1800000000.md"; the "md" extension
  // makes the copy a note that find_local_notes lists.
  return fmt::format("{}.conflict-{}.md", stem, seconds);
}

Result<std::optional<platform::Replacement>> replace_synced_file(const fs::path& root, const fs::path& file,
                                                                 std::string_view bytes,
                                                                 const platform::SeenFile& decided,
                                                                 bool keep_replaced) {
  auto staged = stage_note_file_beneath(root, file, bytes);
  if (!staged) return io_error(staged.error());
  // An empty result means the folder lies outside `root`, which the caller must tell apart from an
  // error.
  if (!*staged) return std::optional<platform::Replacement>();
  std::vector<platform::StagedReplacement> one;
  // A batch of one, so front() below is this file's outcome.
  one.push_back({std::move(**staged), decided, keep_replaced});
  auto replaced = platform::replace_staged_files(one, conflict_copy_name);
  if (!replaced.front()) return io_error(replaced.front().error());
  return std::optional<platform::Replacement>(*replaced.front());
}

Result<std::string> read_synced_text(const fs::path& root, const fs::path& file, std::string_view escapes) {
  auto content = platform::read_file_beneath(root, file);
  if (!content) return io_error(content.error());
  if (!*content) return fail(std::string(escapes));
  if (!is_valid_utf8(**content)) return io_error("stream did not contain valid UTF-8");
  return std::move(**content);
}

Result<std::string> id_segment(std::string_view id) {
  if (id.empty()) return http_error("empty id in request path");
  // percent_encode leaves dots alone, so the two dot names are written out here; "a/b" becomes
  // "a%2Fb" and stays one segment.
  if (id == ".") return std::string("%2E");
  if (id == "..") return std::string("%2E%2E");
  return percent_encode(id);
}

}  // namespace tulvik
