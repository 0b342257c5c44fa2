/*
 * Tests the knowledge client from the encoding of a document up to whole HTTP exchanges. Encoding,
 * URL and decoding rules are checked directly; uploads, deletes and account lookups run against a
 * recording fake API; broken, stalled or redirecting replies come from raw socket servers.
 * Expected bodies are often built with encodeDocument, whose exact output is fixed by its own
 * tests first. Log lines are captured because a success message may appear only after a real
 * success.
 */
#include "knowledge/client.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "fakes/fake_knowledge_api.h"
#include "fakes/log_capture.h"
#include "fakes/raw_server.h"

namespace kbpush::knowledge {
namespace {

using fakes::CannedReply;
using fakes::FakeKnowledgeAPI;
using fakes::LogCapture;
using ::testing::HasSubstr;

// 2024-05-01T10:20:30+02:00
const base::ZonedTime kMay1{1714551630, 2 * 3600};

// File "f" of project "p", linked as "f".
DocumentFile smallFile(std::string_view content) {
  return {
      .projectName = "p", .filePath = "f", .fileURL = "f", .content = content, .lastUpdate = kMay1};
}

// Matches names in any case, and returns nullopt for a missing header so that a test can tell it
// from one sent empty.
std::optional<std::string> header(const fakes::RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

TEST(EncodeDocument, WritesTheExactWireForm) {
  DocumentRequest document;
  document.SubunitID = "demo";
  document.SourceURI = "docs/a&b.txt";
  document.Title = titleFromPath("docs/a&b.txt");
  document.LastUpdateTime = base::formatRFC3339(kMay1);
  document.Content = "abc";
  const std::string body = encodeDocument(document);
  EXPECT_EQ(
      body,
      R"({"subunitId":"demo","sourceUri":"docs/a\u0026b.txt","title":"a\u0026b.txt",)"
      R"("mediaType":"text/plain","lastUpdateTime":"2024-05-01T10:20:30+02:00","content":"YWJj"})");
  EXPECT_EQ(body.size(), 162u);
}

// A byte that is not valid UTF-8 turns into U+FFFD, and U+2028 is escaped although JSON allows it
// raw. A single NUL byte must survive as "AA==", which a decoder turns back into one byte.
TEST(EncodeDocument, EscapesTextAndEncodesContent) {
  DocumentRequest document;
  document.SubunitID = "<p>\x80";
  document.Title = "tab\there \xE2\x80\xA8";
  document.Content = std::string_view("\0", 1);
  EXPECT_EQ(
      encodeDocument(document),
      "{\"subunitId\":\"\\u003cp\\u003e\xEF\xBF\xBD\",\"sourceUri\":\"\",\"title\":\"tab\\there "
      "\\u2028\",\"mediaType\":\"text/plain\",\"lastUpdateTime\":\"\",\"content\":\"AA==\"}");
  // Empty content still writes its member, with an empty string.
  document.Content = "";
  EXPECT_THAT(encodeDocument(document), HasSubstr("\"content\":\"\"}"));
}

// Every split of the stream, around the base64 pieces' edges as well, must
// join up to exactly the bytes of the one-piece encoding.
TEST(DocumentBody, StreamsExactlyTheEncodedDocument) {
  DocumentRequest document;
  document.SubunitID = "demo <&>";
  document.SourceURI = "https://host.example/a%20b";
  document.Title = "a b";
  document.LastUpdateTime = base::formatRFC3339(kMay1);
  std::string bytes;
  // The pattern repeats every 251 bytes, which matches no power-of-two buffer size, so a lost,
  // doubled or shifted piece changes the result. The largest product is about 1.2 billion and fits
  // an int.
  for (int i = 0; i < 150 * 1024; ++i) {
    bytes.push_back(static_cast<char>((i * 7919) % 251));
  }
  // 49152 bytes are 16384 groups of three and encode to 65536 characters without padding. Its
  // neighbours leave two bytes and one byte over, so both kinds of padding occur right at that
  // edge.
  for (std::size_t contentSize : {0, 1, 2, 3, 49151, 49152, 49153, 150 * 1024}) {
    document.Content = std::string_view(bytes).substr(0, contentSize);
    const std::string expected = encodeDocument(document);
    // Capacities of 1 and 3 are smaller than a base64 group, so read has to be able to stop inside
    // a group, or inside an escape, and go on from there.
    for (std::size_t capacity : {1, 3, 4, 7, 4096, 65536, 1 << 20}) {
      DocumentBody body(document);
      EXPECT_EQ(body.size(), expected.size());
      std::string streamed;
      std::string buffer(capacity, '\0');
      // Reading uses a body up, hence a new one for each capacity. A return of 0 marks the end.
      while (std::size_t n = body.read(buffer.data(), buffer.size())) {
        // Must abort the test, not just record a failure: a larger n would make the following
        // append wrong as well.
        ASSERT_LE(n, capacity);
        streamed.append(buffer, 0, n);
      }
      EXPECT_EQ(streamed, expected) << contentSize << " bytes read " << capacity << " at a time";
    }
  }
}

// Trailing slashes are dropped before the last element is taken, so "a/dir//" gives "dir" and not
// an empty title.
TEST(TitleFromPath, TakesTheLastElement) {
  EXPECT_EQ(titleFromPath("a/b/c.txt"), "c.txt");
  EXPECT_EQ(titleFromPath("c.txt"), "c.txt");
  EXPECT_EQ(titleFromPath("a/dir//"), "dir");
}

// The join works on plain text: slashes at the end of the base go, a path in it stays, and a query
// is not recognised, so the API path lands behind "?q=1".
TEST(KnowledgeAPIURL, JoinsWithoutTrailingSlashes) {
  EXPECT_EQ(knowledgeAPIURL("https://kb.example", "/api/v2/documents"),
            "https://kb.example/api/v2/documents");
  EXPECT_EQ(knowledgeAPIURL("https://kb.example///", "/api/v2/documents"),
            "https://kb.example/api/v2/documents");
  EXPECT_EQ(knowledgeAPIURL("https://kb.example/tenant/", "/api/all-documents"),
            "https://kb.example/tenant/api/all-documents");
  EXPECT_EQ(knowledgeAPIURL("https://kb.example/?q=1", "/api/all-documents"),
            "https://kb.example/?q=1/api/all-documents");
}

// Each test gets its own fake and client. The client is declared after the fake and so is
// destroyed first, while the server is still there. A failed assertion in SetUp keeps the test
// body from running.
class KnowledgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api.ok()); }
  FakeKnowledgeAPI api;
  base::HttpClient client{knowledgeClientOptions()};
};

