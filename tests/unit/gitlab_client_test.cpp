#include "sources/gitlab/gitlab_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "fakes/fake_gitlab_api.h"
#include "fakes/raw_server.h"
#include "sources/bucket_clearance.h"
#include "sources/gitlab/gitlab.h"

namespace kbpush::sources {
namespace {

using fakes::FakeGitLabAPI;
using fakes::GitLabCall;
using fakes::GitLabReply;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// 2024-05-01T08:20:30Z, where the fake wall clock starts.
constexpr std::int64_t kStart = 1714551630;

// Time passes only when the code under test sleeps, and every sleep is kept.
class FakeClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    return std::chrono::system_clock::time_point(seconds(kStart)) + slept_;
  }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::time_point(seconds(1000)) + slept_;
  }
  void sleepFor(nanoseconds duration) override {
    sleeps.push_back(duration);
    slept_ += duration;
  }
  std::vector<nanoseconds> sleeps;

 private:
  nanoseconds slept_{0};
};

// Always the middle of the range: 150 ms of a 429's extra, 100 ms of a 5xx's.
class MiddleRandom final : public base::Random {
 public:
  std::uint64_t below(std::uint64_t bound) override { return bound / 2; }
};

TEST(GitLabAPIRoot, PutsTheAPIBelowTheServersPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://gitlab.example.com", "https://gitlab.example.com/api/v4/"},
      {"https://gitlab.example.com/", "https://gitlab.example.com/api/v4/"},
      {"http://127.0.0.1:8080/gitlab", "http://127.0.0.1:8080/gitlab/api/v4/"},
      {"https://host/gitlab/", "https://host/gitlab/api/v4/"},
      {"https://host/gitlab/api/v4", "https://host/gitlab/api/v4/"},
      {"https://host/api/v4/", "https://host/api/v4/"},
      {"https://host/my%20gitlab", "https://host/my%20gitlab/api/v4/"},
  };
  for (const auto& [base, root] : cases) {
    EXPECT_EQ(gitLabAPIRoot(base).value_or("<error>"), root) << base;
  }
}

TEST(GitLabAPIRoot, AnUnparsableAddressFailsTheConstructor) {
  sources::BucketClearance clearance;
  Config config;
  config.GitLabToken = "t";
  config.KnowledgeAPIBaseURL = "http://127.0.0.1:1";
  config.GitLabBaseURL = "http://127.0.0.1:port";
  auto uploader = NewGitLabUploader(config, clearance, {.publicURL = "https://gitlab.com/"});
  ASSERT_FALSE(uploader.has_value());
  EXPECT_EQ(uploader.error().message(),
            R"(failed to create GitLab client: invalid URL "http://127.0.0.1:port/": )"
            R"(invalid port ":port" after host)");

  // Without an address of its own the public one is used, and it is checked alike.
  config.GitLabBaseURL = "";
  EXPECT_FALSE(NewGitLabUploader(config, clearance, {.publicURL = "http://h:x"}).has_value());
  EXPECT_TRUE(
      NewGitLabUploader(config, clearance, {.publicURL = "https://gitlab.com/"}).has_value());
}

TEST(GitLabEscaping, PathsAreOneSegmentWithDotsEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"group/sub/my.project", "group%2Fsub%2Fmy%2Eproject"},
      {"docs/a b.md", "docs%2Fa%20b%2Emd"},
      {"a-b_c~d$e&f+g:h=i@j", "a-b_c~d$e&f+g:h=i@j"},
      {"caf\xC3\xA9?#%;,", "caf%C3%A9%3F%23%25%3B%2C"},
      {"..", "%2E%2E"},
  };
  for (const auto& [path, escaped] : cases) {
    EXPECT_EQ(escapeGitLabPath(path), escaped) << path;
  }
}

