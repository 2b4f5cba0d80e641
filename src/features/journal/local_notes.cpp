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

// A file with the extension "md", or a link with it whose walk from the journal folder `root` ends at a
// file inside the folder.
bool is_note(const fs::path& root, const fs::path& path, const platform::EntryInfo& info) {
  if (path.extension() != ".md") return false;
  if (info.type == platform::EntryType::File) return true;
  if (info.type != platform::EntryType::Link) return false;
  auto target = platform::entry_info_beneath(root, path);
  return target && *target && (*target)->type == platform::EntryType::File;
}

Answer note_entry(const LocalNote& note) {
  Answer entry;
  entry["path"] = path_text(note.path);
  entry["modified"] = format_rfc3339(note.modified);
  entry["size"] = note.size;
  return entry;
}

// Depth first, each folder's entries in the order the system lists them, a subfolder's entries right
// after the subfolder. Links to folders are not followed; what cannot be read is passed over. Leftover
// temporary files of ended processes are removed on the way.
void collect_notes(const fs::path& root, const fs::path& folder,
                   const std::function<void(const fs::path&)>& listing, std::vector<LocalNote>& notes) {
  if (listing && folder != root) listing(folder);
  auto entries = platform::list_folder_beneath(root, folder);
  if (!entries || !*entries) return;
  for (const platform::FolderEntry& entry : **entries) {
    if (platform::remove_stale_temporary_beneath(root, folder, entry)) continue;
    const fs::path path = folder / entry.name;
    if (is_note(root, path, entry.info)) {
      notes.push_back({path.lexically_relative(root), entry.info.size, entry.info.modified});
    }
    if (entry.info.type == platform::EntryType::Folder) collect_notes(root, path, listing, notes);
  }
}

// The folder of the file `path` below `root`, made when missing; none when it lies outside the root.
Result<std::optional<platform::Folder>> open_note_folder(const fs::path& root, const fs::path& path) {
  return platform::open_folder_beneath(root, path.parent_path(), fs::perms::all);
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

Result<bool> write_note_file_beneath(const fs::path& root, const fs::path& path, std::string_view text) {
  auto folder = open_note_folder(root, path);
  if (!folder) return folder.take_error();
  if (!*folder) return false;
  auto written = platform::write_file_atomic(std::move(**folder), path.filename(), text, kNoteMode);
  if (!written) return written.take_error();
  return true;
}

Result<std::optional<platform::StagedFile>> stage_note_file_beneath(const fs::path& root, const fs::path& path,
                                                                    std::string_view text) {
  auto folder = open_note_folder(root, path);
  if (!folder) return folder.take_error();
  if (!*folder) return std::optional<platform::StagedFile>();
  auto staged = platform::stage_file(std::move(**folder), path.filename(), text, kNoteMode);
  if (!staged) return staged.take_error();
  return std::optional<platform::StagedFile>(std::move(*staged));
}

Result<std::string> read_note(const fs::path& root, std::string_view rel, const std::function<void()>& checked) {
  auto file = resolve_note_path(root, rel);
  if (!file) return file.take_error();
  if (checked) checked();
  auto content = platform::read_file_beneath(root, *file);
  if (!content) return context("read failed", content.error());
  if (!*content) return fail(std::string(kEscapesNotesRoot));
  if (!is_valid_utf8(**content)) return fail("read failed: stream did not contain valid UTF-8");
  return std::move(**content);
}

Result<void> write_note(const fs::path& root, std::string_view rel, std::string_view content,
                        const std::function<void()>& checked) {
  auto file = resolve_note_path(root, rel);
  if (!file) return file.take_error();
  if (checked) checked();
  auto folder = open_note_folder(root, *file);
  if (!folder) return context("mkdir failed", folder.error());
  if (!*folder) return fail(std::string(kEscapesNotesRoot));
  auto written = platform::write_file_atomic(std::move(**folder), file->filename(), content, kNoteMode);
  if (!written) return context("write failed", written.error());
  return {};
}

std::vector<LocalNote> find_local_notes(const fs::path& root, const std::function<void(const fs::path&)>& listing) {
  std::vector<LocalNote> notes;
  collect_notes(root, root, listing, notes);
  return notes;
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
  auto root = resolve_notes_root();
  if (!root) return root.take_error();
  auto content = read_note(*root, *rel);
  if (!content) return content.take_error();
  return Answer(std::move(*content));
}

Result<Answer> write_local_note(Host&, AppState&, const CommandArgs& args) {
  auto rel = args.text("path");
  if (!rel) return rel.take_error();
  auto content = args.text("content");
  if (!content) return content.take_error();
  auto root = resolve_notes_root();
  if (!root) return root.take_error();
  auto written = write_note(*root, *rel, *content);
  if (!written) return written.take_error();
  return Answer();
}

Result<Answer> list_local_notes(Host&, AppState&, const CommandArgs&) {
  auto root = resolve_notes_root();
  if (!root) return root.take_error();
  Answer notes = Answer::array();
  for (const LocalNote& note : find_local_notes(*root)) {
    if (check_path_characters(path_text(note.path))) notes.push_back(note_entry(note));
  }
  return notes;
}

Result<Answer> shared_sync_root(Host&, AppState&, const CommandArgs&) {
  auto root = resolve_shared_root();
  if (!root) return root.take_error();
  return Answer(path_text(*root));
}

}  // namespace tulvik
