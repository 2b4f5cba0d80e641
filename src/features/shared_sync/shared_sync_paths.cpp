/*
 * Maps names from the web service to folder names and path components, and local paths back to the
 * keys of the index. Input that is refused gives an empty optional, so callers must test for it.
 */
#include "shared_sync_paths.hpp"

#include <algorithm>

#include "features/journal/local_notes.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOwnerIdBytes = 8;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The empty case refuses leading, trailing and doubled slashes; the last one refuses drive
// prefixes such as "c:".
bool is_unsafe_component(std::string_view piece) {
  return piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos ||
         (piece.size() >= 2 && is_ascii_letter(piece[0]) && piece[1] == ':');
}

std::string component_text(const fs::path& component) { return utf8_lossy(component.native()); }

}  // namespace

// Each character outside ASCII letters, digits and "-" becomes one "_", however many bytes it has:
// "né.1" gives "n__1".
std::string sanitize_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-') {
      out += c;
    } else if (!is_continuation_byte(c)) {
      out += '_';
    }
  }
  return out.empty() ? "_" : out;
}

std::optional<std::vector<std::string>> safe_relative_path(std::string_view path) {
  if (!check_path_characters(path)) return std::nullopt;
  std::vector<std::string> pieces;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (is_unsafe_component(piece)) return std::nullopt;
    pieces.emplace_back(piece);
    if (slash == std::string_view::npos) return pieces;
    path.remove_prefix(slash + 1);
  }
}

std::string namespace_name(std::string_view owner_id, std::span<const EntitySummary> entities) {
  auto owner = std::find_if(entities.begin(), entities.end(),
                            [&](const EntitySummary& entity) { return entity.id == owner_id; });
  // A listed owner without a slug is named from its id, like an unlisted one.
  if (owner != entities.end() && owner->slug) return *owner->slug;
  // Steps back to a character boundary: if bytes 7 and 8 (from 0) form one character, the length
  // drops from 8 to 7.
  size_t length = std::min(owner_id.size(), kOwnerIdBytes);
  while (length > 0 && length < owner_id.size() && is_continuation_byte(owner_id[length])) --length;
  return "entity-" + std::string(owner_id.substr(0, length));
}

std::optional<SharedFileLocation> locate_shared_file(const fs::path& root, const fs::path& path) {
  // Compares whole components, so "/x/abc" does not count as below "/x/ab".
  auto [root_end, below] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end != root.end()) return std::nullopt;
  std::vector<std::string> names;
  for (auto it = below; it != path.end(); ++it) {
    if (!it->empty()) names.push_back(component_text(*it));
  }
  // Fewer than three names means a namespace or project folder, not something inside a project.
  if (names.size() < 3 || names[0] == kRemovedFolder) return std::nullopt;
  // "ns/proj/notes/a.md" below the root gives "ns/proj" and "notes/a.md".
  SharedFileLocation location{names[0] + "/" + names[1], names[2]};
  for (size_t i = 3; i < names.size(); ++i) location.file_key += "/" + names[i];
  return location;
}

}  // namespace tulvik