TEST(GitLabErrorMessage, BodiesBecomeMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"message":"401 Unauthorized"})", "{message: 401 Unauthorized}"},
      {R"("just text")", "just text"},
      {R"({"b":"2","a":"1"})", "{a: 1}, {b: 2}"},
      {R"({"message":{"name":["has already been taken"],"base":["x","y"]}})",
       "{message: {base: [x, y]}, {name: [has already been taken]}}"},
      {R"(["a",{"k":"v"},[]])", "[a, {k: v}, []]"},
      {"42", "failed to parse unexpected error type: number"},
      {"true", "failed to parse unexpected error type: boolean"},
      {"null", "failed to parse unexpected error type: null"},
      {R"({"error":7})", "{error: failed to parse unexpected error type: number}"},
      {"<html>Bad Gateway</html>",
       "failed to parse unknown error format: <html>Bad Gateway</html>"},
      {R"({"a":1} trailing)", R"(failed to parse unknown error format: {"a":1} trailing)"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(gitLabErrorMessage(body), message) << body;
  }
  // Nesting this deep is no message worth spelling out, and must not take
  // the stack with it.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_TRUE(gitLabErrorMessage(deep).starts_with("[[[["));
}

TEST(GitLabRetryWait, FollowsTheStatusAndRateLimitReset) {
  struct Case {
    long status;
    std::optional<std::string> reset;
    int retry;
    nanoseconds wait;  // with the middle of the random extra
  };
  const auto now = std::chrono::system_clock::time_point(seconds(kStart));
  const std::vector<Case> cases = {
      // No reset: doubling from 100 ms.
      {429, std::nullopt, 0, milliseconds(100 + 150)},
      {429, std::nullopt, 4, milliseconds(1600 + 150)},
      // A reset ahead: until then, but never below 100 ms.
      {429, std::to_string(kStart + 5), 3, milliseconds(5000 + 150)},
      {429, std::to_string(kStart), 0, milliseconds(100 + 150)},
      {429, std::to_string(kStart - 600), 2, milliseconds(100 + 150)},
      // A reset that is no positive integer: 100 ms, not doubled.
      {429, "soon", 3, milliseconds(100 + 150)},
      {429, "0", 3, milliseconds(100 + 150)},
      {429, "-5", 3, milliseconds(100 + 150)},
      {429, "1714551635.5", 3, milliseconds(100 + 150)},
      {429, "", 3, milliseconds(100 + 150)},
      // A reset years away is a broken reply; an hour is the most we wait,
      // also for one beyond 64 bits.
      {429, "9223372036854775807", 0, std::chrono::hours(1) + milliseconds(150)},
      {429, "99999999999999999999", 3, std::chrono::hours(1) + milliseconds(150)},
      // Other retried statuses: growing steps of 700 ms and the extra.
      {502, std::nullopt, 0, milliseconds(800)},
      {500, std::to_string(kStart + 5), 4, 5 * milliseconds(800)},
  };
  MiddleRandom random;
  for (const auto& c : cases) {
    EXPECT_EQ(retryWait(c.status, c.reset, c.retry, now, random), c.wait)
        << c.status << " " << c.reset.value_or("<none>") << " " << c.retry;
  }
}

TEST(GitLabTokenBucket, TheFirstReplysLimitSetsRateAndBurst) {
  struct Case {
    std::optional<std::string> limit;
    bool limited;
    double rate;
    double burst;
  };
  const std::vector<Case> cases = {
      {"600", true, 6.6, 3},     {"2000", true, 22, 11}, {"60", true, 0.66, 1},
      {"90.5", true, 0.9955, 1}, {"0", false, 0, 0},     {"-600", false, 0, 0},
      {"lots", false, 0, 0},     {"", false, 0, 0},      {std::nullopt, false, 0, 0},
      {"inf", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.value_or("<none>"));
    FakeClock clock;
    TokenBucket bucket(clock);
    bucket.configure(c.limit);
    bucket.configure("6000");  // only the first reply counts
    EXPECT_EQ(bucket.limited(), c.limited);
    if (c.limited) {
      EXPECT_NEAR(bucket.tokensPerSecond(), c.rate, 1e-9);
      EXPECT_EQ(bucket.burst(), c.burst);
    }
  }
}

class GitLabClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.ok());
    api.addProject("group/my.project",
                   {{"id", 42},
                    {"name", "My Project"},
                    {"path_with_namespace", "group/my.project"},
                    {"default_branch", "main"},
                    {"web_url", "https://gitlab.example.com/group/my.project"}});
  }

  GitLabClient client(const std::string& root = "") {
    return GitLabClient(root.empty() ? api.baseURL() + "/api/v4/" : root, "secret", settings());
  }

  // Replies to the project lookup in turn; the last one repeats.
  void replyInTurn(std::vector<GitLabReply> replies) {
    auto served = std::make_shared<std::size_t>(0);
    api.setHandler([replies, served](const GitLabCall&) -> std::optional<GitLabReply> {
      return replies[std::min((*served)++, replies.size() - 1)];
    });
  }

  GitLabSettings settings() {
    return {.userAgent = "kbpush/test", .clock = &clock, .random = &random};
  }

  FakeGitLabAPI api;
  FakeClock clock;
  MiddleRandom random;
};

TEST_F(GitLabClientTest, FailedRepliesBecomeTheirErrorTexts) {
  struct Case {
    GitLabReply reply;
    std::string error;
  };
  const std::string url =
      "http://127.0.0.1:" + std::to_string(api.port()) + "/api/v4/projects/group/my.project";
  const std::vector<Case> cases = {
      {{404, R"({"message":"404 Project Not Found"})"}, "404 Not Found"},
      {{401, R"({"message":"401 Unauthorized"})"},
       "GET " + url + ": 401 {message: 401 Unauthorized}"},
      {{403, " \r\n"}, "GET " + url + ": 403"},
      {{409, "plain words"},
       "GET " + url + ": 409 failed to parse unknown error format: plain words"},
      {{302, ""}, "GET " + url + ": 302"},
      // Six replies of a retried status: the last one is the error.
      {{503, R"({"message":"down"})"}, "GET " + url + ": 503 {message: down}"},
      // A success whose body is no project says what was wrong with it.
      {{200, R"({"id":"42","name":"x"})"}, R"(reply field "id" is not an integer: "42")"},
      {{200, R"({"name":"x"})"}, R"(reply field "id" is missing)"},
      {{200, R"({"id":42,"name":7})"}, R"(reply field "name" is a number, not a text)"},
      {{200, R"([{"id":42}])"}, "reply is a list, not an object"},
      {{200, R"({"id":4)"}, "invalid JSON in reply: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    api.setHandler([&](const GitLabCall&) { return c.reply; });
    auto gitlab = client();
    auto project = gitlab.getProject("group/my.project");
    ASSERT_FALSE(project.has_value());
    EXPECT_TRUE(project.error().message().starts_with(c.error)) << project.error().message();
    EXPECT_EQ(project.error().findHttpStatus(), c.reply.status);
  }
}

TEST_F(GitLabClientTest, MessagesShowThePathDecodedWithoutQueryOrCredentials) {
  api.setHandler([](const GitLabCall&) { return GitLabReply{500, ""}; });
  const std::string root = "http://user:pass@127.0.0.1:" + std::to_string(api.port()) + "/api/v4/";
  auto gitlab = client(root);
  auto file = gitlab.getFile(42, "docs/line\nbreak.md", "feature/x");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(),
            "GET http://127.0.0.1:" + std::to_string(api.port()) +
                "/api/v4/projects/42/repository/files/docs/line\\nbreak.md: "
                "500");
  // The credentials still reach the server: they are the user's to give.
  EXPECT_EQ(api.calls().size(), 6u);
}

TEST_F(GitLabClientTest, RequestsCarryTheTokenAndAskForJson) {
  auto gitlab = client();
  ASSERT_TRUE(gitlab.getProject("group/my.project").has_value());
  ASSERT_EQ(api.calls().size(), 1u);
  const auto request = api.calls()[0].request;
  EXPECT_EQ(request.path, "/api/v4/projects/group%2Fmy%2Eproject");
  std::map<std::string, std::string> headers(request.headers.begin(), request.headers.end());
  EXPECT_EQ(headers["PRIVATE-TOKEN"], "secret");
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "kbpush/test");
}

TEST_F(GitLabClientTest, RetriesTooManyRequestsWithDoublingWaits) {
  replyInTurn({{429, ""}, {429, ""}, {429, ""}, {429, ""}, {429, ""}, {200, R"({"id":42})"}});
  auto gitlab = client();
  auto project = gitlab.getProject("group/my.project");
  ASSERT_TRUE(project.has_value()) << project.error().message();
  EXPECT_EQ(project->id, 42);
  EXPECT_THAT(clock.sleeps, ElementsAre(milliseconds(250), milliseconds(350), milliseconds(550),
                                        milliseconds(950), milliseconds(1750)));
  EXPECT_EQ(api.calls().size(), 6u);
}

