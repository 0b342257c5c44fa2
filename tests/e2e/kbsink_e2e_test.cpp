// The built kbsink as a process: SIGTERM or SIGINT ends it at once whatever
// its clients are doing, every acknowledged document is in its database file
// afterwards, and --max-body is read and checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "e2e/sink_process.h"

namespace kbpush::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A connection that sends `bytes` and then nothing more.
class StalledClient {
 public:
  // Empty `bytes` make a client that connects and stays silent: send of 0 bytes returns 0, which
  // equals the size. EXPECT is used because ASSERT cannot stand in a constructor.
  StalledClient(int port, const std::string& bytes) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // MSG_NOSIGNAL turns a connection closed by the other end into an error of send; otherwise
    // SIGPIPE could end the whole test program.
    EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The connection stays open as long as the object lives, so a test holds a client stalled by
  // keeping it.
  ~StalledClient() { close(fd_); }
  // A copy would close the same descriptor a second time.
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

 private:
  int fd_;
};

// `sourceUri` goes in twice, as title too, so a long one adds double its length to the body.
std::string documentJson(const std::string& sourceUri) {
  return nlohmann::json{{"subunitId", "demo"},
                        {"sourceUri", sourceUri},
                        {"title", sourceUri},
                        {"mediaType", "text/plain"},
                        {"lastUpdateTime", "2024-05-01T10:20:30Z"},
                        {"content", "YWJj"}}
      .dump();
}

TEST(KbsinkProcessTest, StopsOnASignalWhateverItsClientsDo) {
  TempDir dir;
  // Both rounds and the final reading share this file, so the second round also starts on what the
  // first one left after SIGTERM.
  const std::string db = dir.str() + "/sink.db";
  for (const auto& [signal, sourceUri] :
       std::vector<std::pair<int, std::string>>{{SIGTERM, "term.txt"}, {SIGINT, "int.txt"}}) {
    SinkProcess sink({"--db", db});
    ASSERT_GT(sink.port(), 0);
    httplib::Client client("127.0.0.1", sink.port());
    auto posted = client.Post("/api/v2/documents", documentJson(sourceUri), "application/json");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 201);

    // 61 connections in three states: 30 that say nothing, 30 cut off within the request line, and
    // one stuck in its body. Declared after `sink`, they are still open when the signal comes.
    std::vector<std::unique_ptr<StalledClient>> stalled;
    for (int i = 0; i < 30; ++i) {
      stalled.push_back(std::make_unique<StalledClient>(sink.port(), ""));
      stalled.push_back(std::make_unique<StalledClient>(sink.port(), "GET /api/v1/acc"));
    }
    // Content-Length promises 500 bytes and only the start of the JSON follows, so kbsink is left
    // waiting for the rest.
    stalled.push_back(std::make_unique<StalledClient>(
        sink.port(),
        "POST /api/v2/documents HTTP/1.1\r\nContent-Length: 500\r\n\r\n{\"subunitId\":"));

    // kbsink's own timeouts are seconds long: ending within the bound means
    // it did not wait for these clients.
    EXPECT_EQ(sink.stopWith(signal, 4s), 0);
    EXPECT_THAT(sink.output(), HasSubstr("POST /api/v2/documents 201 \"" + sourceUri + "\"\n"));
  }

  SinkProcess reopened({"--db", db});
  auto listed = httplib::Client("127.0.0.1", reopened.port()).Get("/api/v2/documents");
  ASSERT_TRUE(listed);
  const auto documents = nlohmann::json::parse(listed->body);
  ASSERT_EQ(documents.size(), 2u);
  // int.txt is listed first although term.txt was stored first, so the list does not follow the
  // order of upload.
  EXPECT_EQ(documents[0]["sourceUri"], "int.txt");
  EXPECT_EQ(documents[1]["sourceUri"], "term.txt");
  EXPECT_EQ(reopened.stopWith(SIGTERM, 4s), 0);
}

