#include "sources/rest.h"

#include <gtest/gtest.h>

namespace kbpush::sources {
namespace {

TEST(RestReplies, BodiesAreReadAsJsonOrSayWhatWasWrong) {
  struct Case {
    std::string body;
    bool complete;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {" \n", true, ""},
      {R"({"a":1})", true, ""},
      {R"({"a":)", true, "invalid JSON in reply: "},
      {R"({"a":1})", false, "reply cut short after 7 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    base::HttpResponse response;
    response.status = 200;
    response.body = c.body;
    response.complete = c.complete;
    auto json = decodeJsonReply(response);
    if (c.error.empty()) {
      ASSERT_TRUE(json.has_value()) << json.error().message();
      EXPECT_TRUE(json->body().isObject());
    } else {
      ASSERT_FALSE(json.has_value());
      EXPECT_TRUE(json.error().message().starts_with(c.error)) << json.error().message();
      EXPECT_EQ(json.error().message().find("[json.exception"), std::string::npos);
      EXPECT_EQ(json.error().findHttpStatus(), 200);
    }
  }
}

TEST(RestReplies, FieldsOfTheWrongKindAreNamed) {
  const std::string text = R"({"name":"tools","id":7,"tree":[],"none":null,
                                "commit":{"sha":"abc"}})";
  const base::JsonValue reply = base::readJson(text).value();
  EXPECT_EQ(textField(reply, "name").value(), "tools");
  EXPECT_EQ(textField(reply, "absent").value(), "");
  EXPECT_EQ(textField(reply, "none").value(), "");
  EXPECT_EQ(textField(reply, "id").error().message(),
            R"(reply field "id" is a number, not a text)");
  EXPECT_EQ(textField(base::readJson("[]").value(), "id").error().message(),
            "reply is a list, not an object");
  EXPECT_EQ(objectField(reply, "commit").value().find("sha")->text(), "abc");
  EXPECT_EQ(objectField(reply, "absent").value().raw(), "{}");
  EXPECT_EQ(objectField(reply, "tree").error().message(),
            R"(reply field "tree" is a list, not an object)");
}

}  // namespace
}  // namespace kbpush::sources
