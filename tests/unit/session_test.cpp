/*
 * Checks how an account session is kept under one key of auth.json, both through the commands the
 * page invokes and through the functions other native code calls directly. Values pass from JSON
 * arguments into a session with fixed fields, from there to the file, and back again. The tests
 * write or read the file themselves to see what is accepted from disk and what a write leaves
 * there. The two routes share the store but word their errors differently.
 */
#include "features/account/auth.hpp"

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/json_record.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;

const json kFullSession = {{"access_token", "a1"},
                           {"refresh_token", "r1"},
                           {"expires_at", 1767225600},
                           {"user_id", "u-1"},
                           {"email", "me@example.com"}};

// Each test has its own temporary directory as the app data directory, so auth.json does not exist
// until a test or a command writes it.
class Session : public testing::CommandTest {
 protected:
  // The directory is set in the constructor body because dir is a member of this class and is
  // ready only by then, after the base class and its host.
  Session() { host.set_app_data_dir(dir.path()); }

  std::filesystem::path auth_file() const { return dir / "auth.json"; }
  // Writes auth.json holding the JSON text `value_text` under the session key.
  void store_raw(const std::string& value_text) {
    // The text is pasted in unparsed, so a test controls exactly what is on disk, including shapes
    // that the commands would not write.
    write_text(auth_file(), R"({"supabase_session": )" + value_text + "}");
  }
  // The parse result is dereferenced unchecked, so the file must exist and hold valid JSON when
  // this is called.
  json stored_value() { return (*parse_json(read_text(auth_file())))["supabase_session"]; }

  testing::TempDir dir;
};

TEST_F(Session, StoreGetClearRoundTrip) {
  // A null answer here means that no session is stored; it is not an error.
  EXPECT_EQ(answer("get_session"), json());
  EXPECT_EQ(answer("store_session", {{"session", kFullSession}}), json());
  EXPECT_EQ(answer("get_session"), kFullSession);
  EXPECT_EQ(stored_value(), kFullSession);
  EXPECT_EQ(answer("clear_session"), json());
  EXPECT_EQ(answer("get_session"), json());
  // Clearing removes the key itself and does not leave it set to null.
  EXPECT_EQ(*parse_json(read_text(auth_file())), json::object());
}

TEST_F(Session, AbsentOptionalFieldsAreStoredAndAnsweredAsNull) {
  // An empty access token counts as present, as only a missing required field is refused. The
  // unknown member "extra" is ignored and not stored.
  answer("store_session", {{"session", {{"access_token", ""}, {"refresh_token", "r"}, {"extra", 1}}}});
  json expected = {{"access_token", ""},
                   {"refresh_token", "r"},
                   {"expires_at", nullptr},
                   {"user_id", nullptr},
                   {"email", nullptr}};
  EXPECT_EQ(stored_value(), expected);
  EXPECT_EQ(answer("get_session"), expected);
  EXPECT_NE(read_text(auth_file()).find(R"("expires_at": null)"), std::string::npos);
}

TEST_F(Session, AnsweredInDeclarationOrderAndStoredSorted) {
  answer("store_session", {{"session", kFullSession}});
  // The order is checked in the raw answer text, because a parsed json object sorts its keys and
  // would hide it.
  auto reply = host.invoke("get_session");
  ASSERT_TRUE(reply->wait().has_value());
  std::string text = reply->answer_text();
  EXPECT_LT(text.find("\"access_token\""), text.find("\"refresh_token\""));
  EXPECT_LT(text.find("\"refresh_token\""), text.find("\"expires_at\""));
  EXPECT_LT(text.find("\"expires_at\""), text.find("\"user_id\""));
  EXPECT_LT(text.find("\"user_id\""), text.find("\"email\""));
  std::string stored = read_text(auth_file());
  // Sorted keys put "email" before "refresh_token", the reverse of their order in the answer.
  EXPECT_LT(stored.find("\"email\""), stored.find("\"refresh_token\""));
}

// The command writes the file even though there is no key to remove, so an empty object appears
// where no file was.
TEST_F(Session, ClearWithNothingStoredStillSavesTheFile) {
  EXPECT_EQ(answer("clear_session"), json());
  EXPECT_EQ(*parse_json(read_text(auth_file())), json::object());
}

