// A fixture for the sync tests: a temporary home folder (journal and shared-project folders below it),
// the stateful fake web service with the fixture's host pointed at it, and a stored session that needs no
// refresh.
#pragma once

#include <filesystem>
#include <string>

#include "fakes/fake_sync_service.hpp"
#include "support/command_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::testing {

class SyncTest : public CommandTest {
 protected:
  SyncTest();

  std::filesystem::path journal() const { return home / "AI_Projects" / "Self" / "journals"; }
  std::filesystem::path shared() const { return home / "Tulvik" / "_shared"; }

  // Writes `text` to `path`, making its folders.
  static void put(const std::filesystem::path& path, const std::string& text);

  void sign_out();

  // The requests the fake received for `path`, with `method`.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path);

  TempDir home;
  FakeSyncService service;
};

}  // namespace tulvik::testing
