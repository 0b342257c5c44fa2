#include "sources/github/github_client.h"

#include <strings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_github_api.h"
#include "sources/bucket_clearance.h"
#include "sources/github/github.h"

namespace kbpush::sources {
namespace {

using fakes::FakeGitHubAPI;
using fakes::GitHubReply;
using fakes::RecordedRequest;
using std::chrono::seconds;

// 2023-11-14T22:13:20Z
constexpr long long kStart = 1'700'000'000;

class FakeClock : public base::Clock {
 public:
  SystemTime wall{seconds(kStart)};
  SystemTime now() override { return wall; }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::time_point(wall.time_since_epoch());
  }
  void sleepFor(std::chrono::nanoseconds duration) override {
    wall += std::chrono::duration_cast<SystemTime::duration>(duration);
  }
};

std::optional<std::string> header(const RecordedRequest& request, const char* name) {
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), name) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

TEST(GitHubAPIRoot, PublicUnlessAnEnterpriseServerIsNamed) {
  struct Case {
    std::string baseURL;
    std::string root;  // empty: the constructor fails with error
    std::string error = "";
  };
  const Case cases[] = {
      {"", "https://public.example/"},
      {"https://ghe.example.com", "https://ghe.example.com/api/v3/"},
      {"https://ghe.example.com/", "https://ghe.example.com/api/v3/"},
      {"https://ghe.example.com/api/v3", "https://ghe.example.com/api/v3/"},
      {"https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v3/"},
      {"https://ghe.example.com:8443/github?x=1#top",
       "https://ghe.example.com:8443/github/api/v3/"},
      {"https://api.ghe.example.com/base", "https://api.ghe.example.com/base/"},
      {"https://git.api.example.com", "https://git.api.example.com/"},
      {"https://myapi.example.com", "https://myapi.example.com/api/v3/"},
      {"https://u:pw@ghe.example.com", "https://u:pw@ghe.example.com/api/v3/"},
      {"https://u:pw@ghe.example.com:80x", "",
       "failed to create GitHub client with custom base URL https://u:***@ghe.example.com:80x: "
       "invalid URL \"https://u:***@ghe.example.com:80x\": invalid port \":80x\" after host"},
      {"http://[::1", "",
       "failed to create GitHub client with custom base URL http://[::1: invalid URL "
       "\"http://[::1\": missing ']' in host"},
  };
  sources::BucketClearance clearance;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseURL);
    Config config;
    config.GitHubToken = "tok";
    config.GitHubBaseURL = c.baseURL;
    config.RepositoryPath = "acme/tools";
    auto uploader = NewGitHubUploader(config, clearance,
                                      GitHubSettings{.publicAPIRoot = "https://public.example/"});
    if (c.root.empty()) {
      ASSERT_FALSE(uploader);
      EXPECT_EQ(uploader.error().message(), c.error);
    } else {
      ASSERT_TRUE(uploader) << uploader.error().message();
      EXPECT_EQ((*uploader)->apiRoot(), c.root);
    }
  }
}

