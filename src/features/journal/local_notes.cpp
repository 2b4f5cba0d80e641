#include "features/journal/local_notes.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "features/account/web_api.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "support/rfc3339.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// New notes get the usual mode of a new file (less the umask); an existing note keeps its own.
constexpr fs::perms kNoteMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;

// Makes `folder` with its parents unless something of that name exists (links followed).
Result<void> make_folder_unless_present(const fs::path& folder) {
  std::error_code error;
  if (fs::exists(folder, error)) return {};
  fs::create_directories(folder, error);
  if (error) return fail(os_error_text(error.value()));
  return {};
}

// `path` with its links resolved: the canonical form of its deepest existing ancestor followed by the
// names below that ancestor. A path of which nothing exists stays as it is.
fs::path resolve_links(const fs::path& path) {
  fs::path existing = path;
  fs::path below;
  for (;;) {
    auto canonical = platform::canonical_path(existing);
    if (canonical) return below.empty() ? *canonical : *canonical / below;
    if (!existing.has_relative_path()) return path;
    below = below.empty() ? existing.filename() : existing.filename() / below;
    existing = existing.parent_path();
  }
}

// The names of a path, its root included; empty names (repeated or trailing separators) and "." left out.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

bool lies_inside(const fs::path& folder, const fs::path& root) {
  std::vector<fs::path> f = components(folder);
  std::vector<fs::path> r = components(root);
  return r.size() <= f.size() && std::equal(r.begin(), r.end(), f.begin());
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

bool is_control_character(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A file (links followed) with the extension "md"; a link counts only when its file lies inside the
// journal folder, whose canonical form is `resolved_root`.
bool is_note(const fs::directory_entry& entry, const fs::path& resolved_root) {
  std::error_code error;
  if (entry.path().extension() != ".md" || !fs::is_regular_file(entry.path(), error)) return false;
  if (!entry.is_symlink(error)) return !error;
  auto target = platform::canonical_path(entry.path());
  return target && lies_inside(*target, resolved_root);
}

Answer note_entry(const fs::path& root, const fs::path& relative) {
  auto metadata = platform::entry_metadata(root / relative);
  Answer entry;
  entry["path"] = path_text(relative);
  entry["modified"] = metadata ? Answer(format_rfc3339(metadata->modified)) : Answer();
  entry["size"] = metadata ? metadata->size : uint64_t{0};
  return entry;
}

// The journal folder as walked and in its canonical form, and the notes found so far.
struct NotesWalk {
  fs::path root;
  fs::path resolved_root;
  std::vector<fs::path> notes;
};

// Depth first, each folder's entries in the order the system lists them, a subfolder's entries right
// after the subfolder. Links to folders are not followed; what cannot be read is passed over. Leftover
// temporary files of ended processes are removed on the way.
void collect_notes(const fs::path& folder, NotesWalk& walk) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    platform::remove_stale_temporary(path);
    if (is_note(*it, walk.resolved_root)) walk.notes.push_back(path.lexically_relative(walk.root));
    std::error_code type_error;
    if (it->symlink_status(type_error).type() == fs::file_type::directory) collect_notes(path, walk);
  }
}

// The file of the note that `rel` names in the journal folder.
Result<fs::path> resolve_note(std::string_view rel) {
  auto root = resolve_notes_root();
  if (!root) return root.take_error();
  return resolve_note_path(*root, rel);
}

}  // namespace

Result<fs::path> make_notes_root() {
  auto home = platform::profile_dir();
  if (!home) return fail("home dir not found");
  fs::path root = *home / "AI_Projects" / "Self" / "journals";
  auto made = make_folder_unless_present(root);
  if (!made) return fail(ErrorKind::Io, made.error());
  return root;
}

Result<fs::path> resolve_notes_root() {
  auto root = make_notes_root();
  if (!root && root.error_kind() == ErrorKind::Io) return context("create notes dir failed", root.error());
  return root;
}

Result<void> check_path_characters(std::string_view path) {
  if (std::any_of(path.begin(), path.end(), is_control_character)) return fail("invalid character in path");
  return {};
}

