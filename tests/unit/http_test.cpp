#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace kbpush::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string body;
  httplib::Headers headers;
  int remotePort = 0;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// Holds the /slow handler until the test lets it go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() {
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.body, req.headers, req.remote_port});
      res.set_content("ok", "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      res.set_header("X-Custom", "custom value");
      res.set_content(req.get_param_value("body"), "text/plain");
    });
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_header("X-Final", "yes");
        res.set_content("arrived", "text/plain");
        return;
      }
      res.set_header("X-Hop", std::to_string(left));
      res.set_redirect(fmt::format("/hop/{}", left - 1), 302);
    });
    server_.Get("/text", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.body, req.headers, req.remote_port});
      }
      res.set_content(longText(), "text/plain");
    });
    server_.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(bytesOf(std::stoul(req.get_param_value("n"))), "application/octet-stream");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, and then join would never end.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }

  ~HttpClientTest() override {
    gate_.open();
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static std::string longText() {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text += fmt::format("line {} of a text that compresses well\n", i);
    }
    return text;
  }

  // n bytes that differ from one reply length to the next.
  static std::string bytesOf(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = static_cast<char>('a' + (i + n) % 26);
    }
    return bytes;
  }

  Gate gate_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(HttpClientTest, AnyStatusIsAReplyWithItsBodyAndHeaders) {
  struct Case {
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, "fine"}, {201, ""}, {204, ""}, {404, "missing"}, {500, "boom"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto reply = client.send({.url = url(fmt::format("/status?code={}&body={}", c.code, c.body))});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, c.code);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("x-CUSTOM"), "custom value");
    EXPECT_EQ(reply->header("X-Absent"), std::nullopt);
  }
}

TEST_F(HttpClientTest, PostCarriesBodyIntactAndOnlyTheGivenHeaders) {
  std::string large(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 7 % 256);
  }
  const std::vector<std::string> bodies = {std::string("a\0b\0", 4), large};
  // httplib lists the peer's and its own address among the headers.
  const std::set<std::string> allowed = {"Host",         "Content-Length", "Accept-Encoding",
                                         "Content-Type", "Authorization",  "REMOTE_ADDR",
                                         "REMOTE_PORT",  "LOCAL_ADDR",     "LOCAL_PORT"};
  HttpClient client;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.size());
    auto reply = client.send(
        {.method = "POST",
         .url = url("/echo"),
         .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok en"}},
         .body = body});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    const Seen request = seen().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_TRUE(request.body == body) << "body of " << request.body.size() << " bytes differs";
    EXPECT_EQ(request.get("Content-Type"), "application/json");
    EXPECT_EQ(request.get("Authorization"), "Bearer tok en");
    EXPECT_EQ(request.get("Content-Length"), std::to_string(body.size()));
    for (const auto& [name, value] : request.headers) {
      EXPECT_TRUE(allowed.contains(name)) << "unexpected header " << name << ": " << value;
    }
  }
}

TEST_F(HttpClientTest, OtherMethodsSendABodyOnlyWhenGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"DELETE", std::nullopt}, {"GET", std::nullopt}, {"PUT", "data"}};
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto reply = client.send({.method = c.method,
                              .url = url("/echo"),
                              .headers = {{"Authorization", "Bearer t"}},
                              .body = c.body});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    const Seen request = seen().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.body, c.body.value_or(""));
    EXPECT_EQ(request.has("Content-Length"), c.body.has_value());
    EXPECT_FALSE(request.has("Content-Type"));
    EXPECT_EQ(request.get("Authorization"), "Bearer t");
  }
}

TEST_F(HttpClientTest, UserAgentIsSentOnlyWhenConfigured) {
  HttpClient plain;
  HttpClient named({.userAgent = "kbpush-test/1"});
  ASSERT_TRUE(plain.send({.url = url("/echo")}).has_value());
  EXPECT_FALSE(seen().back().has("User-Agent"));
  ASSERT_TRUE(named.send({.url = url("/echo")}).has_value());
  EXPECT_EQ(seen().back().get("User-Agent"), "kbpush-test/1");
}

TEST_F(HttpClientTest, FollowsUpToTenRedirectsAndKeepsOnlyTheFinalHeaders) {
  struct Case {
    int hops;
    bool arrives;
  };
  HttpClient client;
  for (const auto& c : {Case{1, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.hops);
    const std::string start = url(fmt::format("/hop/{}", c.hops));
    auto reply = client.send({.url = start});
    if (!c.arrives) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message(),
                fmt::format(R"(Get "{}": stopped after 10 redirects)", start));
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "arrived");
    EXPECT_EQ(reply->header("X-Final"), "yes");
    EXPECT_EQ(reply->header("X-Hop"), std::nullopt);
  }
}

