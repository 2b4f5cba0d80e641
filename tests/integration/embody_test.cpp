// The embody feature flags against a fake web service, and the installed check with `which`.
#include "features/embody/embody.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "features/account/auth.hpp"
#include "features/account/web_api.hpp"
#include "fakes/fake_web_service.hpp"
#include "support/command_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeResponse;

// Get and patch go to this one path, so a test tells them apart by the method it registers and by
// the method of the recorded request.
constexpr const char* kPath = "/api/embody/status";
// The tray-style test compares a dumped status with this text byte for byte, so the key order and
// the lack of spaces matter there. The other tests parse it first.
constexpr const char* kStatus =
    R"({"ears_enabled":true,"eyes_enabled":false,"feet_enabled":true,"updated_at":"2026-02-01T10:00:00Z"})";

class Embody : public testing::CommandTest {
 protected:
  // Members are built before this body runs, so the folder and the service's address already exist
  // when the host gets them. No session is saved here, and tests that need one call sign_in().
  Embody() {
    host.set_app_data_dir(dir_.path());
    host.configured.web_base_url = service_.base_url();
  }

  // A session that needs no refresh.
  void sign_in() {
    // "access-1" is the token the header checks look for. A failed ASSERT leaves only this helper:
    // the test is marked as failed, but its body goes on.
    ASSERT_TRUE(save_session(host, {"access-1", "refresh-1", 4102444800, "u-1", std::nullopt}));
  }

  testing::FakeWebService service_;
  testing::TempDir dir_;
};

TEST_F(Embody, GetAnswersTheFlagsWithTheBearerTokenAndDesktopAgent) {
  sign_in();
  service_.respond("GET", kPath, {200, kStatus});
  EXPECT_EQ(answer("embody_get_status"), json::parse(kStatus));
  auto requests = service_.requests_to(kPath);
  // ASSERT rather than EXPECT, because the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(requests[0].header("User-Agent"), "TulvikDesktop/0.x");
}

TEST_F(Embody, ReadsTheAnswerAsAnEmbodyStatus) {
  sign_in();
  // The answer as JSON text, or the error text.
  auto outcome = [this] {
    // Uses invoke() because the cases mix readable and unreadable bodies, and one string can hold
    // either outcome.
    Result<json> got = invoke("embody_get_status");
    return got.ok() ? got->dump() : got.error();
  };
  const std::string without_time =
      R"({"ears_enabled":false,"eyes_enabled":true,"feet_enabled":false,"updated_at":null})";
  const std::string unreadable = "decode: error decoding response body";
  // Unknown keys are passed over, and a missing updated_at reads the same as null. A missing flag,
  // a flag given twice or a bare string makes the whole answer unreadable.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ears_enabled":false,"eyes_enabled":true,"feet_enabled":false,"extra":1})", without_time},
      {R"({"ears_enabled":false,"eyes_enabled":true,"feet_enabled":false,"updated_at":null})", without_time},
      {R"([false,true,false,null])", without_time},
      {R"([false,true,false])", unreadable},  // the positional form holds all four
      {R"({"ears_enabled":false,"eyes_enabled":true})", unreadable},
      {R"({"ears_enabled":false,"ears_enabled":true,"eyes_enabled":true,"feet_enabled":false})", unreadable},
      {R"("on")", unreadable},
  };
  for (const auto& [body, expected] : cases) {
    // Each round relies on this answer taking the place of the one registered in the round before.
    service_.respond("GET", kPath, {200, body});
    EXPECT_EQ(outcome(), expected) << body;
  }
}

TEST_F(Embody, AnswersOutsideTwoHundredsNameTheCommandStatusAndBody) {
  sign_in();
  service_.respond("GET", kPath, {500, "boom"});
  service_.respond("PATCH", kPath, {403, "not yours"});
  EXPECT_EQ(error("embody_get_status"), "embody_get_status http 500 Internal Server Error: boom");
  EXPECT_EQ(error("embody_set_status", {{"patch", {{"ears_enabled", true}}}}),
            "embody_set_status http 403 Forbidden: not yours");
}

