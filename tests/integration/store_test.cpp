/*
 * Tests the JSON key-value store against a real file in a temporary app data folder. Values go in
 * through set, reach the disk by an explicit or an automatic save, and are read back through a
 * newly opened store, which shows what the file holds rather than what the first store remembers.
 * The later tests check that failed, competing and killed saves leave a whole file, and that an
 * open clears up after ended processes.
 */
#include "store/store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/deep_json.hpp"
#include "support/ended_process.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/file_size_limit.hpp"
#include "support/json_record.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

class KeyValueStore : public ::testing::Test {
 protected:
  KeyValueStore() {
    // Short enough for a test to wait for the automatic save; a test that must not be disturbed by
    // it sets a longer time before opening its store.
    host.configured.timing.store_autosave = 20ms;
    host.set_app_data_dir(dir / "com.tulvikai.desktop");
  }

  // Reports a failed open and returns null. Tests that expect a failure call Store::open
  // themselves.
  std::shared_ptr<Store> open() {
    auto store = Store::open(host, "kv.json");
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
  }
  std::filesystem::path file() const { return dir / "com.tulvikai.desktop" / "kv.json"; }

  testing::TempDir dir;
  testing::FakeHost host;
};

TEST_F(KeyValueStore, SavedValuesSurviveANewStoreAndTheFileIsOwnerOnly) {
  auto store = open();
  EXPECT_EQ(store->get("k"), std::nullopt);
  // A null inside a value is kept as data, unlike a missing key, which reads as nullopt.
  store->set("k", nlohmann::json{{"b", 2}, {"a", nullptr}});
  store->set("other", "x");
  // The result tells whether the key was there, so the second removal gives false.
  EXPECT_TRUE(store->remove("other"));
  EXPECT_FALSE(store->remove("other"));
  ASSERT_TRUE(store->save());

  EXPECT_EQ(open()->get("k"), (nlohmann::json{{"a", nullptr}, {"b", 2}}));
  EXPECT_EQ(open()->get("other"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyValueStore, ExistingContentIsUsedAsItIs) {
  std::filesystem::create_directories(file().parent_path());
  write_text(file(), R"({"kept": [1, "two"], "n": 5})");
  auto store = open();
  EXPECT_EQ(store->get("kept"), (nlohmann::json::array({1, "two"})));
  store->set("n", 6);
  ASSERT_TRUE(store->save());
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(*parse_json(read_text(file())), (nlohmann::json{{"kept", {1, "two"}}, {"n", 6}}));
}

TEST_F(KeyValueStore, UnreadableFileFailsTheOpenAndStaysByteIdentical) {
  std::filesystem::create_directories(file().parent_path());
  // Besides broken text and roots that are not objects, these hold a key given twice, a number
  // beyond the range of a double (about 1.8e308) and nesting deep enough to exhaust a parser that
  // recurses without a limit.
  const std::string contents[] = {
      "{\"k\": tru", "", "[1, 2]", "\"text\"", R"({"a":1,"a":2})", R"({"n": 1e400})",
      "{\"k\": " + testing::nested_arrays_text(100000) + "}",
  };
  for (const std::string& content : contents) {
    write_text(file(), content);
    auto store = Store::open(host, "kv.json");
    ASSERT_FALSE(store) << content;
    EXPECT_FALSE(store.error().empty());
    EXPECT_EQ(read_text(file()), content);
  }
  write_text(file(), "[1, 2]");
  EXPECT_EQ(Store::open(host, "kv.json").error(), "invalid type: sequence, expected a map");
}

TEST_F(KeyValueStore, OpenFailsWithoutAppDataFolder) {
  host.set_app_data_dir({});
  auto store = Store::open(host, "kv.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "app data dir unresolved");
}

TEST_F(KeyValueStore, ChangesAreSavedAutomatically) {
  auto store = open();
  store->set("auto", true);
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(file()); }));
  EXPECT_EQ(open()->get("auto"), true);
}

TEST_F(KeyValueStore, AutomaticSaveDoesNotUndoALaterSaveOfAnotherStore) {
  auto first = open();
  first->set("k", "old");
  ASSERT_TRUE(first->save());
  auto second = open();
  // If the first store wrote its own memory again, "k" would come back as "old".
  second->remove("k");
  ASSERT_TRUE(second->save());
  // The first store's automatic save is due now; it has nothing unsaved and must not write.
  std::this_thread::sleep_for(10 * host.configured.timing.store_autosave);
  EXPECT_EQ(open()->get("k"), std::nullopt);
}

TEST_F(KeyValueStore, FailedSaveKeepsTheOldFile) {
  // No automatic save may run in this test, or it could write the new value outside the size
  // limit.
  host.configured.timing.store_autosave = std::chrono::hours(1);
  auto store = open();
  store->set("k", "old");
  ASSERT_TRUE(store->save());
  const std::string before = read_text(file());
  store->set("k", std::string(4096, 'n'));
  Result<void> saved;
  {
    // The 4096-character value cannot fit in 1024 bytes. The block lifts the limit before the
    // checks run.
    testing::FileSizeLimit limit(1024);
    saved = store->save();
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_text(file()), before);
  // One entry means that the failed save left no temporary file beside the old one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(KeyValueStore, OpeningRemovesTheLeftoversOfEndedSavesOfItsFileOnly) {
  const std::filesystem::path folder = file().parent_path();
  std::filesystem::create_directories(folder);
  // A temporary name carries the id of the process that wrote it; only when that process has ended
  // is the file a leftover.
  const std::string ended = std::to_string(testing::ended_process_id());
  const std::string stale = "kv.json.tmp-" + ended + "-0";
  // Three near misses that must stay: a running process (this one), another store's file, and a
  // name with something after the number.
  const std::string kept[] = {"kv.json.tmp-" + std::to_string(getpid()) + "-0",
                              "other.json.tmp-" + ended + "-0", "kv.json.tmp-" + ended + "-0.bak"};
  write_text(folder / stale, R"({"access_token": "secret"})");
  for (const std::string& name : kept) write_text(folder / name, "x");

  // The leftover is deleted, not taken over as content.
  EXPECT_EQ(open()->get("access_token"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder / stale));
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

// A child process saves two large contents by turns until it is killed; whenever that happens, the
// file holds one of them whole.
TEST_F(KeyValueStore, KilledInTheMiddleOfASaveLeavesTheOldOrTheNewFile) {
  // At 1 MiB a save takes long enough for a kill to land inside it.
  const std::string contents[] = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b')};
  {
    auto store = open();
    store->set("k", contents[0]);
    ASSERT_TRUE(store->save());
  }
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test framework, so it either exits with _exit or loops
    // until killed.
    if (child == 0) {
      auto store = Store::open(host, "kv.json");
      if (!store) _exit(1);
      (void)!write(ready[1], "r", 1);
      for (size_t turn = 0;; ++turn) {
        (*store)->set("k", contents[turn % 2]);
        (void)(*store)->save();
      }
    }
    char byte;
    // Waits until the child has opened its store, so that the delay below is counted from there.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // Grows from 0 to 33 ms over the 12 rounds, to hit different moments of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Shows that the child was ended by the signal and had not left early through _exit.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto value = open()->get("k");
    ASSERT_TRUE(value) << "round " << round;
    EXPECT_TRUE(*value == contents[0] || *value == contents[1]) << "round " << round;
    // The open removed the temporary file that the killed save may have left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1)
        << "round " << round;
  }
}

}  // namespace
}  // namespace tulvik
