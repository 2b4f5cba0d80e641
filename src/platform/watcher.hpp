// The file-system watcher: recursive watching of one folder.
//
// A watcher owns a thread of its own on which it calls its callback, one call at a time, with either an
// event or an error. An event has a kind and one or more full paths below the watched folder (the
// folder's path as given, joined with the names below it). Folders created, or moved in, later are
// watched as soon as the watcher sees them; whatever they already hold by then is reported as created,
// so that files written into a new folder at once are not missed. Links are never followed below the
// watched folder.
//
// Kinds: `Create` (a name appeared: made, or moved in), `Modify` (a file's content was written),
// `Remove` (a name went away: deleted, or moved out), `Other` (a change of metadata only, such as the
// mode or the times). A name moved within the tree is a `Remove` of the old path and a `Create` of the
// new one.
//
// Errors reported through the callback (the watcher keeps running): a lost burst of events ("event
// queue overflowed"), a new folder that cannot be watched, a failed read of the system's event queue.
// The callback must not call back into its watcher.
//
// Destroying the watcher stops its thread and waits for it; the callback is not called after that.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace tulvik::platform {

enum class FsEventKind { Create, Modify, Remove, Other };

struct FsEvent {
  FsEventKind kind;
  std::vector<std::filesystem::path> paths;
};

// One outcome handed to the callback: an event, or the watcher's error text.
using FsWatchCallback = std::function<void(const Result<FsEvent>& outcome)>;

class FsWatcher {
 public:
  // Starts a watcher that watches nothing yet. Error: the system's text.
  static Result<std::unique_ptr<FsWatcher>> create(FsWatchCallback callback);

  virtual ~FsWatcher() = default;

  // Watches `folder` and every folder below it, at any depth. Error: the system's text, with the folder
  // that could not be watched.
  virtual Result<void> watch_recursive(const std::filesystem::path& folder) = 0;
};

}  // namespace tulvik::platform
