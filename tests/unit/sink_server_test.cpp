// kbsink's routes served in-process on a free loopback port, its store, and
// the reply sequences of the recording fake.
#include <httplib.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_knowledge_api.h"
#include "kbsink/document_store.h"
#include "kbsink/sink_server.h"
#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

using nlohmann::json;

using support::document;
using support::RawClient;
using support::RunningSink;
using ::testing::HasSubstr;
using ::testing::Not;

SinkOptions withToken(std::string token, std::function<void(std::string_view)> log = {}) {
  SinkOptions options;
  options.token = std::move(token);
  options.log = std::move(log);
  return options;
}

std::string listing(RunningSink& sink) {
  auto res = sink.client().Get("/api/v2/documents");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  return res->body;
}

TEST(KbsinkServerTest, StoresDecodedContentAndListsBySourceUri) {
  RunningSink sink;
  auto cli = sink.client();
  // "AP9h" is the bytes 00 FF 61: the store keeps bytes, not text.
  for (const auto& [uri, content] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/b.txt", "YWJj"}, {"https://h/a.bin", "AP9h"}, {"https://h/e", ""}}) {
    auto res =
        cli.Post("/api/v2/documents", document(uri, "t", content).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, json({{"sourceUri", uri}}).dump());
  }
  EXPECT_EQ(
      listing(sink),
      R"([{"subunitId":"demo","sourceUri":"https://h/a.bin","title":"t","mediaType":"text/plain",)"
      R"("lastUpdateTime":"2024-05-01T10:20:30+02:00","size":3},)"
      R"({"subunitId":"demo","sourceUri":"https://h/b.txt","title":"t","mediaType":"text/plain",)"
      R"("lastUpdateTime":"2024-05-01T10:20:30+02:00","size":3},)"
      R"({"subunitId":"demo","sourceUri":"https://h/e","title":"t","mediaType":"text/plain",)"
      R"("lastUpdateTime":"2024-05-01T10:20:30+02:00","size":0}])");
  EXPECT_EQ(sink.store().content("demo", "https://h/a.bin").value(),
            (std::string{'\0', '\xff', 'a'}));
  EXPECT_EQ(sink.store().content("demo", "https://h/e").value(), std::string());
  EXPECT_EQ(sink.store().content("demo", "https://h/none").value(), std::nullopt);
}

// kbpush accepts compressed replies; a reply to an upload is too small to
// be worth compressing, while the listing may be large.
TEST(KbsinkServerTest, CompressesOnlyWhatIsReadBack) {
  RunningSink sink;
  RawClient client(sink.port());
  const std::string body = document("https://h/a", "t", "YWJj").dump();
  ASSERT_TRUE(
      client.send("POST /api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Accept-Encoding: br, gzip\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto uploaded = client.reply();
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 201);
  EXPECT_THAT(uploaded->head, Not(HasSubstr("Content-Encoding")));
  EXPECT_EQ(uploaded->body, R"({"sourceUri":"https://h/a"})");

  ASSERT_TRUE(client.send(
      "GET /api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"));
  const auto listed = client.reply();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_THAT(listed->head, HasSubstr("Content-Encoding: gzip"));
}

TEST(KbsinkServerTest, SameSourceUriReplacesTheDocument) {
  RunningSink sink;
  auto cli = sink.client();
  ASSERT_EQ(cli.Post("/api/v2/documents", document("u", "old", "YWJj").dump(), "application/json")
                ->status,
            201);
  ASSERT_EQ(cli.Post("/api/v2/documents", document("u", "new", "YQ==").dump(), "application/json")
                ->status,
            201);
  const json listed = json::parse(listing(sink));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "new");
  EXPECT_EQ(listed[0]["size"], 1);
  EXPECT_EQ(sink.store().content("demo", "u").value(), "a");
}

// Repositories without a link base send bare paths as source URIs, so two of
// them easily send the same one.
TEST(KbsinkServerTest, SameSourceUriInTwoSubunitsKeepsBoth) {
  RunningSink sink;
  auto cli = sink.client();
  for (const auto& [subunit, content] :
       std::vector<std::pair<std::string, std::string>>{{"repo-b", "Yg=="}, {"repo-a", "YQ=="}}) {
    auto res = cli.Post("/api/v2/documents", document("README.md", "t", content, subunit).dump(),
                        "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201);
  }
  const json listed = json::parse(listing(sink));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["subunitId"], "repo-a");
  EXPECT_EQ(listed[1]["subunitId"], "repo-b");
  EXPECT_EQ(sink.store().content("repo-a", "README.md").value(), "a");
  EXPECT_EQ(sink.store().content("repo-b", "README.md").value(), "b");
}

TEST(KbsinkServerTest, RejectsMalformedDocuments) {
  const auto with = [](const char* key, json value) {
    json doc = document("u", "t", "YWJj");
    doc[key] = std::move(value);
    return doc.dump();
  };
  json missingTitle = document("u", "t", "YWJj");
  missingTitle.erase("title");
  const std::string valid = document("u", "t", "YWJj").dump();
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {"", "body is not valid JSON"},
      {"{\"subunitId\":", "body is not valid JSON"},
      {valid + " {}", "body is not valid JSON"},
      {"[]", "body is not a JSON object"},
      {"null", "body is not a JSON object"},
      {missingTitle.dump(), "missing key: title"},
      {with("content", 12), "key content must be a string"},
      {with("sourceUri", nullptr), "key sourceUri must be a string"},
      {with("extra", "x"), "unexpected key: extra"},
      {valid.substr(0, valid.size() - 1) + ",\"title\":\"again\"}", "repeated key: title"},
      {with("content", "YWJ"), "content is not valid base64"},
      {with("content", "-_8="), "content is not valid base64"},
      {with("content", "YW\nJj"), "content is not valid base64"},
  };
  RunningSink sink;
  auto cli = sink.client();
  for (const auto& c : cases) {
    auto res = cli.Post("/api/v2/documents", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->body, json({{"error", c.reason}}).dump()) << c.body;
  }
  EXPECT_EQ(listing(sink), "[]");
}

