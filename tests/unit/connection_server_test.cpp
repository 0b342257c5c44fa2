// kbsink under clients that are slow, idle, greedy or malformed: its limits
// on time, size and connections, keep-alive, and a stop that neither waits
// for clients nor loses an acknowledged document.
#include <httplib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

using nlohmann::json;
using support::document;
using support::post;
using support::RawClient;
using support::RunningSink;
using namespace std::chrono_literals;

// Timeouts far longer than any test may take, so that a test fails if the
// sink waits for one of them instead of acting at once.
SinkOptions patient() {
  SinkOptions options;
  options.limits.stream.readTimeout = 60s;
  // This bounds a request as a whole, while readTimeout bounds each silence within it. Tests that
  // are about a timeout start from these options and lower it.
  options.limits.stream.requestTimeout = 120s;
  options.limits.stream.keepAliveTimeout = 60s;
  return options;
}

// A document whose JSON text is exactly `size` bytes.
std::string documentOfSize(const std::string& sourceUri, std::size_t size) {
  // Measures the JSON with an empty second argument, then fills that argument with the bytes still
  // needed. An x is never escaped in JSON, so each adds exactly one byte. The size must be at
  // least that of the bare document, because the subtraction is unsigned.
  const std::string bare = document(sourceUri, "", "").dump();
  return document(sourceUri, std::string(size - bare.size(), 'x'), "").dump();
}

// Each line in headers must bring its own line ending, since the blank line that ends the head
// follows directly.
std::string get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

TEST(KbsinkConnectionTest, AnswersWhileManyClientsAreSlowOrIdle) {
  RunningSink sink(patient());
  // Holding the clients here keeps their connections open until the test ends.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(sink.port()));
    // A third of the clients say nothing, a third stop inside the head, and a third stop inside a
    // body after 6 of its 500 announced bytes.
    if (i % 3 == 1) {
      clients.back()->send("POST /api/v2/documents HTTP/1.1\r\nHost: kb");
    } else if (i % 3 == 2) {
      clients.back()->send(
          "POST /api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
          "500\r\n\r\n{\"subu");
    }
  }
  auto cli = sink.client();
  // Ten seconds is well under the patient timeouts, so an answer that had to wait for a stalled
  // client to time out would come too late.
  cli.set_connection_timeout(10s);
  cli.set_read_timeout(10s);
  auto res = cli.Post("/api/v2/documents", document("u", "t", "YWJj").dump(), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
}

TEST(KbsinkConnectionTest, ClosesConnectionsThatStayQuietOrTakeTooLong) {
  SinkOptions options = patient();
  // The limit on a whole request is longer than the one on silence, so the trickling client below
  // can outlast the first and run into the second.
  options.limits.stream.readTimeout = 200ms;
  options.limits.stream.keepAliveTimeout = 200ms;
  options.limits.stream.requestTimeout = 500ms;
  RunningSink sink(options);

  RawClient idle(sink.port());
  RawClient stalledHead(sink.port());
  stalledHead.send("GET /api/v1/accounts HTTP/1.1\r\nHost:");
  RawClient stalledBody(sink.port());
  // The body alone is 100 bytes, so 90 bytes of the whole request can never complete it.
  stalledBody.send(post("/api/v2/documents", std::string(100, ' ')).substr(0, 90));
  RawClient kept(sink.port());
  // This client has had a full answer and now rests between requests, which is the case the
  // keep-alive limit covers.
  ASSERT_EQ(kept.ask(get("/api/v1/accounts")).value().status, 200);

  EXPECT_TRUE(idle.closedWithin(10s));
  EXPECT_TRUE(stalledHead.closedWithin(10s));
  EXPECT_TRUE(kept.closedWithin(10s));
  // The other three need only be closed, but this client must be told why before its connection
  // ends.
  const auto timedOut = stalledBody.reply();
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_EQ(timedOut->status, 408);
  EXPECT_EQ(timedOut->body, R"({"error":"request timeout"})");

  // A byte at a time, never quiet for long enough to time out a read: only
  // the limit on the whole request ends it.
  RawClient trickle(sink.port());
  trickle.send("GET /api/v1/accounts HTTP/1.1\r\nX-Slow: ");
  int sent = 0;
  // Each round sends one byte and then waits up to 50ms, which stays under the 200ms read timeout.
  // The 500ms limit should end it after about ten rounds. The cap of 200 rounds, some ten seconds,
  // only keeps a failing test from running on.
  while (sent < 200 && trickle.send("a") && !trickle.closedWithin(50ms)) {
    ++sent;
  }
  EXPECT_LT(sent, 200);
}