TEST_F(Embody, PatchSendsOnlyThePresentFlagsInOrder) {
  sign_in();
  service_.respond("PATCH", kPath, {200, kStatus});
  struct Case {
    json patch;
    std::string body;
  };
  // The bodies list ears, eyes, feet however the patch was written. A false flag is sent, since it
  // is a change like any other, while a null flag counts as absent and the unknown key "other" is
  // dropped.
  std::vector<Case> cases = {
      {{{"eyes_enabled", false}}, R"({"eyes_enabled":false})"},
      {{{"feet_enabled", true}, {"eyes_enabled", false}, {"ears_enabled", true}},
       R"({"ears_enabled":true,"eyes_enabled":false,"feet_enabled":true})"},
      {{{"ears_enabled", nullptr}, {"feet_enabled", false}, {"other", 1}}, R"({"feet_enabled":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer("embody_set_status", {{"patch", c.patch}}), json::parse(kStatus));
    // Requests pile up over the rounds, so the last one belongs to this case.
    auto request = service_.requests_to(kPath).back();
    EXPECT_EQ(request.method, "PATCH");
    // Compared as text, not as parsed JSON, so that order and spacing count too.
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(request.header("User-Agent"), "TulvikDesktop/0.x");
  }
}

TEST_F(Embody, AnEmptyPatchFailsBeforeAnythingElse) {
  host.set_app_data_dir({});  // not even the store could be opened
  // A patch whose flags are all null is as empty as {}. No session is saved either, so a later
  // check would have answered "no auth session" instead.
  for (const json& patch :
       {json::object(),
        json{{"ears_enabled", nullptr}, {"eyes_enabled", nullptr}, {"feet_enabled", nullptr}}}) {
    EXPECT_EQ(error("embody_set_status", {{"patch", patch}}), "no fields to update");
  }
  EXPECT_TRUE(service_.requests().empty());
}

// There is no session here, so these texts also show that the arguments are read before the
// session is looked up.
TEST_F(Embody, APatchThatIsNotARecordIsAnArgumentError) {
  EXPECT_EQ(
      error("embody_set_status", {{"patch", "ears"}}),
      "invalid args `patch` for command `embody_set_status`: invalid type: string \"ears\", expected struct "
      "EmbodyPatch");
  EXPECT_EQ(error("embody_set_status", {{"patch", {{"ears_enabled", "yes"}}}}),
            "invalid args `patch` for command `embody_set_status`: invalid type: string \"yes\", expected a "
            "boolean");
}

TEST_F(Embody, WithoutASessionOrAResponseNothingIsAnswered) {
  EXPECT_EQ(error("embody_get_status"), "no auth session");
  EXPECT_EQ(error("embody_set_status", {{"patch", {{"feet_enabled", true}}}}), "no auth session");
  EXPECT_TRUE(service_.requests().empty());

  sign_in();
  // The session stays valid and only the address changes, to a local port where no server is
  // expected to answer.
  host.configured.web_base_url = "http://127.0.0.1:1";
  // Only the prefix is compared, as the rest of the text depends on how the connection fails.
  EXPECT_TRUE(error("embody_get_status").starts_with("http: ")) << error("embody_get_status");
}

TEST_F(Embody, ATrayStyleCallGetsTheSameTexts) {
  sign_in();
  service_.respond("PATCH", kPath, {200, kStatus});
  // Calls the function directly, without the command layer. The third place in the patch is the
  // feet flag.
  auto status = set_embody_status(host, EmbodyPatch{std::nullopt, std::nullopt, false});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(embody_status_json(*status).dump(), kStatus);
  EXPECT_EQ(service_.requests_to(kPath).back().body, R"({"feet_enabled":false})");
  auto empty = set_embody_status(host, EmbodyPatch{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "no fields to update");
}

// The installed check, with PATH pointing at folders of this test.
class EmbodyInstalled : public testing::CommandTest {
 protected:
  EmbodyInstalled() : saved_path_(std::getenv("PATH")) {}
  // The environment belongs to the whole process, so a changed PATH would reach later tests.
  ~EmbodyInstalled() override { setenv("PATH", saved_path_.c_str(), 1); }

  // Returns the folder, not the program, because callers put the folder on PATH.
  fs::path program(const std::string& folder, const std::string& name, const std::string& script) {
    fs::create_directories(dir_ / folder);
    fs::path path = dir_ / folder / name;
    testing::write_text(path, "#!/bin/sh\n" + script);
    // Without the execute bit the script could not be run, nor would `which` report it.
    fs::permissions(path, fs::perms::owner_all);
    return dir_ / folder;
  }

  testing::TempDir dir_;
  // Held as a copy, since setenv may invalidate the text getenv points to.
  std::string saved_path_;
};

TEST_F(EmbodyInstalled, EarsCountWhenWhichFindsItsCompanionProgram) {
  fs::path companions = program("companions", "tulvik-ears", "exit 0\n");
  // The old PATH stays behind the new folder so that the system's own `which` is still found.
  setenv("PATH", (companions.string() + ":" + saved_path_).c_str(), 1);
  EXPECT_EQ(answer("embody_check_installed", {{"embody", "ears"}}), json(true));
  EXPECT_EQ(answer("embody_check_installed", {{"embody", "eyes"}}), json(false));
  EXPECT_EQ(answer("embody_check_installed", {{"embody", "feet"}}), json(true));
}

TEST_F(EmbodyInstalled, OnlyEarsAndEyesStartWhich) {
  // A stand-in `which` that records its argument and says yes.
  fs::path tools = program("tools", "which", "echo \"$1\" >> \"${0%/*}/calls\"\nexit 0\n");
  setenv("PATH", tools.string().c_str(), 1);
  for (const char* name : {"feet", "Ears", "ear", "hands", "", "eyes ", "EYES"}) {
    EXPECT_EQ(answer("embody_check_installed", {{"embody", name}}), json(std::string(name) == "feet"))
        << name;
  }
  // The script creates this file on its first run, so its absence proves there was none.
  EXPECT_FALSE(fs::exists(tools / "calls"));
  EXPECT_EQ(answer("embody_check_installed", {{"embody", "eyes"}}), json(true));
  EXPECT_EQ(testing::read_text(tools / "calls"), "tulvik-eyes\n");
}

// The companion is on PATH and could be run, yet ears answer false, not an error, because `which`
// itself is missing.
TEST_F(EmbodyInstalled, WithoutWhichNothingButFeetIsInstalled) {
  fs::path companions = program("companions", "tulvik-ears", "exit 0\n");
  setenv("PATH", companions.string().c_str(), 1);
  EXPECT_EQ(answer("embody_check_installed", {{"embody", "ears"}}), json(false));
  EXPECT_EQ(answer("embody_check_installed", {{"embody", "feet"}}), json(true));
}

TEST_F(EmbodyInstalled, WithoutTheArgumentItIsAnArgumentError) {
  EXPECT_EQ(
      error("embody_check_installed"),
      "invalid args `embody` for command `embody_check_installed`: command embody_check_installed missing "
      "required key embody");
}

}  // namespace
}  // namespace tulvik