TEST(KbsinkServerTest, TokenGuardsEveryRoute) {
  RunningSink sink(withToken("s3cret"));
  auto cli = sink.client();
  const std::string body = document("u", "t", "YWJj").dump();
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer s3cre"}}, 401},
      {{{"Authorization", "bearer s3cret"}}, 401},
      {{{"Authorization", "s3cret"}}, 401},
      {{{"Authorization", "Bearer s3cret"}, {"Authorization", "Bearer s3cret"}}, 401},
      {{{"Authorization", "Bearer s3cret"}}, 201},
  };
  for (const auto& c : cases) {
    auto res = cli.Post("/api/v2/documents", c.headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << ::testing::PrintToString(c.headers);
    if (c.status == 401) {
      EXPECT_EQ(res->body, R"({"error":"unauthorized"})");
    }
  }
  // Without the token even the routes that change nothing, or do not exist, answer 401.
  for (const char* path : {"/api/v1/accounts", "/api/v2/documents", "/elsewhere"}) {
    EXPECT_EQ(cli.Get(path)->status, 401) << path;
  }
  EXPECT_EQ(cli.Delete("/api/all-documents")->status, 401);
  EXPECT_EQ(cli.Get("/api/v2/documents", {{"Authorization", "Bearer s3cret"}})->status, 200);
}

TEST(KbsinkServerTest, DeleteAllEmptiesTheStore) {
  RunningSink sink;
  auto cli = sink.client();
  for (const char* uri : {"a", "b"}) {
    ASSERT_EQ(
        cli.Post("/api/v2/documents", document(uri, "t", "").dump(), "application/json")->status,
        201);
  }
  auto res = cli.Delete("/api/all-documents");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(listing(sink), "[]");
}

TEST(KbsinkServerTest, AccountLookupNamesTheBoundPort) {
  RunningSink sink;
  ASSERT_GT(sink.server().port(), 0);
  auto res = sink.client().Get("/api/v1/accounts");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(
      res->body,
      json({{"docServerUrl", fmt::format("http://127.0.0.1:{}", sink.server().port())}}).dump());
}

TEST(KbsinkServerTest, UnknownPathsAndWrongMethods) {
  RunningSink sink;
  auto cli = sink.client();
  const struct {
    std::string method, path;
    int status;
    std::string allow;
  } cases[] = {
      {"GET", "/api/v2/documents/", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"POST", "/api/v1/documents", 404, ""},
      {"PUT", "/api/v2/documents", 405, "GET, POST"},
      {"DELETE", "/api/v2/documents", 405, "GET, POST"},
      {"GET", "/api/all-documents", 405, "DELETE"},
      {"POST", "/api/v1/accounts", 405, "GET"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(res->body,
              c.status == 404 ? R"({"error":"not found"})" : R"({"error":"method not allowed"})");
  }
}

TEST(KbsinkServerTest, BusyPortIsAnError) {
  RunningSink sink;
  SinkServer second(sink.store(), SinkOptions{{"127.0.0.1", sink.server().port()}, "", {}, {}});
  auto bound = second.bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(
      bound.error().message(),
      fmt::format("cannot listen on 127.0.0.1:{}: address already in use", sink.server().port()));
}

TEST(KbsinkServerTest, LogsOneLinePerRequestWithoutSecrets) {
  std::vector<std::string> lines;
  RunningSink sink(withToken("s3cret", [&](std::string_view line) { lines.emplace_back(line); }));
  auto cli = sink.client();
  const httplib::Headers auth = {{"Authorization", "Bearer s3cret"}};
  // A source URI names the document, escaped so that it cannot start a line.
  cli.Post("/api/v2/documents", auth, document("docs/a\nb.md", "t", "c2VjcmV0IGNvbnRlbnQ=").dump(),
           "application/json");
  cli.Get("/api/v1/accounts");
  cli.Get("/a%0Ab", auth);
  sink.stop();
  // A line is written once its reply is sent, so lines of separate
  // connections may come in any order.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(R"(POST /api/v2/documents 201 "docs/a\nb.md")",
                                                     "GET /api/v1/accounts 401", "GET /a?b 404"));
}