TEST(KbsinkConnectionTest, StopsAtOnceKeepingAcknowledgedDocuments) {
  const support::TempDir dir;
  const std::string db = dir.file("sink.db");
  {
    // The sink lives in an inner scope so that it is gone before the same database file is opened
    // again below.
    RunningSink sink(patient(), db);
    RawClient uploader(sink.port());
    for (int i = 0; i < 10; ++i) {
      const auto reply = uploader.ask(
          post("/api/v2/documents", document("doc" + std::to_string(i), "t", "").dump()));
      // Only these ten uploads are acknowledged, so they are exactly what the store must hold
      // afterwards.
      ASSERT_EQ(reply.value().status, 201);
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(std::make_unique<RawClient>(sink.port()));
      // Even-numbered clients stay silent and odd ones stop inside the head, so the stop meets
      // both kinds.
      if (i % 2 == 1) {
        clients.back()->send("GET /api/v1/accounts HTTP/1.1\r\nHost:");
      }
    }
    clients.push_back(std::make_unique<RawClient>(sink.port()));
    // Cut off before its end, this upload is never acknowledged and must not turn up in the store.
    clients.back()->send(
        post("/api/v2/documents", document("unsent", "t", "").dump()).substr(0, 120));

    // The patient timeouts start at 60s, so stopping within ten shows that the sink did not wait
    // for them to run out. The uploader's resting connection has to be closed as well.
    EXPECT_TRUE(sink.stopWithin(10s));
    EXPECT_TRUE(uploader.closedWithin(5s));
    for (const auto& client : clients) {
      EXPECT_TRUE(client->closedWithin(5s));
    }
  }
  auto store = DocumentStore::open(db);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto listed = (*store)->list();
  ASSERT_TRUE(listed.has_value());
  // Fewer than ten would mean an acknowledged document was lost, and eleven that the unfinished
  // upload was stored.
  EXPECT_EQ(listed->size(), 10u);
}

TEST(KbsinkConnectionTest, KeepsAConnectionForAnyNumberOfRequests) {
  RunningSink sink;
  RawClient client(sink.port());
  // Every request has its own source URI, so the listing at the end can be checked for all 50.
  for (int i = 0; i < 50; ++i) {
    const auto reply = client.ask(
        post("/api/v2/documents", document("doc" + std::to_string(i), "t", "YQ==").dump()));
    ASSERT_TRUE(reply.has_value()) << "request " << i;
    EXPECT_EQ(reply->status, 201);
    EXPECT_FALSE(reply->closesConnection()) << reply->head;
  }
  // Pipelined requests are answered in order.
  client.send(get("/api/v1/accounts") + get("/nowhere") + get("/api/v2/documents"));
  EXPECT_EQ(client.reply().value().status, 200);
  // A 404 for a request without a body leaves the connection usable, so the third request is still
  // answered.
  EXPECT_EQ(client.reply().value().status, 404);
  const auto listed = client.reply();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(json::parse(listed->body).size(), 50u);
}

// The rest of such a body would be read as the next request; the reply
// says the connection ends, and the client gets to read it.
TEST(KbsinkConnectionTest, EndsAConnectionWhoseBodyWasLeftUnread) {
  const std::string body = document("u", "t", "YWJj").dump();
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // In each row the answer is settled without the body: an unknown path, a method that is not
  // allowed, a GET that has no use for one, and a wrong token. Even the 200 must therefore end the
  // connection.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {post("/elsewhere", body), 404},
      {"PUT /api/v2/documents HTTP/1.1\r\n" + length + "\r\n" + body, 405},
      {get("/api/v1/accounts", length) + body, 200},
      {"POST /api/v2/documents HTTP/1.1\r\nAuthorization: Bearer nope\r\n" + length + "\r\n" + body,
       401},
  };
  SinkOptions options = patient();
  // The order matters here: this sink is built while the options hold no token, and the guarded
  // one after it is set.
  RunningSink open(options);
  options.token = "s3cret";
  RunningSink guarded(options);
  for (const auto& c : cases) {
    // The expected status picks the sink, as only the guarded one can answer 401.
    RawClient client(c.status == 401 ? guarded.port() : open.port());
    const auto reply = client.ask(c.request);
    ASSERT_TRUE(reply.has_value()) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_TRUE(reply->closesConnection()) << reply->head;
    EXPECT_TRUE(client.closedWithin(5s)) << c.request;
  }
}