Result<fs::path> resolve_note_path(const fs::path& root, std::string_view rel) {
  if (rel.empty()) return fail("empty path");
  auto characters = check_path_characters(rel);
  if (!characters) return characters.take_error();
  if (rel.find("..") != std::string_view::npos) return fail("parent traversal not allowed");
  std::string relative(rel);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  fs::path candidate = root / relative;
  fs::path folder = candidate.has_parent_path() ? candidate.parent_path() : root;
  // The folder is checked on its own too: a link in an outside folder could lead back inside.
  fs::path resolved_root = resolve_links(root);
  bool inside = lies_inside(resolve_links(folder), resolved_root) &&
                lies_inside(resolve_links(candidate), resolved_root);
  if (!inside) return fail("path escapes notes root");
  return candidate;
}

Result<void> write_note_file(const fs::path& path, std::string_view text) {
  return platform::write_file_atomic(path, text, kNoteMode);
}

Result<bool> write_note_file_beneath(const fs::path& root, const fs::path& path, std::string_view text) {
  auto folder = platform::open_folder_beneath(root, path.parent_path(), fs::perms::all);
  if (!folder) return folder.take_error();
  if (!*folder) return false;
  auto written = platform::write_file_atomic(std::move(**folder), path.filename(), text, kNoteMode);
  if (!written) return written.take_error();
  return true;
}

Result<std::optional<platform::StagedFile>> stage_note_file_beneath(const fs::path& root, const fs::path& path,
                                                                    std::string_view text) {
  auto folder = platform::open_folder_beneath(root, path.parent_path(), fs::perms::all);
  if (!folder) return folder.take_error();
  if (!*folder) return std::optional<platform::StagedFile>();
  auto staged = platform::stage_file(std::move(**folder), path.filename(), text, kNoteMode);
  if (!staged) return staged.take_error();
  return std::optional<platform::StagedFile>(std::move(*staged));
}

std::vector<fs::path> find_local_notes(const fs::path& root) {
  NotesWalk walk{root, resolve_links(root), {}};
  collect_notes(root, walk);
  return std::move(walk.notes);
}

Result<fs::path> resolve_shared_root() {
  auto home = platform::profile_dir();
  if (!home) return io_error("home dir not found");
  fs::path root = *home / "Tulvik" / "_shared";
  auto made = make_folder_unless_present(root);
  if (!made) return io_error(made.error());
  return root;
}

Result<Answer> local_notes_dir(Host&, AppState&, const CommandArgs&) {
  auto root = resolve_notes_root();
  if (!root) return root.take_error();
  return Answer(path_text(*root));
}

Result<Answer> read_local_note(Host&, AppState&, const CommandArgs& args) {
  auto rel = args.text("path");
  if (!rel) return rel.take_error();
  auto file = resolve_note(*rel);
  if (!file) return file.take_error();
  auto content = platform::read_file(*file);
  if (!content) return context("read failed", content.error());
  if (!is_valid_utf8(*content)) return fail("read failed: stream did not contain valid UTF-8");
  return Answer(std::move(*content));
}

Result<Answer> write_local_note(Host&, AppState&, const CommandArgs& args) {
  auto rel = args.text("path");
  if (!rel) return rel.take_error();
  auto content = args.text("content");
  if (!content) return content.take_error();
  auto file = resolve_note(*rel);
  if (!file) return file.take_error();
  if (file->has_parent_path()) {
    std::error_code error;
    fs::create_directories(file->parent_path(), error);
    if (error) return context("mkdir failed", os_error_text(error.value()));
  }
  auto written = write_note_file(*file, *content);
  if (!written) return context("write failed", written.error());
  return Answer();
}

Result<Answer> list_local_notes(Host&, AppState&, const CommandArgs&) {
  auto root = resolve_notes_root();
  if (!root) return root.take_error();
  Answer notes = Answer::array();
  for (const fs::path& relative : find_local_notes(*root)) {
    if (check_path_characters(path_text(relative))) notes.push_back(note_entry(*root, relative));
  }
  return notes;
}

Result<Answer> shared_sync_root(Host&, AppState&, const CommandArgs&) {
  auto root = resolve_shared_root();
  if (!root) return root.take_error();
  return Answer(path_text(*root));
}

}  // namespace tulvik