TEST_F(HttpClientTest, CompressedReplyIsUnpacked) {
  // Without a header of the caller's every encoding libcurl knows is offered;
  // a caller's own Accept-Encoding picks one, and the reply is unpacked too.
  const std::vector<Headers> cases = {{}, {{"Accept-Encoding", "gzip"}}};
  HttpClient client;
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.size());
    auto reply = client.send({.url = url("/text"), .headers = headers});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_TRUE(seen().back().has("Accept-Encoding"));
    // The header shows the reply really travelled compressed.
    const auto encoding = reply->header("Content-Encoding");
    ASSERT_NE(encoding, std::nullopt);
    if (!headers.empty()) {
      EXPECT_EQ(encoding, "gzip");
    }
    EXPECT_EQ(reply->body, longText());
  }
}

TEST_F(HttpClientTest, AHandedBackBodyIsReadIntoAfreshAndALargeOneLetGo) {
  HttpClient client;
  const auto keepAll = [](long) { return BodyLimit{8 << 20, BodyLimit::Over::kFail}; };
  for (const std::size_t size : {3u << 20, 2u, 40000u, 5u, 0u, 70000u}) {
    SCOPED_TRACE(size);
    auto reply = client.send({.url = url(fmt::format("/bytes?n={}", size)), .bodyPolicy = keepAll});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->body, bytesOf(size));
    if (size < (1u << 20)) {
      EXPECT_LT(reply->body.capacity(), 1u << 20);
    }
    client.reuseBody(std::move(reply->body));
  }
}

TEST_F(HttpClientTest, TimeLimitsEndAWaitingRequest) {
  struct Case {
    std::string name;
    milliseconds clientLimit;
    std::optional<milliseconds> deadlineIn;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"client limit", milliseconds(200), std::nullopt, "request timed out after 200 ms"},
      {"deadline", milliseconds(0), milliseconds(200), "deadline passed before the reply came"},
      {"deadline before limit", milliseconds(60000), milliseconds(200),
       "deadline passed before the reply came"},
      {"limit before deadline", milliseconds(200), milliseconds(60000),
       "request timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client({.totalTimeout = c.clientLimit});
    HttpRequest request{.url = url("/slow")};
    if (c.deadlineIn) {
      request.deadline = steady_clock::now() + *c.deadlineIn;
    }
    auto reply = client.send(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), fmt::format(R"(Get "{}": {})", url("/slow"), c.reason));
  }
}

TEST_F(HttpClientTest, PassedDeadlineFailsWithoutSending) {
  HttpClient client;
  auto reply =
      client.send({.url = url("/echo"), .deadline = steady_clock::now() - milliseconds(1)});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(),
            fmt::format(R"(Get "{}": deadline passed before the reply came)", url("/echo")));
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpClientTest, RequestsOfOneClientShareAConnectionButNoSettings) {
  HttpClient client;
  ASSERT_TRUE(client
                  .send({.method = "POST",
                         .url = url("/echo"),
                         .headers = {{"Authorization", "Bearer t"}},
                         .body = "first"})
                  .has_value());
  ASSERT_TRUE(client.send({.url = url("/echo")}).has_value());
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].has("Authorization"));
}

// A bound socket that does not listen: connecting to its port is refused,
// and the port cannot be handed to anyone else while the test runs.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Without a port of its own the test would try whatever port 0 means.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "refusing port");
    }
    port_ = ntohs(address.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(HttpClientErrorTest, MessageNamesMethodAndURLWithoutPassword) {
  RefusingPort refusing;
  const int port = refusing.port();
  struct Case {
    std::string method;
    std::string url;
    std::string expected;
    bool exact;  // otherwise the message only starts with expected
  };
  const std::vector<Case> cases = {
      {"POST", fmt::format("http://127.0.0.1:{}/x", port),
       fmt::format(R"(Post "http://127.0.0.1:{}/x": )", port), false},
      {"GET", fmt::format("http://user:secret@127.0.0.1:{}/x?q=1", port),
       fmt::format(R"(Get "http://user:***@127.0.0.1:{}/x?q=1": )", port), false},
      {"DELETE", "ftp://127.0.0.1/x",
       R"(Delete "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")", true},
      {"GET", "127.0.0.1/x", R"(Get "127.0.0.1/x": unsupported protocol scheme "")", true},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = client.send({.method = c.method, .url = c.url});
    ASSERT_FALSE(reply.has_value());
    const std::string& message = reply.error().message();
    if (c.exact) {
      EXPECT_EQ(message, c.expected);
    } else {
      EXPECT_THAT(message, StartsWith(c.expected));
      EXPECT_GT(message.size(), c.expected.size());
    }
    EXPECT_THAT(message, Not(HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace kbpush::base