TEST(GitHubFailures, ReplyTableGivesTheDescribedTexts) {
  const SystemTime now = SystemTime(seconds(kStart)) + std::chrono::milliseconds(400);
  const std::string url = "https://u:secret@ghe.example.com/api/v3/repos/acme/tools";
  const std::string shown = "GET https://u:***@ghe.example.com/api/v3/repos/acme/tools: ";
  const auto resetIn = [](long long s) { return std::to_string(kStart + s); };
  struct Case {
    long status;
    base::Headers headers;
    std::string body;
    std::string message;
    bool secondary = false;
  };
  const Case cases[] = {
      {404,
       {},
       R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})",
       shown + "404 Not Found []"},
      {422,
       {},
       R"({"message":"Validation Failed","errors":[{"resource":"Issue","field":"title",
           "code":"missing_field"},"too long",{"x":1}]})",
       shown + R"(422 Validation Failed [{resource: Issue, field: title, code: missing_field} )"
               R"(too long {"x":1}])"},
      {502, {}, "<html>bad gateway</html>", shown + "502  []"},
      {409, {}, R"(["not","an","object"])", shown + "409  []"},
      {403,
       {},
       R"({"message":"Resource not accessible"})",
       shown + "403 Resource not accessible []"},
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", resetIn(65)}},
       R"({"message":"API rate limit exceeded"})",
       shown + "403 API rate limit exceeded [rate reset in 1m05s]"},
      // 59.6 seconds round up to a whole minute.
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", resetIn(60)}},
       R"({"message":"m"})",
       shown + "403 m [rate reset in 1m00s]"},
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", resetIn(3725)}},
       R"({"message":"m"})",
       shown + "403 m [rate reset in 62m05s]"},
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", resetIn(-3)}},
       R"({"message":"m"})",
       shown + "403 m [rate limit was reset 3s ago]"},
      // Times past any clock's end are held where arithmetic stays defined,
      // and still lie on the side the reply put them.
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "99999999999999"}},
       R"({"message":"m"})",
       shown + "403 m [rate reset in 43249454m56s]"},
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "9223372036854775807"}},
       R"({"message":"m"})",
       shown + "403 m [rate reset in 43249454m56s]"},
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "-9223372036854775808"}},
       R"({"message":"m"})",
       shown + "403 m [rate limit was reset 99916121m36s ago]"},
      // The primary form wins over the secondary one.
      {403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", resetIn(9)}},
       R"({"message":"m","documentation_url":"https://docs.github.com/#secondary-rate-limits"})",
       shown + "403 m [rate reset in 9s]"},
      {403,
       {{"X-RateLimit-Remaining", "12"}},
       R"({"message":"You have exceeded a secondary rate limit",
           "documentation_url":"https://docs.github.com/rest/overview#secondary-rate-limits"})",
       shown + "403 You have exceeded a secondary rate limit",
       true},
      {403,
       {},
       R"({"message":"slow","documentation_url":"https://docs.github.com/#abuse-rate-limits"})",
       shown + "403 slow",
       true},
      {429, {{"X-RateLimit-Remaining", "0"}}, R"({"message":"m"})", shown + "429 m []"},
      {202, {}, R"({"message":"m"})", "job scheduled on GitHub side; try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    base::HttpResponse response;
    response.status = c.status;
    response.headers = c.headers;
    response.body = c.body;
    const GitHubFailure failure = describeGitHubFailure("GET", url, response, now);
    EXPECT_EQ(failure.error.message(), c.message);
    EXPECT_EQ(failure.error.findHttpStatus(), c.status);
    EXPECT_EQ(failure.secondaryLimit == SecondaryLimit::kHit, c.secondary);
  }
}