TEST_F(GitLabClientTest, WaitsUntilTheRateLimitResets) {
  const std::string reset = std::to_string(kStart + 3);
  replyInTurn({{429, "", {{"RateLimit-Reset", reset}}},
               {429, "", {{"RateLimit-Reset", "soon"}}},
               {200, R"({"id":42})"}});
  auto gitlab = client();
  ASSERT_TRUE(gitlab.getProject("group/my.project").has_value());
  EXPECT_THAT(clock.sleeps, ElementsAre(milliseconds(3000 + 150), milliseconds(100 + 150)));
}

// However the resets add up, a request waits a quarter of an hour at most
// on 429s; a reset beyond that fails it with the 429's own text, unwaited.
TEST_F(GitLabClientTest, AFarResetFailsTheRequestInsteadOfWaitingForIt) {
  const std::string url =
      "GET http://127.0.0.1:" + std::to_string(api.port()) + "/api/v4/projects/group/my.project";
  struct Case {
    std::string name;
    std::vector<std::string> resets;
    std::vector<nanoseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {"eleven days ahead", {std::to_string(kStart + 11 * 86400)}, {}},
      {"beyond 64 bits", {"99999999999999999999"}, {}},
      {"ten minutes, then ten more",
       {std::to_string(kStart + 600), std::to_string(kStart + 1200)},
       {seconds(600) + milliseconds(150)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GitLabReply> replies;
    for (const auto& reset : c.resets) {
      replies.push_back({429, R"({"message":"slow down"})", {{"RateLimit-Reset", reset}}});
    }
    replyInTurn(replies);
    clock.sleeps.clear();
    auto gitlab = client();
    auto project = gitlab.getProject("group/my.project");
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().message(), url + ": 429 {message: slow down}");
    EXPECT_EQ(project.error().findHttpStatus(), 429);
    EXPECT_THAT(clock.sleeps, ElementsAreArray(c.sleeps));
  }
}

TEST_F(GitLabClientTest, ServerErrorsAreSentSixTimesAtMost) {
  replyInTurn({{502, ""}});
  auto gitlab = client();
  auto project = gitlab.getProject("group/my.project");
  ASSERT_FALSE(project.has_value());
  EXPECT_EQ(project.error().message(), "GET http://127.0.0.1:" + std::to_string(api.port()) +
                                           "/api/v4/projects/group/my.project: 502");
  EXPECT_THAT(clock.sleeps, ElementsAre(milliseconds(800), milliseconds(1600), milliseconds(2400),
                                        milliseconds(3200), milliseconds(4000)));
  EXPECT_EQ(api.calls().size(), 6u);
}

TEST_F(GitLabClientTest, OnlyRateLimitsAndServerErrorsAreRetried) {
  replyInTurn({{403, ""}, {200, R"({"id":42})"}});
  auto gitlab = client();
  EXPECT_FALSE(gitlab.getProject("group/my.project").has_value());
  EXPECT_EQ(api.calls().size(), 1u);

  // No reply at all: nothing to retry.
  fakes::RawServer silent([](int, const std::string&) {});
  auto unanswered = client("http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v4/");
  auto project = unanswered.getProject("p");
  ASSERT_FALSE(project.has_value());
  EXPECT_FALSE(project.error().findHttpStatus().has_value());
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_THAT(clock.sleeps, IsEmpty());
}

TEST_F(GitLabClientTest, RetriedRepliesAreNotReadToTheirEnd) {
  // A body without end: read whole, it would never let the request finish.
  fakes::RawServer endless([](int fd, const std::string&) {
    fakes::RawServer::sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  auto gitlab = client("http://127.0.0.1:" + std::to_string(endless.port()) + "/api/v4/");
  auto project = gitlab.getProject("p");
  ASSERT_FALSE(project.has_value());
  EXPECT_TRUE(project.error().message().starts_with(
      "GET http://127.0.0.1:" + std::to_string(endless.port()) +
      "/api/v4/projects/p: 502 failed to parse unknown error format: xxxx"));
  EXPECT_EQ(endless.connections(), 6);
}

TEST_F(GitLabClientTest, TheFirstRepliesLimitSpacesLaterRequestsButNotRetries) {
  api.setReplyHeaders({{"RateLimit-Limit", "600"}});
  auto gitlab = client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gitlab.getProject("group/my.project").has_value());
  }
  // The first request was free; it and the next two used up the burst of 3.
  EXPECT_THAT(clock.sleeps, IsEmpty());

  const auto refill =
      std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(1 / 6.6));
  ASSERT_TRUE(gitlab.getProject("group/my.project").has_value());
  ASSERT_TRUE(gitlab.getProject("group/my.project").has_value());
  ASSERT_EQ(clock.sleeps.size(), 2u);
  for (const auto sleep : clock.sleeps) {
    EXPECT_NEAR(sleep.count(), refill.count(), 1000);
  }

  // A retried request waits for its token once, then only for its retries:
  // at 60 a minute the bucket holds one token and refills one in 1.5 s, so
  // a token taken again for the retry would add a wait.
  api.setReplyHeaders({{"RateLimit-Limit", "60"}});
  auto slow = client();
  ASSERT_TRUE(slow.getProject("group/my.project").has_value());
  clock.sleeps.clear();
  replyInTurn({{502, ""}, {200, R"({"id":42})"}});
  ASSERT_TRUE(slow.getProject("group/my.project").has_value());
  const auto slowRefill =
      std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(1 / 0.66));
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_NEAR(clock.sleeps[0].count(), slowRefill.count(), 1000);
  EXPECT_EQ(clock.sleeps[1], milliseconds(800));
}

