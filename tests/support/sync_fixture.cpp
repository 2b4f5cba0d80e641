/*
 * Sets up a signed-in user against the fake service: the home folder, the app data and the service
 * address are in place before the session is stored, and the helpers then write files, sign out or
 * filter the requests received.
 */
#include "support/sync_fixture.hpp"

#include <cstdlib>

#include "features/account/auth.hpp"
#include "features/account/web_api.hpp"
#include "support/file_helpers.hpp"
#include "support/rfc3339.hpp"

namespace tulvik::testing {

namespace fs = std::filesystem;

SyncTest::SyncTest() {
  // Changes the environment of the whole process, so code that looks HOME up lands in the
  // temporary folder.
  setenv("HOME", home.path().c_str(), 1);
  host.set_app_data_dir(home / "app-data");
  host.configured.web_base_url = service.base_url();
  // Expiry in whole seconds since the epoch, 3600 seconds ahead.
  int64_t in_an_hour = std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count() + 3600;
  EXPECT_TRUE(save_session(host, {"access-1", "refresh-1", in_an_hour, "u-1", "me@example.com"}));
}

void SyncTest::put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

void SyncTest::sign_out() { EXPECT_TRUE(invoke("clear_session")); }

std::vector<RecordedRequest> SyncTest::requests(const std::string& method, const std::string& path) {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : service.web().requests_to(path)) {
    if (request.method == method) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace tulvik::testing