TEST_F(KnowledgeClientTest, UploadSendsDocumentWithHeaders) {
  LogCapture log;
  // The extra slashes show that trimming reaches the real request, and the blank in the token that
  // it is sent unchanged.
  auto done = uploadFileToKnowledgeBucket(client, "tok en", api.baseURL() + "//",
                                          {.projectName = "demo",
                                           .filePath = "docs/a&b.txt",
                                           .fileURL = "docs/a&b.txt",
                                           .content = "abc",
                                           .lastUpdate = kMay1});
  ASSERT_TRUE(done) << done.error().message();
  auto requests = api.requests("POST /api/v2/documents");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), 162u);
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer tok en");
  // These two headers must be absent altogether; an empty value would fail the comparison with
  // nullopt.
  EXPECT_EQ(header(requests[0], "Expect"), std::nullopt);
  EXPECT_EQ(header(requests[0], "User-Agent"), std::nullopt);
  EXPECT_EQ(header(requests[0], "Content-Length"), "162");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Successfully uploaded: docs/a&b.txt"});
}

// A large file goes out streamed; the service must not see any difference.
TEST_F(KnowledgeClientTest, LargeContentArrivesAsTheSameDocument) {
  // One byte more than 9 MiB, a multiple of three, so the stream ends in "==". The NUL placed
  // inside would cut the content short wherever it was handled as a C string.
  std::string content(9 * 1024 * 1024 + 1, 'x');
  content[12345] = '\0';
  const DocumentFile file = {.projectName = "demo",
                             .filePath = "big.bin",
                             .fileURL = "big.bin",
                             .content = content,
                             .lastUpdate = kMay1};
  LogCapture log;
  auto done = uploadFileToKnowledgeBucket(client, "tok", api.baseURL(), file);
  ASSERT_TRUE(done) << done.error().message();
  auto requests = api.requests("POST /api/v2/documents");
  ASSERT_EQ(requests.size(), 1u);
  const std::string expected = encodeDocument(documentOf(file));
  // Compared as a bool, because EXPECT_EQ would print both bodies of over 12 MiB on a mismatch.
  EXPECT_TRUE(requests[0].body == expected);
  // The length is announced in advance, so the streamed body must not switch to chunked encoding.
  EXPECT_EQ(header(requests[0], "Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(header(requests[0], "Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Successfully uploaded: big.bin"});
}

// A content read as it is sent arrives as the same document; one that
// fails midway is cut off, so the service stores nothing of it, and the
// upload fails with the stream's own error while the client goes on.
TEST_F(KnowledgeClientTest, AStreamedContentArrivesWholeOrNotAtAll) {
  std::string content;
  for (int i = 0; i < 150 * 1024 + 1; ++i) {
    content.push_back(static_cast<char>((i * 7919) % 251));
  }
  const std::string expected = encodeDocument(documentOf(smallFile(content)));

  struct Case {
    std::size_t failAt;   // bytes given before the stream fails; npos: never
    bool endsEarly;       // it gives 0 there instead of an error
    std::string failure;  // the upload's error, "" for success
  };
  // The message of the third row counts the 153601 bytes built above. The final row repeats the
  // success on the same client, to show that the two broken uploads did no lasting harm.
  const std::vector<Case> cases = {
      {std::string::npos, false, ""},
      {100 * 1024, false, "git stopped"},
      {7, true, "the content ended after 7 of its 153601 bytes"},
      {std::string::npos, false, ""},
  };
  // Counts successful uploads only. The fake must have recorded exactly that many requests after
  // each case, since one cut off midway never becomes a complete request.
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    std::size_t at = 0;
    ContentStream stream{
        content.size(), [&](char* buffer, std::size_t capacity) -> base::Result<std::size_t> {
          if (at >= c.failAt) {
            if (c.endsEarly) {
              return 0;
            }
            return base::fail("git stopped");
          }
          // Uneven pieces, never more than asked.
          const std::size_t n = std::min({capacity, content.size() - at, 1 + at % 5000});
          // Pieces have 1 to 5000 bytes. From the start they are 1, 2 and 4 bytes long, given
          // enough capacity, so the position reaches exactly 7, where the third case ends its
          // stream. Once all content is given, n is 0.
          std::memcpy(buffer, content.data() + at, n);
          at += n;
          return n;
        }};
    auto file = smallFile("");
    // The file only points to the stream, which therefore has to outlive the upload call.
    file.contentStream = &stream;
    auto done = uploadFileToKnowledgeBucket(client, "tok", api.baseURL(), file);
    auto requests = api.requests("POST /api/v2/documents");
    if (c.failure.empty()) {
      ASSERT_TRUE(done) << done.error().message();
      ASSERT_EQ(requests.size(), ++stored);
      EXPECT_TRUE(requests.back().body == expected);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.failure);
      EXPECT_EQ(requests.size(), stored);
    }
  }
}