TEST_F(GitLabClientTest, AFirstReplyWithoutALimitLeavesTheClientUnlimited) {
  replyInTurn({{200, R"({"id":42})"}, {200, R"({"id":42})", {{"RateLimit-Limit", "1"}}}});
  auto gitlab = client();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(gitlab.getProject("group/my.project").has_value());
  }
  EXPECT_FALSE(gitlab.bucket().limited());
  EXPECT_THAT(clock.sleeps, IsEmpty());
}

TEST_F(GitLabClientTest, ListsEveryPageOfADirectory) {
  for (int i = 0; i < 250; ++i) {
    api.addFile(fmt::format("big/f{:03}.txt", i), {});
  }
  api.addFile("big/sub/inner.txt", {});
  for (const bool header : {true, false}) {
    SCOPED_TRACE(header);
    api.setNextPageHeader(header);
    const auto before = api.calls().size();
    auto gitlab = client();
    auto entries = gitlab.listTree(42, "big", "main");
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 251u);
    EXPECT_EQ(entries->front().path, "big/sub");
    EXPECT_EQ(entries->back().path, "big/f249.txt");
    std::vector<std::string> routes = api.routes();
    routes.erase(routes.begin(), routes.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(routes,
                ElementsAre("projects/42/repository/tree?path=big&per_page=100&ref=main",
                            "projects/42/repository/tree?page=2&path=big&per_page=100&ref=main",
                            "projects/42/repository/tree?page=3&path=big&per_page=100&ref=main"));
  }
  // Exactly one full page: an empty X-Next-Page says it was the last; without
  // the header one more request finds the end.
  for (int i = 0; i < 100; ++i) {
    api.addFile(fmt::format("hundred/f{:03}.txt", i), {});
  }
  for (const auto& [header, requests] : {std::pair{true, 1u}, {false, 2u}}) {
    SCOPED_TRACE(header);
    api.setNextPageHeader(header);
    auto gitlab = client();
    const auto before = api.calls().size();
    auto entries = gitlab.listTree(42, "hundred", "main");
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), 100u);
    EXPECT_EQ(api.calls().size() - before, requests);
  }
}

// An empty body on a success status lists nothing; "{}" is still no list.
TEST_F(GitLabClientTest, AnEmptySuccessBodyIsAnEmptyListing) {
  for (const int status : {200, 204}) {
    SCOPED_TRACE(status);
    api.setHandler([&](const GitLabCall&) -> std::optional<GitLabReply> {
      return GitLabReply{status, "", {}};
    });
    auto gitlab = client();
    auto entries = gitlab.listTree(42, "", "main");
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    EXPECT_TRUE(entries->empty());
  }
}

