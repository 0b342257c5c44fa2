// The HTTP client against servers that misbehave: replies cut short, bodies
// without end or that unpack without end, silent TLS peers, and callers that
// hand it header values able to split a request.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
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
using std::chrono::milliseconds;
using testing::EndsWith;
using testing::HasSubstr;

// The request heads one server saw, in order.
class Heads {
 public:
  void add(const std::string& head) {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

std::string requestPath(const std::string& head) {
  const auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

bool hasHeader(const std::string& head, std::string_view line) {
  return head.find(fmt::format("\r\n{}\r\n", line)) != std::string::npos;
}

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

// A server that redirects can send the request anywhere; what proves who we
// are goes only where the caller sent it.
TEST(HttpHostile, CredentialsNeverFollowARedirectToAnotherOrigin) {
  struct Case {
    std::string name;
    // Where the first server sends /start, given both servers' ports.
    std::function<std::string(int first, int other)> location;
    bool endsAtOther;
    bool credentialsArrive;
  };
  const std::vector<Case> cases = {
      {"a path of the same origin", [](int, int) { return "/end"; }, false, true},
      {"the same origin spelled whole",
       [](int first, int) { return fmt::format("http://127.0.0.1:{}/end", first); }, false, true},
      {"another port", [](int, int other) { return fmt::format("http://127.0.0.1:{}/end", other); },
       true, false},
      {"another host name, same port",
       [](int first, int) { return fmt::format("http://localhost:{}/end", first); }, false, false},
      {"away and back again",
       [](int, int other) { return fmt::format("http://127.0.0.1:{}/bounce", other); }, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Heads firstHeads;
    Heads otherHeads;
    int firstPort = 0;
    int otherPort = 0;
    const auto reply = [](int fd, const std::string& head, const std::string& location) {
      if (requestPath(head) == "/end") {
        RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return;
      }
      RawServer::sendAll(fd, fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\n"
                                         "Content-Length: 0\r\n\r\n",
                                         location));
    };
    RawServer first([&](int fd, const std::string& head) {
      firstHeads.add(head);
      reply(fd, head, c.location(firstPort, otherPort));
    });
    RawServer other([&](int fd, const std::string& head) {
      otherHeads.add(head);
      reply(fd, head, fmt::format("http://127.0.0.1:{}/end", firstPort));
    });
    firstPort = first.port();
    otherPort = other.port();

    HttpClient client;
    auto response = client.send({.url = fmt::format("http://127.0.0.1:{}/start", firstPort),
                                 .headers = {{"PRIVATE-TOKEN", "glpat-secret"},
                                             {"Authorization", "Bearer ghp-secret"},
                                             {"Accept", "application/json"}}});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, "ok");

    const auto firstSeen = firstHeads.all();
    ASSERT_FALSE(firstSeen.empty());
    EXPECT_TRUE(hasHeader(firstSeen.front(), "PRIVATE-TOKEN: glpat-secret"));
    const std::string last = c.endsAtOther ? otherHeads.all().back() : firstSeen.back();
    EXPECT_EQ(requestPath(last), "/end");
    EXPECT_EQ(hasHeader(last, "PRIVATE-TOKEN: glpat-secret"), c.credentialsArrive);
    EXPECT_EQ(hasHeader(last, "Authorization: Bearer ghp-secret"), c.credentialsArrive);
    EXPECT_TRUE(hasHeader(last, "Accept: application/json"));
    for (const auto& head : otherHeads.all()) {
      EXPECT_THAT(head, testing::Not(HasSubstr("secret")));
    }
  }
}

// How a redirect changes the request is libcurl's rule, kept now that the
// hops are ours: a POST meets 302 as a GET, and 307 sends the body again.
TEST(HttpHostile, RedirectsKeepOrDropTheBodyAsBefore) {
  for (const auto& [status, method, body] :
       {std::tuple{302, "GET", ""}, {307, "POST", "{\"a\":1}"}}) {
    SCOPED_TRACE(status);
    Heads heads;
    RawServer server([&, status = status](int fd, const std::string& head) {
      heads.add(head);
      if (requestPath(head) == "/end") {
        RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      RawServer::sendAll(
          fd,
          fmt::format("HTTP/1.1 {} Moved\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n", status));
    });
    HttpClient client;
    auto response = client.send({.method = "POST", .url = server.url(), .body = "{\"a\":1}"});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    const auto seen = heads.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen.back(), testing::StartsWith(fmt::format("{} /end ", method)));
    EXPECT_EQ(seen.back().substr(seen.back().find("\r\n\r\n") + 4), body);
  }
}

// The rule on URL pairs, for the schemes no loopback test server here
// speaks: https is never left for http, whatever the request.
TEST(HttpHostile, RedirectRulesOnURLPairs) {
  struct Case {
    const char* method;
    bool body;
    long status;
    const char* from;
    const char* to;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"GET", false, 302, "https://h/a", "http://h/b",
       "refused a redirect from https to http (http://h:80)"},
      {"GET", false, 302, "https://h/a", "https://other/b", std::nullopt},
      {"GET", false, 302, "http://h/a", "https://h/b", std::nullopt},
      {"POST", true, 307, "https://h/a", "https://H:443/b", std::nullopt},
      {"POST", true, 307, "https://h/a", "https://h:8443/b",
       "refused a redirect to another origin (https://h:8443)"},
      {"POST", true, 307, "https://h/a", "http://h/b",
       "refused a redirect from https to http (http://h:80)"},
      {"DELETE", false, 308, "https://h/a", "https://g/b",
       "refused a redirect to another origin (https://g:443)"},
      {"DELETE", false, 303, "https://h/a", "https://h/b",
       "refused a 303 redirect, which would turn the DELETE into a GET"},
      {"DELETE", false, 307, "https://h/a", "https://h/b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} -> {}", c.method, c.status, c.from, c.to));
    HttpRequest request{.method = c.method, .url = c.from};
    if (c.body) {
      request.body = "{}";
    }
    EXPECT_EQ(redirectRefusal(request, c.status, c.from, c.to), c.refusal);
  }
}