// An upload counts as done on 200 and 201, a delete on 200 and 204. Other 2xx codes are failures
// too: 202 is refused for both. The error text carries the reply body unchanged, line breaks
// included, and the status can also be read from the error itself.
TEST_F(KnowledgeClientTest, StatusRules) {
  struct Case {
    const char* operation;
    int status;
    const char* body;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"POST /api/v2/documents", 200, "", nullptr},
      {"POST /api/v2/documents", 201, "", nullptr},
      {"POST /api/v2/documents", 202, "", "upload failed with status 202: "},
      {"POST /api/v2/documents", 204, "", "upload failed with status 204: "},
      {"POST /api/v2/documents", 500, "boom\nmore", "upload failed with status 500: boom\nmore"},
      {"DELETE /api/all-documents", 200, "", nullptr},
      {"DELETE /api/all-documents", 204, "", nullptr},
      {"DELETE /api/all-documents", 201, "x", "delete failed with status 201: x"},
      {"DELETE /api/all-documents", 202, "", "delete failed with status 202: "},
  };
  LogCapture log;
  for (const auto& c : cases) {
    api.setReply(c.operation, CannedReply{c.status, c.body});
    base::Status outcome =
        std::string_view(c.operation).starts_with("POST")
            ? uploadFileToKnowledgeBucket(client, "t", api.baseURL(), smallFile("x"))
            : deleteAllDocuments(client, "t", api.baseURL(), "p");
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome) << c.operation << " " << c.status;
    } else {
      ASSERT_FALSE(outcome) << c.operation << " " << c.status;
      EXPECT_EQ(outcome.error().message(), c.error);
      EXPECT_EQ(outcome.error().findHttpStatus(), c.status);
    }
  }
  // Four cases succeed, two for each operation, and leave one line each in table order. The
  // failures must log nothing.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Successfully uploaded: f", "Successfully uploaded: f",
                                      "Knowledge bucket cleared for project: p",
                                      "Knowledge bucket cleared for project: p"}));
}