TEST_F(GitLabClientTest, ListingsThatWouldNeverEndAreStopped) {
  struct Case {
    std::string name;
    std::function<GitLabReply(int page)> reply;
    std::string error;
  };
  const auto fullPage = [](int page) {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) {
      entries.push_back({{"type", "blob"}, {"path", fmt::format("p{}-{}", page, i)}});
    }
    return entries.dump();
  };
  const auto samePage = [&](int) { return fullPage(1); };
  const std::vector<Case> cases = {
      {"next page repeats",
       [&](int page) {
         return GitLabReply{200, fullPage(page), {{"X-Next-Page", "2"}}};
       },
       "X-Next-Page 2 does not come after page 2"},
      {"next page goes back",
       [&](int page) {
         return GitLabReply{200, fullPage(page), {{"X-Next-Page", "1"}}};
       },
       "X-Next-Page 1 does not come after page 1"},
      {"next page is no number",
       [&](int page) {
         return GitLabReply{200, fullPage(page), {{"X-Next-Page", "two"}}};
       },
       "X-Next-Page \"two\" is not a page number"},
      {"page asked is ignored",
       [&](int page) {
         return GitLabReply{200, samePage(page), {}};
       },
       "page 2 of the listing repeats earlier pages"},
      {"next page beyond any real listing",
       [&](int page) {
         return GitLabReply{200, fullPage(page), {{"X-Next-Page", "10001"}}};
       },
       "listing goes on past 10000 pages"},
      {"no list",
       [](int) {
         return GitLabReply{200, R"({"message":"x"})", {}};
       },
       R"(tree listing is not a list: {"message":"x"})"},
      {"empty object",
       [](int) {
         return GitLabReply{200, "{}", {}};
       },
       "tree listing is not a list: {}"},
      {"entry of the wrong shape",
       [](int) {
         return GitLabReply{200, R"([{"type":"blob","path":"a"},{"type":"blob","path":5}])", {}};
       },
       R"(tree entry 2: reply field "path" is a number, not a text)"},
      {"entry no object",
       [](int) {
         return GitLabReply{200, R"([[]])", {}};
       },
       "tree entry 1: reply is a list, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.setHandler([&](const GitLabCall& call) -> std::optional<GitLabReply> {
      const auto page = call.params.find("page");
      return c.reply(page == call.params.end() ? 1 : std::stoi(page->second));
    });
    auto gitlab = client();
    auto entries = gitlab.listTree(42, "", "main");
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().message(), c.error);
    EXPECT_EQ(entries.error().findHttpStatus(), 200);
  }
}

TEST_F(GitLabClientTest, FilesAndCommitsAreReadAsSent) {
  api.addFile("docs/a b.md", {.content = "bytes", .encoding = "text", .lastCommitID = "abc.1"});
  api.addCommit("abc.1", "2024-05-01T10:20:30.000+02:00");
  auto gitlab = client();
  auto file = gitlab.getFile(42, "docs/a b.md", "feature/x");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->encoding, "text");
  EXPECT_EQ(file->content, "bytes");
  auto date = gitlab.getCommitDate(42, file->lastCommitID);
  ASSERT_TRUE(date.has_value() && date->has_value());
  EXPECT_EQ(base::formatRFC3339(**date), "2024-05-01T10:20:30+02:00");
  EXPECT_THAT(api.routes(),
              ElementsAre("projects/42/repository/files/docs%2Fa%20b%2Emd?ref=feature%2Fx",
                          "projects/42/repository/commits/abc.1"));

  api.setHandler([](const GitLabCall&) { return GitLabReply{200, R"({"id":"x"})"}; });
  EXPECT_EQ(gitlab.getCommitDate(42, "x").value(), std::nullopt);
  api.setHandler([](const GitLabCall&) {
    return GitLabReply{200, R"({"committed_date":"yesterday"})"};
  });
  EXPECT_FALSE(gitlab.getCommitDate(42, "x").has_value());
  api.setHandler([](const GitLabCall&) { return GitLabReply{200, R"({"content":["x"]})"}; });
  EXPECT_EQ(gitlab.getFile(42, "x", "main").error().message(),
            R"(reply field "content" is a list, not a text)");
}

}  // namespace
}  // namespace kbpush::sources