// Requests go out as GitHub expects them, whatever the branch and file
// names hold; a path with ".." is refused before it is sent.
TEST(GitHubClient, EscapesEachRequestAndSendsItsHeaders) {
  FakeGitHubAPI github("/");
  ASSERT_TRUE(github.ok());
  FakeClock clock;
  GitHubClient client("tok", github.apiRoot(),
                      GitHubSettings{.userAgent = "kbpush/test", .clock = &clock});
  struct Case {
    std::function<void()> call;
    std::string path;
    std::string query;
    std::string accept = "application/vnd.github.v3+json";
  };
  const Case cases[] = {
      {[&] { return client.getRepository("acme", "tools"); }, "/repos/acme/tools", "",
       "application/vnd.github.scarlet-witch-preview+json, "
       "application/vnd.github.mercy-preview+json, "
       "application/vnd.github.baptiste-preview+json, "
       "application/vnd.github.nebula-preview+json"},
      {[&] { return client.getRef("acme", "tools", "feature/x"); },
       "/repos/acme/tools/git/ref/heads/feature/x", ""},
      {[&] { return client.getRef("acme", "tools", "a b/c%d?e#f"); },
       "/repos/acme/tools/git/ref/heads/a%20b/c%25d%3Fe%23f", ""},
      {[&] { return client.getCommit("acme", "tools", "c0ffee"); },
       "/repos/acme/tools/git/commits/c0ffee", ""},
      {[&] { return client.getTree("acme", "tools", "7ree"); }, "/repos/acme/tools/git/trees/7ree",
       ""},
      {[&] { return client.getContents("acme", "tools", "docs/a b.md", "feature/x"); },
       "/repos/acme/tools/contents/docs/a%20b.md", "ref=feature%2Fx"},
      {[&] { return client.getContents("acme", "tools", "d/q?#%\xC3\xA9,;@$&+=:~.txt/", "main"); },
       "/repos/acme/tools/contents/d/q%3F%23%25%C3%A9,;@$&+=:~.txt", "ref=main"},
      {[&] { return client.listCommits("acme", "tools", "docs/a b.md", ""); },
       "/repos/acme/tools/commits", "path=docs%2Fa+b.md&per_page=1"},
      {[&] { return client.listCommits("acme", "tools", "docs/a b.md", "feature/x"); },
       "/repos/acme/tools/commits", "path=docs%2Fa+b.md&per_page=1&sha=feature%2Fx"},
      // An owner typed with a blank still gives a URL.
      {[&] { return client.getRepository("ac me", "tools"); }, "/repos/ac%20me/tools", "",
       "application/vnd.github.scarlet-witch-preview+json, "
       "application/vnd.github.mercy-preview+json, "
       "application/vnd.github.baptiste-preview+json, "
       "application/vnd.github.nebula-preview+json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = github.requests().size();
    (void)c.call();
    const auto requests = github.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.query, c.query);
    EXPECT_EQ(header(sent, "Accept"), c.accept);
    EXPECT_EQ(header(sent, "Authorization"), "Bearer tok");
    EXPECT_EQ(header(sent, "X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(header(sent, "User-Agent"), "kbpush/test");
  }

  for (const char* path : {"notes..md", "a..b/c.txt", "../secret"}) {
    auto refused = client.getContents("acme", "tools", path, "main");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "path must not contain '..' due to auth vulnerability issue");
  }
  EXPECT_EQ(github.requests().size(), std::size(cases));
}

TEST(GitHubClient, ReadsRepliesAndReportsFailuresWithTheirStatus) {
  FakeGitHubAPI github;
  ASSERT_TRUE(github.ok());
  GitHubClient client("tok", github.apiRoot(), GitHubSettings{});
  auto repository = client.getRepository("acme", "tools");
  ASSERT_TRUE(repository) << repository.error().message();
  EXPECT_EQ(repository->fullName, "acme/tools");

  auto missing = client.getRepository("acme", "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "GET " + github.apiRoot() + "repos/acme/nothing: 404 Not Found []");
  EXPECT_EQ(missing.error().findHttpStatus(), 404);

  // An empty success reply reads as an empty record.
  github.setHandler([](const RecordedRequest&) { return GitHubReply{204, ""}; });
  auto empty = client.getRepository("acme", "tools");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->name.empty() && empty->fullName.empty() && empty->defaultBranch.empty() &&
              empty->htmlURL.empty());
}

// The client sends nothing while a limit holds, and sends again once it has
// passed; only the clock moves.
TEST(GitHubRateLimits, RequestsWaitOutEitherLimitWithoutBeingSent) {
  const auto at = [](long long s) { return std::to_string(kStart + s); };
  struct Case {
    std::string name;
    GitHubReply first;
    long long refusedAt;  // seconds after the first reply; -1: never refused
    long long sentAgainAt;
    std::string refusal;  // after "GET URL: "
  };
  const std::string secondaryBody =
      R"({"message":"slow down","documentation_url":"https://docs.github.com/#secondary-rate-limits"})";
  const Case cases[] = {
      {"primary",
       {200,
        "{}",
        {{"X-RateLimit-Limit", "5000"},
         {"X-RateLimit-Remaining", "0"},
         {"X-RateLimit-Reset", at(60)}}},
       59,
       60,
       "403 API rate limit of 5000 still exceeded until 2023-11-14T22:14:20Z, not making remote "
       "request. [rate reset in 1s]"},
      {"primary from a 403",
       {403,
        R"({"message":"API rate limit exceeded"})",
        {{"X-RateLimit-Limit", "60"},
         {"X-RateLimit-Remaining", "0"},
         {"X-RateLimit-Reset", at(600)}}},
       0,
       600,
       "403 API rate limit of 60 still exceeded until 2023-11-14T22:23:20Z, not making remote "
       "request. [rate reset in 10m00s]"},
      {"secondary after Retry-After",
       {403, secondaryBody, {{"Retry-After", "30"}, {"X-RateLimit-Reset", at(900)}}},
       29,
       30,
       "403 API secondary rate limit exceeded until 2023-11-14T22:13:50Z, not making remote "
       "request."},
      {"secondary until the reset",
       {403, secondaryBody, {{"X-RateLimit-Remaining", "7"}, {"X-RateLimit-Reset", at(90)}}},
       89,
       90,
       "403 API secondary rate limit exceeded until 2023-11-14T22:14:50Z, not making remote "
       "request."},
      {"secondary naming no time", {403, secondaryBody, {}}, -1, 0, ""},
      {"primary reset past the end of time",
       {200,
        "{}",
        {{"X-RateLimit-Limit", "5000"},
         {"X-RateLimit-Remaining", "0"},
         {"X-RateLimit-Reset", "9223372036854775807"}}},
       3600,
       4294967296 - kStart,
       "403 API rate limit of 5000 still exceeded until 2106-02-07T06:28:16Z, not making remote "
       "request. [rate reset in 43249394m56s]"},
      {"secondary far ahead",
       {403, secondaryBody, {{"Retry-After", "99999999999999"}}},
       3600,
       4294967296,
       "403 API secondary rate limit exceeded until 2159-12-22T04:41:36Z, not making remote "
       "request."},
      // Beyond 64 bits is as far as the farthest time, not no time at all.
      {"primary reset beyond 64 bits",
       {200,
        "{}",
        {{"X-RateLimit-Limit", "5000"},
         {"X-RateLimit-Remaining", "0"},
         {"X-RateLimit-Reset", "99999999999999999999"}}},
       3600,
       4294967296 - kStart,
       "403 API rate limit of 5000 still exceeded until 2106-02-07T06:28:16Z, not making remote "
       "request. [rate reset in 43249394m56s]"},
      {"secondary beyond 64 bits",
       {403, secondaryBody, {{"Retry-After", "99999999999999999999"}}},
       3600,
       4294967296,
       "403 API secondary rate limit exceeded until 2159-12-22T04:41:36Z, not making remote "
       "request."},
      {"remaining left",
       {200, "{}", {{"X-RateLimit-Remaining", "1"}, {"X-RateLimit-Reset", at(60)}}},
       -1,
       0,
       ""},
      // A reply without the counts (one from a proxy, say) blocks nothing.
      {"no counts", {200, "{}", {{"X-RateLimit-Reset", at(60)}}}, -1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitHubAPI github;
    ASSERT_TRUE(github.ok());
    FakeClock clock;
    GitHubClient client("tok", github.apiRoot(), GitHubSettings{.clock = &clock});
    github.setHandler([&](const RecordedRequest& r) -> std::optional<GitHubReply> {
      if (github.requests().size() == 1) {
        return c.first;
      }
      return github.modelReply(r);
    });
    (void)client.getRepository("acme", "tools");
    ASSERT_EQ(github.requests().size(), 1u);

    if (c.refusedAt >= 0) {
      clock.wall = SystemTime(seconds(kStart + c.refusedAt));
      auto refused = client.getTree("acme", "tools", "abc");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "GET " + github.apiRoot() + "repos/acme/tools/git/trees/abc: " + c.refusal);
      EXPECT_EQ(refused.error().findHttpStatus(), 403);
      EXPECT_EQ(github.requests().size(), 1u);
      clock.wall = SystemTime(seconds(kStart + c.sentAgainAt));
    }
    EXPECT_TRUE(client.getRepository("acme", "tools"));
    EXPECT_EQ(github.requests().size(), 2u);
  }
}

}  // namespace
}  // namespace kbpush::sources