TEST_F(KnowledgeClientTest, DeleteSendsOnlyTheToken) {
  // Registering the reply below "/base" checks that a path in the base URL is kept in front of the
  // API path.
  api.setReply("DELETE /base/api/all-documents", CannedReply{204, ""});
  ASSERT_TRUE(deleteAllDocuments(client, "secret", api.baseURL() + "/base/", "p"));
  auto requests = api.requests("DELETE /base/api/all-documents");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].body, "");
}

TEST(KnowledgeClientErrors, NoReplyAndBadURLs) {
  base::HttpClient client{knowledgeClientOptions()};
  // A port nothing listens on: bind one, then let it go.
  int port;
  {
    // The fake is gone at the end of this block, which frees its port, so a connection attempt
    // should be refused at once instead of timing out.
    FakeKnowledgeAPI gone;
    port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(port);
  auto upload = uploadFileToKnowledgeBucket(client, "t", dead, smallFile(""));
  ASSERT_FALSE(upload);
  EXPECT_THAT(upload.error().message(), ::testing::StartsWith("failed to upload document: Post \"" +
                                                              dead + "/api/v2/documents\": "));
  auto cleared = deleteAllDocuments(client, "t", dead, "p");
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().message(),
              ::testing::StartsWith("failed to delete all documents: Delete \""));

  // A control character in the host, and below it a base of "::", make the URL unusable. The error
  // then speaks of creating the request, not of sending it, which sets it apart from the
  // connection failures above.
  auto badUpload = uploadFileToKnowledgeBucket(client, "t", "http://h\x01", smallFile(""));
  ASSERT_FALSE(badUpload);
  EXPECT_THAT(badUpload.error().message(), ::testing::StartsWith("failed to create request: "));
  auto badDelete = deleteAllDocuments(client, "t", "::", "p");
  ASSERT_FALSE(badDelete);
  EXPECT_THAT(badDelete.error().message(),
              ::testing::StartsWith("failed to create delete request: "));
}

// Replies whose connection drops in the body, and bodies too long to show.
TEST(KnowledgeClientErrors, RepliesAreJudgedByStatusWithBoundedBodies) {
  struct Case {
    std::string reply;  // raw bytes; the connection closes after them
    std::string error;  // empty: success
  };
  const std::string longBody(200 * 1024, 'e');
  // The first two replies promise 1000 bytes and send far fewer: the 201 still counts as success,
  // and the 500 shows what arrived. The third has no length, so its body runs until the connection
  // closes; of its 204800 bytes the error keeps 65536 and says so.
  const std::vector<Case> cases = {
      {"HTTP/1.1 201 Created\r\nContent-Length: 1000\r\n\r\n{\"id\":", ""},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 1000\r\n\r\nstorage f",
       "upload failed with status 500: storage f"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n" + longBody,
       "upload failed with status 502: " + longBody.substr(0, base::kErrorBodyLimit) +
           "... (reply body cut after 65536 bytes)"},
  };
  LogCapture log;
  base::HttpClient client{knowledgeClientOptions()};
  for (const auto& c : cases) {
    // RawServer closes the connection when the script returns, and that produces the cut. The
    // server is destroyed within the loop pass, so its reference to c stays valid.
    fakes::RawServer server(
        [&c](int fd, const std::string&) { fakes::RawServer::sendAll(fd, c.reply); });
    const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
    auto outcome = uploadFileToKnowledgeBucket(client, "t", base, smallFile("x"));
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
    }
  }
}

