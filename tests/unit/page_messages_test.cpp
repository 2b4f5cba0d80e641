// The page's calls as the host reads them, and the answers and events as it writes them back, byte for
// byte as the page bridge and the core interface (resources/host-scripts/core.js) take them.
#include "host/page_messages.hpp"

#include <gtest/gtest.h>

namespace tulvik {
namespace {

using nlohmann::json;

// Without a callback there is nobody to answer, so such a message gives an empty optional instead
// of an error. Only an integer counts: "1", 1.5 and null are dropped.
TEST(ReadPageCall, DropsWhatNamesNoCallback) {
  for (const char* message : {"", "not json", "[1]", "{}", R"({"callback":"1","cmd":"a"})",
                              R"({"callback":1.5,"cmd":"a"})", R"({"callback":null,"cmd":"a"})"}) {
    EXPECT_FALSE(read_page_call(message).has_value()) << message;
  }
}

TEST(ReadPageCall, ReadsTheCommandAndItsArguments) {
  std::optional<PageCall> call = read_page_call(R"({"callback":7,"cmd":"plugin:os|arch","args":{"a":[1]}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->callback, 7);
  ASSERT_TRUE(call->request.ok()) << call->request.error();
  EXPECT_EQ(call->request->command, "plugin:os|arch");
  EXPECT_EQ(call->request->args, json::parse(R"({"a":[1]})"));

  // Missing and null arguments both become an empty object, so a command can rely on getting one.
  // A negative callback number is valid.
  for (const char* message : {R"({"callback":-2,"cmd":"x"})", R"({"callback":-2,"cmd":"x","args":null})"}) {
    call = read_page_call(message);
    ASSERT_TRUE(call.has_value() && call->request.ok()) << message;
    EXPECT_EQ(call->callback, -2);
    EXPECT_EQ(call->request->args, json::object()) << message;
  }
}

// Once the callback is known, a fault no longer drops the call. It is kept in `request`, beside
// the callback, so that the page can be sent the error.
TEST(ReadPageCall, AnAmissCommandOrArgumentsIsTheCallsError) {
  struct Case {
    const char* message;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"callback":3})", "invalid invoke message: `cmd` must be a string"},
           Case{R"({"callback":3,"cmd":5,"args":{}})", "invalid invoke message: `cmd` must be a string"},
           Case{R"({"callback":3,"cmd":"x","args":[1]})", "invalid invoke message: `args` must be an object"},
           Case{R"({"callback":3,"cmd":"x","args":"a"})", "invalid invoke message: `args` must be an object"},
       }) {
    std::optional<PageCall> call = read_page_call(c.message);
    ASSERT_TRUE(call.has_value()) << c.message;
    EXPECT_EQ(call->callback, 3);
    ASSERT_FALSE(call->request.ok()) << c.message;
    EXPECT_EQ(call->request.error(), c.error);
  }
}

TEST(AnswerMessage, IsCallbackOkAndValue) {
  Answer record;
  // "z" is set before "a" to tell insertion order from sorted order.
  record["z"] = 1;
  record["a"] = "é";
  EXPECT_EQ(answer_message(json(7), record), R"([7,true,{"z":1,"a":"é"}])");  // members in their order
  EXPECT_EQ(answer_message(json(7), Answer(nullptr)), "[7,true,null]");
  EXPECT_EQ(answer_message(json(-1), fail("window not found: \"x\"")), R"([-1,false,"window not found: \"x\""])");
}

TEST(AnswerMessage, ReplacesBytesThatAreNotUtf8) {
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, written as EF BF BD. The literal is
  // split because "\xffb" would be read as one hexadecimal escape.
  EXPECT_EQ(answer_message(json(1), Answer("a\xff" "b")), "[1,true,\"a\xEF\xBF\xBD" "b\"]");
  EXPECT_EQ(answer_message(json(1), fail("a\xff")), "[1,false,\"a\xEF\xBF\xBD\"]");
}

TEST(EventScript, HandsNameAndPayloadToTheCoreInterface) {
  nlohmann::ordered_json payload;
  payload["b"] = 2;
  payload["a"] = "\xff</script>";
  // The `&&` makes the script do nothing on a page where the core interface is not present,
  // instead of raising an error there.
  EXPECT_EQ(event_script("tulvik:deep-link", payload),
            "window.__TULVIK_INTERNALS__ && window.__TULVIK_INTERNALS__.event(\"tulvik:deep-link\", "
            "{\"b\":2,\"a\":\"\xEF\xBF\xBD</script>\"});");
}

}  // namespace
}  // namespace tulvik