// Waits until the client hangs up, so a silent peer never ends first.
void holdUntilClosed(int fd) {
  pollfd wait{fd, POLLIN, 0};
  ::poll(&wait, 1, 10000);
}

TEST(HttpHostile, APeerThatFallsSilentFailsTheRequest) {
  struct Case {
    std::string name;
    std::string sent;  // then nothing, with the connection open
  };
  const std::vector<Case> cases = {
      {"no reply at all", ""},
      {"a status line alone", "HTTP/1.1 200 OK\r\n"},
      {"a body stopped halfway", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](int fd, const std::string&) {
      RawServer::sendAll(fd, c.sent);
      holdUntilClosed(fd);
    });
    HttpClient client({.idleTimeout = milliseconds(300)});
    auto reply = client.send({.url = server.url()});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(),
              fmt::format(R"(Get "{}": nothing arrived for 300 ms)", server.url()));
  }
}

TEST(HttpHostile, ASlowReplyThatKeepsMovingIsNeverCut) {
  RawServer server([](int fd, const std::string&) {
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    for (const char c : std::string("slowly")) {
      std::this_thread::sleep_for(milliseconds(120));
      RawServer::sendAll(fd, std::string(1, c));
    }
  });
  HttpClient client({.idleTimeout = milliseconds(400)});
  auto reply = client.send({.url = server.url()});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(reply->complete);
  EXPECT_EQ(reply->body, "slowly");
}

// Our end of the connection the server has accepted as fd: the socket in
// this process whose local port is the peer's.
std::optional<int> keepAliveOfClientEnd(int serverFd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(serverFd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/self/fd"), closedir);
  while (dirent* entry = fds ? readdir(fds.get()) : nullptr) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    if (fd == serverFd || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.sin_family != AF_INET || local.sin_port != peer.sin_port) {
      continue;
    }
    int on = 0;
    socklen_t onSize = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &onSize) == 0) {
      return on;
    }
  }
  return std::nullopt;
}

TEST(HttpHostile, EveryConnectionSendsKeepAliveProbes) {
  std::optional<int> keepAlive;
  RawServer server([&keepAlive](int fd, const std::string&) {
    keepAlive = keepAliveOfClientEnd(fd);
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  HttpClient client;
  ASSERT_TRUE(client.send({.url = server.url()}).has_value());
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(*keepAlive, 1);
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
  EXPECT_EQ(bodyForMessage(*reply), "partial");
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

TEST(HttpHostile, AnAnnouncedSizeBeyondTheLimitReservesNoMore) {
  // A terabyte announced, a few bytes sent: the reply is cut short, but
  // nothing fails for want of memory.
  RawServer server([](int fd, const std::string&) {
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\npartial");
  });
  HttpClient client;
  for (const BodyLimit limit : {BodyLimit{kErrorBodyLimit, BodyLimit::Over::kTruncate},
                                BodyLimit{std::size_t{64} << 20, BodyLimit::Over::kFail}}) {
    auto reply = client.send({.url = server.url(), .bodyPolicy = [limit](long) { return limit; }});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->body, "partial");
    EXPECT_FALSE(reply->complete);
  }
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