TEST_F(Session, StoredValuesAreReadStrictly) {
  // Each case pairs a stored text with the value or the error it must give. An object may leave
  // out the optional fields and carry unknown ones, but an array is read by position and must have
  // all five elements. Types are not converted: 1.5 is refused for expires_at, and 3 for email.
  const std::pair<std::string, Result<json>> cases[] = {
      {R"({"access_token": "a", "refresh_token": "r", "expires_at": 7, "later": {"x": 1}})",
       json{{"access_token", "a"},
            {"refresh_token", "r"},
            {"expires_at", 7},
            {"user_id", nullptr},
            {"email", nullptr}}},
      {R"(["a", "r", 9, "u", null])", json{{"access_token", "a"},
                                           {"refresh_token", "r"},
                                           {"expires_at", 9},
                                           {"user_id", "u"},
                                           {"email", nullptr}}},
      {R"({"access_token": "a"})", fail("deserialize failed: missing field `refresh_token`")},
      {R"({"access_token": "a", "refresh_token": "r", "expires_at": 1.5})",
       fail("deserialize failed: invalid type: floating point `1.5`, expected i64")},
      {R"({"access_token": "a", "refresh_token": "r", "email": 3})",
       fail("deserialize failed: invalid type: integer `3`, expected a string")},
      {R"(["a", "r"])",
       fail("deserialize failed: invalid length 2, expected struct StoredSession with 5 elements")},
      {R"("a")", fail("deserialize failed: invalid type: string \"a\", expected struct StoredSession")},
  };
  for (const auto& [stored, expected] : cases) {
    store_raw(stored);
    auto result = invoke("get_session");
    ASSERT_EQ(result.ok(), expected.ok()) << stored;
    // Both results agree on success at this point, so each branch reads only the side that exists.
    if (expected) {
      EXPECT_EQ(*result, *expected) << stored;
    } else {
      EXPECT_EQ(result.error(), expected.error()) << stored;
    }
  }
}

TEST_F(Session, ExtraStoredMembersAreDroppedByTheNextWrite) {
  store_raw(R"({"access_token": "a", "refresh_token": "r", "provider": "x"})");
  auto session = read_stored_session(host);
  // Two layers are tested: the read must succeed, and it must have found a session. Only then is
  // the double dereference below valid.
  ASSERT_TRUE(session && *session);
  ASSERT_TRUE(save_session(host, **session));
  // Reading keeps only the known fields, and saving replaces the whole value under the key, so
  // "provider" does not survive.
  EXPECT_FALSE(stored_value().contains("provider"));
  EXPECT_EQ(stored_value()["access_token"], "a");
}

TEST_F(Session, MalformedSessionArgumentIsRejectedBeforeTheStore) {
  EXPECT_EQ(error("store_session", {{"session", {{"access_token", "a"}}}}),
            "invalid args `session` for command `store_session`: missing field `refresh_token`");
  EXPECT_EQ(error("store_session"),
            "invalid args `session` for command `store_session`: command store_session missing required key "
            "session");
  // The missing file shows that the arguments are checked before anything is written.
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(Session, CorruptStoreFailsEveryCommandAndIsLeftAsItIs) {
  // The first text breaks off inside a key. The second is complete, but 1e400 is too large for a
  // double, so parsing the file fails there too.
  const std::string corrupt_files[] = {
      "{\"supabase_session\": {\"access_tok",
      R"({"supabase_session": {"access_token": "a", "expires_at": 1e400}})",
  };
  for (const std::string& corrupt : corrupt_files) {
    write_text(auth_file(), corrupt);
    for (const char* command : {"get_session", "clear_session"}) {
      EXPECT_TRUE(error(command).starts_with("store open failed: ")) << command;
    }
    EXPECT_TRUE(error("store_session", {{"session", kFullSession}}).starts_with("store open failed: "));
    // The bytes must be unchanged even after the clear and store commands: a store that cannot be
    // parsed is not replaced by an empty or new one.
    EXPECT_EQ(read_text(auth_file()), corrupt);

    auto read = read_stored_session(host);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("store open: ")) << read.error();
    // The direct save must refuse in the same way, with the prefix "store open: " where the
    // commands say "store open failed: ".
    auto saved = save_session(host, *session_from_value(kFullSession));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("store open: ")) << saved.error();
    EXPECT_EQ(read_text(auth_file()), corrupt);
  }
}

TEST_F(Session, OperationsUseTheirOwnTexts) {
  store_raw(R"({"access_token": "a"})");
  auto read = read_stored_session(host);
  ASSERT_FALSE(read);
  // The commands word this same failure as "deserialize failed: ".
  EXPECT_EQ(read.error(), "deserialize: missing field `refresh_token`");

  // An empty path stands for an app data directory that could not be found, so opening the store
  // fails before any file is read.
  host.set_app_data_dir({});
  EXPECT_EQ(error("get_session"), "store open failed: app data dir unresolved");
  EXPECT_EQ(read_stored_session(host).error(), "store open: app data dir unresolved");
}

}  // namespace
}  // namespace tulvik
