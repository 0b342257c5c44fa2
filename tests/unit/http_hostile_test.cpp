// The HTTP client against servers that misbehave: replies cut short, bodies
// without end or that unpack without end, silent TLS peers, and callers that
// hand it header values able to split a request.
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/process.h"
#include "fakes/raw_server.h"

namespace kbpush::base {
namespace {

using fakes::RawServer;
using testing::EndsWith;
using testing::HasSubstr;

TEST(HttpHostile, HeaderValuesThatWouldSplitTheRequestAreRefusedUnsent) {
  RawServer server([](int fd, const std::string&) {
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::vector<std::string> values = {"tok\r\nX-Injected: yes", "tok\n", "tok\r",
                                           std::string("to\0k", 4)};
  HttpClient client;
  for (const auto& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    auto reply = client.send({.method = "POST",
                              .url = server.url(),
                              .headers = {{"Authorization", "Bearer " + value}},
                              .body = "{}"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(),
              fmt::format(R"(Post "{}": invalid value for header "Authorization": it holds a CR, )"
                          "LF or NUL character",
                          server.url()));
    EXPECT_THAT(reply.error().message(), testing::Not(HasSubstr("tok")));
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpHostile, LoopbackIsReachedDirectlyWhateverTheProxyVariablesSay) {
  RawServer server([](int fd, const std::string&) {
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::vector<const char*> names = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    setenv(name, "http://127.0.0.1:1", 1);
  }
  HttpClient client;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto reply = client.send({.url = fmt::format("http://{}:{}/", host, server.port())});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->body, "ok");
  }
  for (const char* name : names) {
    unsetenv(name);
  }
}

TEST(HttpHostile, AReplyCutInItsBodyStillHasItsStatus) {
  RawServer server([](int fd, const std::string& head) {
    const std::string status = head.find("/x") != std::string::npos ? "201 Created" : "500 Oops";
    RawServer::sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: 100\r\n\r\npartial");
  });
  HttpClient client;
  auto reply = client.send({.method = "POST", .url = server.url(), .body = "{}"});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_FALSE(reply->complete);
  EXPECT_EQ(reply->body, "partial");
  EXPECT_EQ(bodyForMessage(*reply), "partial... (reply body cut after 7 bytes)");
}

TEST(HttpHostile, AConnectionDroppedBeforeTheStatusLineIsNoReply) {
  RawServer server([](int fd, const std::string&) { RawServer::sendAll(fd, "HTTP/1.1 2"); });
  HttpClient client;
  auto reply = client.send({.url = server.url()});
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().message(), testing::StartsWith("Get \"" + server.url() + "\": "));
}

TEST(HttpHostile, AConnectionDroppedInTheHeadersLeavesAnIncompleteReply) {
  RawServer server([](int fd, const std::string&) {
    RawServer::sendAll(fd, "HTTP/1.1 201 Created\r\nContent-Le");
  });
  HttpClient client;
  auto reply = client.send({.url = server.url()});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_FALSE(reply->complete);
}

// An endless body: the server writes until the client hangs up.
void endlessBody(int fd, std::string_view statusLine) {
  RawServer::sendAll(fd,
                     fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\n\r\n", statusLine));
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 100000; ++i) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) {
      return;
    }
  }
}

TEST(HttpHostile, BodiesStopAtTheLimitTheCallerChose) {
  RawServer server([](int fd, const std::string&) { endlessBody(fd, "200 OK"); });
  HttpClient client;

  auto kept = client.send({.url = server.url()});  // the default keeps an error's worth
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->body.size(), kErrorBodyLimit);
  EXPECT_TRUE(kept->truncated);
  EXPECT_TRUE(kept->complete);
  EXPECT_THAT(bodyForMessage(*kept), EndsWith("... (reply body cut after 65536 bytes)"));

  auto refused = client.send({.url = server.url(), .bodyPolicy = [](long) {
                                return BodyLimit{1024 * 1024, BodyLimit::Over::kFail};
                              }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format(R"(Get "{}": reply body larger than 1048576 bytes)", server.url()));
}

TEST(HttpHostile, ACompressedBodyIsCountedUnpacked) {
  // About 100 KB on the wire that would unpack to 100 MB.
  auto bomb = runProcess({"/bin/sh", "-c", "head -c 100000000 /dev/zero | gzip -1 -c"});
  ASSERT_TRUE(bomb.has_value() && bomb->succeeded());
  const std::string packed = bomb->out;
  RawServer server([&packed](int fd, const std::string&) {
    RawServer::sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                                       "Content-Length: {}\r\n\r\n",
                                       packed.size()));
    RawServer::sendAll(fd, packed);
  });
  HttpClient client;
  auto reply = client.send({.url = server.url(), .bodyPolicy = [](long) {
                              return BodyLimit{1024 * 1024, BodyLimit::Over::kFail};
                            }});
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().message(), EndsWith("reply body larger than 1048576 bytes"));
}

TEST(HttpHostile, ASilentTLSPeerEndsAtTheHandshakeLimit) {
  std::atomic<bool> release{false};
  RawServer server([&release](int, const std::string&) {
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  HttpClient client({.tlsHandshakeTimeout = std::chrono::milliseconds(200)});
  auto reply = client.send({.url = server.url("https")});
  release = true;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(),
            fmt::format(R"(Get "{}": TLS handshake timed out after 200 ms)", server.url("https")));
}

TEST(HttpHostile, AStreamedBodyArrivesWhole) {
  std::string received;
  RawServer server([&received](int fd, const std::string& head) {
    const auto end = head.find("\r\n\r\n");
    received = head.substr(end + 4);
    char buffer[4096];
    while (received.size() < 100000) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      received.append(buffer, static_cast<size_t>(n));
    }
    RawServer::sendAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  });
  std::size_t produced = 0;
  BodyStream stream{.size = 100000, .read = [&produced](char* buffer, std::size_t capacity) {
                      const std::size_t n = std::min<std::size_t>(capacity, 100000 - produced);
                      for (std::size_t i = 0; i < n; ++i) {
                        buffer[i] = static_cast<char>('a' + (produced + i) % 26);
                      }
                      produced += n;
                      return n;
                    }};
  HttpClient client;
  auto reply = client.send({.method = "POST", .url = server.url(), .bodyStream = stream});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  ASSERT_EQ(received.size(), 100000u);
  EXPECT_EQ(received.substr(0, 3), "abc");
  EXPECT_EQ(received[99999], static_cast<char>('a' + 99999 % 26));
}

}  // namespace
}  // namespace kbpush::base