TEST(KbsinkConnectionTest, TurnsAwayConnectionsBeyondTheLimit) {
  SinkOptions options = patient();
  options.limits.maxConnections = 2;
  RunningSink sink(options);
  // The first two clients fill both places just by connecting, without sending a byte. The third
  // must come after them, and is refused before it has asked for anything.
  RawClient first(sink.port());
  RawClient second(sink.port());
  RawClient third(sink.port());
  const auto refused = third.reply();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"too many connections"})");
  // Turning the third client away must not disturb those already connected.
  EXPECT_EQ(first.ask(get("/api/v1/accounts")).value().status, 200);
}

TEST(KbsinkLimitsTest, RefusesBodiesOverTheLimit) {
  // Declared before the sink because the log callback refers to it, so it is destroyed after the
  // sink.
  std::vector<std::string> lines;
  SinkOptions options = patient();
  options.limits.maxBody = 1000;
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  RunningSink sink(options);
  const std::string head = "POST /api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Chunk sizes are hexadecimal: 258 is 2*256 + 5*16 + 8 = 600 bytes. One chunk fits the limit of
  // 1000 and two do not, so the refusal must come from the running total, as no length is
  // announced.
  const std::string chunk = std::string("258\r\n") + std::string(600, ' ') + "\r\n";
  // The limit is inclusive: 1000 bytes are taken and 1001 refused. With "Expect: 100-continue" the
  // first reply must already be the 413, not a 100 that invites the body.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      // The body never comes: the reply must not wait for it.
      {head + "Content-Length: 1001\r\n\r\n", 413},
      {head + "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n", 413},
      {head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n", 413},
      {post("/api/v2/documents", documentOfSize("at-limit", 1000)), 201},
  };
  for (const auto& c : cases) {
    RawClient client(sink.port());
    const auto reply = client.ask(c.request);
    ASSERT_TRUE(reply.has_value()) << c.request.substr(0, 100);
    EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 100);
    if (c.status == 413) {
      EXPECT_EQ(reply->body, R"({"error":"request too large"})");
    }
  }
  // Stopping first means the log is complete, and no longer being written, when it is read.
  sink.stop();
  EXPECT_THAT(lines, ::testing::Contains("POST /api/v2/documents 413").Times(3));
}

TEST(KbsinkLimitsTest, RefusesHeadsOverTheLimits) {
  std::vector<std::string> lines;
  SinkOptions options = patient();
  options.limits.stream.maxHeadBytes = 1024;
  options.limits.stream.maxHeaderCount = 10;
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  RunningSink sink(options);
  // The lines inside this function are the header text and hide the log lines of the same name
  // outside.
  const auto headers = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      lines += "X-Header-" + std::to_string(i) + ": v\r\n";
    }
    return lines;
  };
  // Each limit is tried from both sides. Eleven short headers make a head of only about 200 bytes,
  // so that row can fail on the count alone. With 900 filler bytes the head is 959 bytes and fits
  // in 1024, and with 1100 it does not. The last row shows that a long request line counts towards
  // the size too.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/v1/accounts HTTP/1.1\r\n" + headers(10) + "\r\n", 200},
      {"GET /api/v1/accounts HTTP/1.1\r\n" + headers(11) + "\r\n", 431},
      {get("/api/v1/accounts", "X-Big: " + std::string(900, 'b') + "\r\n"), 200},
      {get("/api/v1/accounts", "X-Big: " + std::string(1100, 'b') + "\r\n"), 431},
      {get("/api/v1/accounts?" + std::string(2000, 'q')), 431},
  };
  for (const auto& c : cases) {
    RawClient client(sink.port());
    const auto reply = client.ask(c.request);
    ASSERT_TRUE(reply.has_value()) << c.request.substr(0, 100);
    EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 100);
    if (c.status == 431) {
      EXPECT_EQ(reply->body, R"({"error":"request header fields too large"})");
      EXPECT_TRUE(client.closedWithin(5s));
    }
  }
  sink.stop();
  // The match is exact, so the row with the long query must be logged with its path only.
  EXPECT_THAT(lines, ::testing::Contains("GET /api/v1/accounts 431").Times(3));
}