// The document and the delete take effect where they land: a redirect may
// not carry them to a host nobody named, nor turn the delete into a GET
// whose success would read as "cleared".
TEST(KnowledgeClientErrors, WritesAreNeverCarriedAwayByARedirect) {
  struct Case {
    std::string name;
    bool upload;
    int status;
    bool toOther;
    std::string cause;  // empty: followed, and counted by the final reply
  };
  // 307 and 308 ask for the same method and body again, so they are followed within the origin and
  // refused across ports, a port being part of an origin. 303 asks for a GET and is refused for
  // the delete even on the same server.
  const std::vector<Case> cases = {
      {"upload to another port", true, 307, true, "refused a redirect to another origin"},
      {"upload moved for good", true, 308, true, "refused a redirect to another origin"},
      {"upload within the origin", true, 307, false, ""},
      {"delete to another port", false, 307, true, "refused a redirect to another origin"},
      {"delete seen elsewhere", false, 303, false,
       "refused a 303 redirect, which would turn the DELETE into a GET"},
      {"delete within the origin", false, 307, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> arrivedElsewhere{0};
    // Stands for the host nobody named. It would answer with success, so only the counter and the
    // refusal show that the request stayed away.
    fakes::RawServer other([&](int fd, const std::string&) {
      ++arrivedElsewhere;
      fakes::RawServer::sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    });
    int firstPort = 0;
    // Serves both the redirect and its target. It uses other's port, and being declared later it
    // is shut down before other is.
    fakes::RawServer first([&](int fd, const std::string& head) {
      // The blanks tie the match to the request line, as in "POST /end HTTP/1.1".
      if (head.find(" /end ") != std::string::npos) {
        fakes::RawServer::sendAll(fd, c.upload ? "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
                                               : "HTTP/1.1 204 No Content\r\n\r\n");
        return;
      }
      const std::string location =
          c.toOther ? fmt::format("http://127.0.0.1:{}/end", other.port()) : "/end";
      fakes::RawServer::sendAll(fd, fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\n"
                                                "Content-Length: 0\r\n\r\n",
                                                c.status, location));
    });
    firstPort = first.port();
    LogCapture log;
    base::HttpClient client{knowledgeClientOptions()};
    const std::string base = fmt::format("http://127.0.0.1:{}", firstPort);
    auto outcome = c.upload ? uploadFileToKnowledgeBucket(client, "t", base, smallFile("x"))
                            : deleteAllDocuments(client, "t", base, "demo");
    // Holds for the followed redirects as well, since those lead back to the first server.
    EXPECT_EQ(arrivedElsewhere, 0);
    if (c.cause.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message();
      continue;
    }
    ASSERT_FALSE(outcome);
    const std::string method = c.upload ? "Post" : "Delete";
    const std::string path = c.upload ? "/api/v2/documents" : "/api/all-documents";
    const std::string level =
        c.upload ? "failed to upload document" : "failed to delete all documents";
    // The error names the URL first asked for, not the redirect's target, followed by the reason
    // for the refusal.
    EXPECT_THAT(outcome.error().message(),
                ::testing::StartsWith(
                    fmt::format("{}: {} \"{}{}\": {}", level, method, base, path, c.cause)));
    EXPECT_TRUE(log.messages().empty());
  }
}

// A success whose body never ends is still a success, and is not waited on
// for the client's whole time limit.
TEST(KnowledgeClientErrors, ASuccessWhoseBodyStallsIsNotWaitedFor) {
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "delete");
    // Announces 100 bytes, sends the six of {"id": and then holds the connection open. The poll
    // returns when the client sends more or hangs up, at the latest after 30 seconds, so the
    // server can always be shut down.
    fakes::RawServer server([&](int fd, const std::string&) {
      fakes::RawServer::sendAll(fd,
                                fmt::format("HTTP/1.1 {}\r\nContent-Length: 100\r\n\r\n{{\"id\":",
                                            upload ? "201 Created" : "200 OK"));
      pollfd wait{fd, POLLIN, 0};
      ::poll(&wait, 1, 30000);
    });
    base::HttpClientOptions options = knowledgeClientOptions();
    // Shorter than the server's 30 seconds, so a client that waited for the rest of the body would
    // run into its own limit first.
    options.totalTimeout = std::chrono::seconds(20);
    base::HttpClient client{options};
    LogCapture log;
    const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
    auto outcome = upload ? uploadFileToKnowledgeBucket(client, "t", base, smallFile("x"))
                          : deleteAllDocuments(client, "t", base, "demo");
    EXPECT_TRUE(outcome) << outcome.error().message();
  }
}