TEST(ListenAddressTest, AcceptsOnlyLoopbackHosts) {
  const struct {
    std::string text;
    std::string host;
    int port;
  } good[] = {
      {"8788", "127.0.0.1", 8788},
      {"0", "127.0.0.1", 0},
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"127.3.2.1:65535", "127.3.2.1", 65535},
      {"localhost:80", "localhost", 80},
      {"[::1]:80", "::1", 80},
      {"::1:80", "::1", 80},
  };
  for (const auto& c : good) {
    auto parsed = parseListenAddress(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
  const struct {
    std::string text;
    std::string message;
  } bad[] = {
      {"0.0.0.0:80", "\"0.0.0.0\" is not a loopback address (use 127.x.x.x, localhost or ::1)"},
      {"10.0.0.1:80", "\"10.0.0.1\" is not a loopback address (use 127.x.x.x, localhost or ::1)"},
      {"[::]:80", "\"::\" is not a loopback address (use 127.x.x.x, localhost or ::1)"},
      {"example.com:80",
       "\"example.com\" is not a loopback address (use 127.x.x.x, localhost or ::1)"},
      {":80", "\"\" is not a loopback address (use 127.x.x.x, localhost or ::1)"},
      {"127.0.0.1:65536", "invalid port: \"65536\""},
      {"127.0.0.1:", "invalid port: \"\""},
      {"http", "invalid port: \"http\""},
      {"-1", "invalid port: \"-1\""},
      {"[::1]80", "expected [HOST]:PORT, got \"[::1]80\""},
  };
  for (const auto& c : bad) {
    auto parsed = parseListenAddress(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(ByteSizeTest, ReadsCountsWithBinaryUnits) {
  const struct {
    std::string text;
    std::size_t size;
  } good[] = {
      {"0", 0},          {"4096", 4096},      {"64K", 64 << 10}, {"64k", 64 << 10},
      {"64M", 64 << 20}, {"64MiB", 64 << 20}, {"1G", 1 << 30},   {"1GB", 1 << 30},
  };
  for (const auto& c : good) {
    auto parsed = parseByteSize(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.size) << c.text;
  }
  for (const std::string text : {"", "M", "-1", "1.5M", "64T", "64 M", "64Mi", "64MB ",
                                 "99999999999999999999", "17179869184G"}) {
    auto parsed = parseByteSize(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), "invalid size: \"" + text + "\"");
  }
}

}  // namespace
}  // namespace kbpush::kbsink

namespace kbpush::fakes {
namespace {

// Retry-style tests lean on sequences: each reply once, then the last for good.
TEST(FakeKnowledgeAPITest, ReplySequenceEndsOnItsLastReply) {
  FakeKnowledgeAPI fake;
  ASSERT_TRUE(fake.ok());
  fake.setReplies("POST /api/v2/documents", {{500, "boom"}, {202, ""}});
  httplib::Client cli("127.0.0.1", fake.port());
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(cli.Post("/api/v2/documents?x=1", std::to_string(i), "text/plain")->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 202, 202}));

  const auto recorded = fake.requests("POST /api/v2/documents");
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2].query, "x=1");
  EXPECT_EQ(recorded[2].body, "2");
  // Only what the client sent: httplib's own REMOTE_ADDR and friends are left out.
  for (const auto& [name, value] : recorded[0].headers) {
    EXPECT_EQ(name.find('_'), std::string::npos) << name;
  }
  EXPECT_EQ(cli.Get("/api/v1/accounts")->body,
            nlohmann::json({{"docServerUrl", fake.baseURL()}}).dump());
  // Tests that need a fixed port rely on a taken one being reported.
  EXPECT_FALSE(FakeKnowledgeAPI(fake.port()).ok());
}

}  // namespace
}  // namespace kbpush::fakes