TEST(KbsinkLimitsTest, BoundsTheBodiesReceivedAtOnce) {
  SinkOptions options = patient();
  // A single body may use up all the room there is, so two that fit one by one can still be too
  // much together.
  options.limits.maxBody = 1000;
  options.limits.maxBodiesInFlight = 1000;
  // With no wait, an upload that finds no room is refused at once instead of queueing for it.
  options.limits.admissionWait = 0ms;
  RunningSink sink(options);
  // 600 and 500 bytes make 1100, over the shared 1000, though either fits alone.
  const std::string first = documentOfSize("first", 600);
  const std::string second = post("/api/v2/documents", documentOfSize("second", 500));

  // "100 Continue" comes once the first body has its room.
  RawClient uploading(sink.port());
  uploading.send(
      "POST /api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 600\r\n"
      "Expect: 100-continue\r\n\r\n");
  // This has to be read before the second client starts, because it shows that the 600 bytes are
  // already set aside, although none have been sent.
  ASSERT_EQ(uploading.reply().value().status, 100);

  RawClient waiting(sink.port());
  const auto busy = waiting.ask(second);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_THAT(busy->head, ::testing::HasSubstr("\r\nRetry-After: 1\r\n"));
  EXPECT_EQ(busy->body, R"({"error":"too many uploads at once"})");

  // The head went out earlier, so only the body is sent now. It must be exactly the 600 bytes
  // announced.
  EXPECT_EQ(uploading.ask(first).value().status, 201);
  RawClient retrying(sink.port());
  // The same request that was refused now passes, which shows that a finished upload gives its
  // room back.
  EXPECT_EQ(retrying.ask(second).value().status, 201);
}