// Member names match in any case, the last of several duplicates wins, and a null leaves the
// earlier value in place. A missing URL decodes to "" without an error. Text after the first JSON
// value is ignored.
TEST(DecodeAccountResponse, ReadsTheFirstValueByTheReplyRules) {
  struct Case {
    const char* body;
    const char* url;  // nullptr: decoding failure
  };
  const Case cases[] = {
      {R"({"docServerUrl":"https://kb"})", "https://kb"},
      {R"({"id":7,"docServerUrl":"https://kb","nested":{"docServerUrl":"x"}})", "https://kb"},
      {R"({"DOCSERVERURL":"https://kb"})", "https://kb"},
      {R"({"docServerUrl":"a","docServerUrl":"b"})", "b"},
      {R"({"docServerUrl":"a","docServerUrl":null})", "a"},
      {R"({"doc_server_url":"https://kb"})", ""},
      {R"({"docServerUrl":null})", ""},
      {R"({})", ""},
      {"null", ""},
      {R"({"docServerUrl":"https://kb"} trailing garbage [)", "https://kb"},
      {" \n{\"docServerUrl\":\"x\"}", "x"},
      // Valid JSON in members that are ignored, however odd.
      {R"({"size":1e999,"docServerUrl":"https://kb"})", "https://kb"},
      {R"({"n":-0.5E-3,"big":123456789012345678901234567890,"docServerUrl":"https://kb"})",
       "https://kb"},
      {R"({"name":"\ud800","k\udc00":"\ud83d\ude00","docServerUrl":"https://kb"})", "https://kb"},
      {R"({"docServerUrl":"https://kb/\ud800"})", "https://kb/\xEF\xBF\xBD"},
      {R"({"docServerUrl":"https://kb","x":01})", nullptr},
      {R"({"docServerUrl":"https://kb","x":"\uZZZZ"})", nullptr},
      {R"({"docServerUrl":1e999})", nullptr},
      {R"(["https://kb"])", nullptr},
      {R"({"docServerUrl":42})", nullptr},
      {R"({"docServerUrl":{"a":1}})", nullptr},
      {R"("https://kb")", nullptr},
      {"", nullptr},
      {"{\"docServerUrl\":", nullptr},
  };
  for (const auto& c : cases) {
    auto url = decodeAccountResponse(c.body);
    if (c.url == nullptr) {
      EXPECT_FALSE(url) << c.body;
    } else {
      ASSERT_TRUE(url) << c.body << ": " << url.error().message();
      EXPECT_EQ(*url, c.url) << c.body;
    }
  }
}

TEST_F(KnowledgeClientTest, AccountLookup) {
  struct Case {
    int status;
    const char* body;
    const char* result;  // a URL, or the error message (prefix for decoding failures)
    bool ok;
  };
  // Blanks around the URL are trimmed but its trailing slash stays, and a URL of blanks only
  // counts as missing. Only status 200 is accepted: the 201 fails despite its usable body, which
  // the error then quotes.
  const Case cases[] = {
      {200, R"({"docServerUrl":"  https://kb.example/  "})", "https://kb.example/", true},
      {200, R"({"docServerUrl":" \t "})", "account response did not include docServerUrl", false},
      {200, "null", "account response did not include docServerUrl", false},
      {200, "[]", "failed to decode account response: ", false},
      {200, "", "failed to decode account response: ", false},
      {201, R"({"docServerUrl":"https://kb"})",
       R"(account request failed with status 201: {"docServerUrl":"https://kb"})", false},
      {401, "denied", "account request failed with status 401: denied", false},
  };
  const std::string accountURL = api.baseURL() + "/api/v1/accounts";
  for (const auto& c : cases) {
    api.setReply("GET /api/v1/accounts", CannedReply{c.status, c.body});
    // The deadline is a point in time, so it is worked out anew for each case; 30 seconds is ample
    // for a loopback reply.
    auto url = fetchDefaultKnowledgeAPIBaseURL(
        std::chrono::steady_clock::now() + std::chrono::seconds(30), client, "tok", accountURL);
    if (c.ok) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.result);
    } else {
      ASSERT_FALSE(url) << c.body;
      // Only the start is compared, because the decoder's own explanation follows the fixed text.
      EXPECT_THAT(url.error().message(), ::testing::StartsWith(c.result));
    }
  }
  auto requests = api.requests("GET /api/v1/accounts");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(header(requests[0], "Accept"), "application/json");
}

// With the deadline a second in the past, the lookup fails with its usual fetch error.
TEST_F(KnowledgeClientTest, AccountLookupHonoursAPassedDeadline) {
  auto url =
      fetchDefaultKnowledgeAPIBaseURL(std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                      client, "tok", api.baseURL() + "/api/v1/accounts");
  ASSERT_FALSE(url);
  EXPECT_THAT(url.error().message(),
              ::testing::StartsWith("failed to fetch account details: Get \""));
  // The error alone could also come from a request that was sent and then dropped; the empty
  // record shows that none reached the server.
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace kbpush::knowledge