TEST(KbsinkProcessTest, ReadsAndChecksMaxBody) {
  // One value that does not parse, one below the range and one above it. The message repeats the
  // value as typed: "2G", not a number of bytes.
  const struct {
    std::string value;
    std::string error;
  } bad[] = {
      {"2x", "kbsink: --max-body: invalid size: \"2x\"\n"},
      {"0", "kbsink: --max-body: must be between 1 and 1G, got 0\n"},
      {"2G", "kbsink: --max-body: must be between 1 and 1G, got 2G\n"},
  };
  for (const auto& c : bad) {
    const RunResult run = runBinary(KBSINK_BINARY, {"--max-body", c.value});
    EXPECT_EQ(run.exitCode, 2) << c.value;
    // Compares the whole error output, so an extra line would fail as well.
    EXPECT_EQ(run.err, c.error + "Run 'kbsink --help' for usage.\n");
  }
  EXPECT_THAT(runBinary(KBSINK_BINARY, {"--help"}).out, HasSubstr("--max-body SIZE"));
  EXPECT_THAT(runBinary(KBSINK_BINARY, {"--help"}).out,
              HasSubstr("\n  --version             print the version\n"));
  // As kbpush says its own: the same words, the same build.
  const RunResult version = runBinary(KBSINK_BINARY, {"--version"});
  const RunResult kbpushVersion = runBinary(KBPUSH_BINARY, {"version"});
  EXPECT_EQ(version.exitCode, 0);
  // Cuts the six letters of "kbpush" off its output and puts "kbsink" in their place; all that
  // follows the name must be equal.
  EXPECT_EQ(version.out, "kbsink" + kbpushVersion.out.substr(std::string("kbpush").size()));
  EXPECT_EQ(version.err, "");

  // The value is joined with '=' here, while the bad ones above came as a separate argument.
  SinkProcess sink({"--max-body=1K"});
  httplib::Client client("127.0.0.1", sink.port());
  const std::string small = documentJson("small.txt");
  // The 1100 letters appear as source URI and as title, so the body exceeds 2200 bytes and is well
  // over 1K; the small one stays well below.
  const std::string large = documentJson(std::string(1100, 'x'));
  EXPECT_EQ(client.Post("/api/v2/documents", small, "application/json")->status, 201);
  EXPECT_EQ(client.Post("/api/v2/documents", large, "application/json")->status, 413);
  EXPECT_EQ(sink.stopWith(SIGTERM, 4s), 0);
}

// The status of the reply on `fd`, or 0 when none came whole within 20 s.
int replyStatus(int fd) {
  std::string reply;
  char buffer[4096];
  pollfd readable{fd, POLLIN, 0};
  // Reads until the blank line that ends the headers. Each poll waits up to 20 s anew, and a
  // timeout ends the loop with what has come so far.
  while (reply.find("\r\n\r\n") == std::string::npos && poll(&readable, 1, 20'000) == 1) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    // 0 means that the other end closed, -1 an error such as a reset. Whether the reply was whole
    // is decided below.
    if (n <= 0) {
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 " is 9 characters long, so the status is at offsets 9 to 11: "HTTP/1.1 503 ..."
  // gives 503.
  return reply.starts_with("HTTP/1.1 ") && reply.find("\r\n\r\n") != std::string::npos
             ? std::stoi(reply.substr(9, 3))
             : 0;
}

// Beyond its 512 connections, each client hears that there are too many;
// none meets silence or a reset.
TEST(KbsinkProcessTest, EveryConnectionOverTheLimitHearsWhy) {
  SinkProcess sink;
  std::vector<int> fds;
  // All 700 connect before the first request is sent, so they are open at the same time and the
  // limit is really reached.
  for (int i = 0; i < 700; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(sink.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << i;
    fds.push_back(fd);
  }
  const std::string request = "GET /api/v1/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const int fd : fds) {
    // The result is not checked, since kbsink may have turned this connection away already; the
    // reply read below is what counts.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  int answered = 0;
  int refused = 0;
  for (const int fd : fds) {
    const int status = replyStatus(fd);
    answered += status == 200 ? 1 : 0;
    refused += status == 503 ? 1 : 0;
  }
  // Closed only after all replies are read, so that no connection makes room for another during
  // the count.
  for (const int fd : fds) {
    close(fd);
  }
  EXPECT_EQ(answered, 512);
  // 512 and 188 add up to all 700, so a single client without a reply (status 0) breaks one of the
  // two counts.
  EXPECT_EQ(refused, 700 - 512);
  EXPECT_EQ(sink.stopWith(SIGTERM, 4s), 0);
}

// A CI step that starts kbsink with a pipe and never reads it: kbsink goes
// on answering, stops at once, and says how many lines of its log it lost.
TEST(KbsinkProcessTest, ALogNobodyReadsHoldsUpNeitherRepliesNorTheStop) {
  SinkProcess sink({}, SinkOutput::unread);
  httplib::Client client("127.0.0.1", sink.port());
  // A Linux pipe holds 64 KiB by default, so 3000 log lines of 22 bytes or more (66,000 bytes)
  // overfill it.
  client.set_keep_alive(true);
  // Should kbsink block on its log, the request fails after 10 s and the loop reports which one it
  // was.
  client.set_read_timeout(10s);
  for (int i = 0; i < 3000; ++i) {
    auto res = client.Get("/api/v1/accounts");
    ASSERT_TRUE(res) << i << ": " << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << i;
  }
  EXPECT_EQ(sink.stopWith(SIGTERM, 2s), 0);
  // The pattern must match the whole error output, and its first digit cannot be 0: at least one
  // line was lost, and nothing else was reported.
  EXPECT_THAT(sink.errors(),
              ::testing::MatchesRegex("kbsink: [1-9][0-9]* log lines were dropped: standard output "
                                      "took no more\n"));
}

}  // namespace
}  // namespace kbpush::e2e