// Clients that frame a request two ways, name an absolute target, search
// for a NUL, or resume a body at the very end of the time it may rest.
TEST(KbsinkHostileClientTest, AmbiguousFramingEndsTheConnectionUnread) {
  RunningSink sink(patient());
  // This document is the witness: if the DELETE hidden behind a body were ever carried out, the
  // store would be empty.
  ASSERT_TRUE(sink.store().put({"demo", "kept.txt", "kept.txt", "text/plain", "l", "kept"}));
  const std::string head = "POST /api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Read by its other framing, each body ends where this request begins.
  const std::string smuggled = "DELETE /api/all-documents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // In the first rows the body "0\\r\\n\\r\\n" is a complete chunked body and also exactly five
  // bytes, so both framings end at the same place. Others give two lengths, a length with a sign,
  // a coding named twice, or a list that does not end in a single chunked. All are refused, even
  // where the two readings would agree.
  const std::string framings[] = {
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
      "Content-Length: 0\r\nContent-Length: 5\r\n\r\n12345",
      "Content-Length: 0, 5\r\n\r\n12345",
      "Content-Length: +0\r\n\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
      "Transfer-Encoding: gzip\r\n\r\n",
  };
  std::vector<std::string> requests;
  for (const std::string& framing : framings) {
    requests.push_back(head + framing + smuggled);
  }
  // Chunked bodies came with HTTP/1.1, so under 1.0 the same header leaves the length in doubt.
  requests.push_back(
      "POST /api/v2/documents HTTP/1.0\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
      smuggled);
  for (const std::string& request : requests) {
    RawClient client(sink.port());
    const auto reply = client.ask(request);
    ASSERT_TRUE(reply.has_value()) << request;
    EXPECT_EQ(reply->status, 400) << request;
    EXPECT_EQ(reply->body, R"({"error":"bad request: the body's length is ambiguous"})") << request;
    EXPECT_TRUE(reply->closesConnection()) << reply->head;
    // A second reply would mean the bytes after the body had been read as a request.
    EXPECT_FALSE(client.reply(2s).has_value()) << request;
    EXPECT_EQ(sink.store().list().value().size(), 1u) << request;
  }
  // Framed one way only, the same bytes are two requests, both answered.
  RawClient plain(sink.port());
  // The empty body is still refused, but its end is clear, so the connection goes on and the
  // DELETE is carried out. This comes last because it empties the store, and it proves that the
  // DELETE used above really works.
  EXPECT_EQ(
      plain.ask(head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled).value().status,
      400);
  EXPECT_EQ(plain.reply().value().status, 204);
  EXPECT_TRUE(sink.store().list().value().empty());
}

TEST(KbsinkHostileClientTest, AnswersAbsoluteTargetsAndOddSearches) {
  RunningSink sink(patient());
  ASSERT_TRUE(sink.store().put({"demo", "a.txt", "a.txt", "text/plain", "l", "needle"}));
  // An absolute target has to name the sink's own port, which is known only once it is running.
  const std::string port = std::to_string(sink.port());
  // The scheme may be in capitals, and a target without a path is the front page even when a query
  // follows. Another host in the target gives 421 although the Host header is a local one. A
  // search for NUL alone counts as no words, while "needle" followed by NUL still finds the
  // document.
  const struct {
    std::string request;
    int status;
    std::string body;  // a part of it
  } cases[] = {
      // The authority of an absolute target is the Host, whatever Host says.
      {"GET http://127.0.0.1:" + port + "/api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       200, "\"sourceUri\":\"a.txt\""},
      {"GET HTTP://localhost:" + port + "/api/v2/documents?subunitId=none HTTP/1.1\r\n\r\n", 200,
       "[]"},
      {"GET http://127.0.0.1:" + port + "?x=1 HTTP/1.1\r\n\r\n", 200, "Knowledge bucket"},
      {"GET http://evil.example/api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421,
       "misdirected request"},
      {get("/search?q=%00"), 200, "Type the words to look for"},
      {get("/search?q=needle%00"), 200, "1 document holds"},
  };
  for (const auto& c : cases) {
    RawClient client(sink.port());
    const auto reply = client.ask(c.request);
    ASSERT_TRUE(reply.has_value()) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_THAT(reply->body, ::testing::HasSubstr(c.body)) << c.request;
  }
}

// Right at the limit the sink may take the rest of the body or refuse it,
// but the client always hears which.
TEST(KbsinkHostileClientTest, ABodyResumedAtTheIdleLimitIsAlwaysAnswered) {
  SinkOptions options = patient();
  // Only the limit on silence is lowered, so it is the one that the pauses below come up against.
  options.limits.stream.readTimeout = 100ms;
  RunningSink sink(options);
  const std::string request = post("/api/v2/documents", document("late", "t", "YQ==").dump());
  // The pauses lie just under, on and just over the 100ms limit, where the end of the body and the
  // timeout may meet in either order.
  for (const auto rest : {99ms, 100ms, 101ms}) {
    RawClient client(sink.port());
    // The last ten bytes belong to the JSON body, so the head is complete and the pause falls
    // inside the body.
    client.send(request.substr(0, request.size() - 10));
    std::this_thread::sleep_for(rest);
    client.send(request.substr(request.size() - 10));
    const auto reply = client.reply();
    ASSERT_TRUE(reply.has_value()) << rest.count();
    // Either status will do, since timing decides between them. The failure this test looks for is
    // a connection that ends with no reply.
    EXPECT_THAT(reply->status, ::testing::AnyOf(201, 408)) << rest.count();
  }
}

// Many uploads that stop in their bodies at once: each hears 408 from its
// own connection, and each has its log line.
TEST(KbsinkHostileClientTest, EveryStalledUploadHearsItTimedOut) {
  // The callback uses both the mutex and the lines, so they are declared before the sink and
  // outlive it.
  std::mutex mutex;
  std::vector<std::string> lines;
  SinkOptions options = patient();
  options.limits.stream.readTimeout = 100ms;
  options.log = [&](std::string_view line) {
    // The lock lets the callback be called from more than one thread at a time.
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  RunningSink sink(options);
  const std::string request = post("/api/v2/documents", document("late", "t", "YQ==").dump());
  std::vector<std::unique_ptr<RawClient>> clients;
  // All uploads are started before any reply is read, so that their timeouts fall close together.
  for (int i = 0; i < 150; ++i) {
    clients.push_back(std::make_unique<RawClient>(sink.port()));
    clients.back()->send(request.substr(0, request.size() - 10));
  }
  for (const auto& client : clients) {
    const auto reply = client->reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 408);
  }
  // After the stop no more lines are written, so they can be read below without the lock.
  sink.stop();
  // The count is exact, so a line that is missing fails the test and so does one logged twice.
  EXPECT_THAT(lines, ::testing::Contains("POST /api/v2/documents 408").Times(150));
}

}  // namespace
}  // namespace kbpush::kbsink
