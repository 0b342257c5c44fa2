#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/url.h"

namespace kbpush::base {
namespace {

// The expected parts; every member has a default so a case names only what
// it sets.
struct WantedURL {
  std::string scheme{};
  std::string opaque{};
  std::optional<std::string> userInfo{};
  std::string host{};
  std::string port{};
  bool portWritten = false;
  std::string path{};
  std::string rawPath{};
  std::optional<std::string> query{};
  std::optional<std::string> fragment{};
};

TEST(ParseURLTest, SplitsTheParts) {
  struct Case {
    std::string_view text;
    WantedURL want;
    std::string_view hostWithPort;
  };
  const std::vector<Case> cases = {
      {"ssh://git@host:2222/g/p.git",
       {.scheme = "ssh",
        .userInfo = "git",
        .host = "host",
        .port = "2222",
        .portWritten = true,
        .path = "/g/p.git",
        .rawPath = "/g/p.git"},
       "host:2222"},
      {"HTTPS://user:pa%20ss@Example.com/a%20b/c%2Fd?x=1&y#frag%21",
       {.scheme = "https",
        .userInfo = "user:pa%20ss",
        .host = "Example.com",
        .path = "/a b/c/d",
        .rawPath = "/a%20b/c%2Fd",
        .query = "x=1&y",
        .fragment = "frag!"},
       "Example.com"},
      {"ssh://git@host:/p",
       {.scheme = "ssh",
        .userInfo = "git",
        .host = "host",
        .portWritten = true,
        .path = "/p",
        .rawPath = "/p"},
       "host:"},
      {"ssh://a@b@h%C3%A9/p",
       {.scheme = "ssh", .userInfo = "a@b", .host = "h\xC3\xA9", .path = "/p", .rawPath = "/p"},
       "h\xC3\xA9"},
      {"http://[::1]:8080",
       {.scheme = "http", .host = "::1", .port = "8080", .portWritten = true},
       "[::1]:8080"},
      {"http://[fe80::1%25eth0]/",
       {.scheme = "http", .host = "fe80::1%eth0", .path = "/", .rawPath = "/"},
       "[fe80::1%eth0]"},
      // A zone may escape a blank and what a host holds as it is.
      {"http://[fe80::1%25en%200%41]/",
       {.scheme = "http", .host = "fe80::1%en 0A", .path = "/", .rawPath = "/"},
       "[fe80::1%en 0A]"},
      {"//cdn.example/x?",
       {.host = "cdn.example", .path = "/x", .rawPath = "/x", .query = ""},
       "cdn.example"},
      {"///triple", {.path = "///triple", .rawPath = "///triple"}, ""},
      {"relative/p%41th#",
       {.path = "relative/pAth", .rawPath = "relative/p%41th", .fragment = ""},
       ""},
      {"mailto:someone@example.com?subject=x",
       {.scheme = "mailto", .opaque = "someone@example.com", .query = "subject=x"},
       ""},
      {"localhost:8080", {.scheme = "localhost", .opaque = "8080"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ParsedURL> got = parseURL(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->opaque, c.want.opaque);
    EXPECT_EQ(got->userInfo, c.want.userInfo);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->portWritten, c.want.portWritten);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->rawPath, c.want.rawPath);
    EXPECT_EQ(got->query, c.want.query);
    EXPECT_EQ(got->fragment, c.want.fragment);
    EXPECT_EQ(got->hostWithPort(), c.hostWithPort);
  }
}

TEST(ParseURLTest, ReportsWhyTheTextIsNoURL) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"ssh://git@HOST:GROUP/PROJECT.git",
       R"(invalid URL "ssh://***@HOST:GROUP/PROJECT.git": invalid port ":GROUP" after host)"},
      {"https://user:secret@host:x/p",
       R"(invalid URL "https://user:***@host:x/p": invalid port ":x" after host)"},
      {"http://[::1]x/", R"(invalid URL "http://[::1]x/": invalid port "x" after host)"},
      {"http://host/a\nb", R"(invalid URL "http://host/a\nb": invalid control character in URL)"},
      {"http://host/\x7f", R"(invalid URL "http://host/\x7f": invalid control character in URL)"},
      {"http://host/#a\tb", R"(invalid URL "http://host/#a\tb": invalid control character in URL)"},
      {":foo", R"(invalid URL ":foo": missing protocol scheme)"},
      {"1a:b/c", R"(invalid URL "1a:b/c": first path segment in URL cannot contain colon)"},
      {"git@host:group/project.git",
       R"(invalid URL "git@host:group/project.git": first path segment in URL cannot contain colon)"},
      {"http://host/%zz", R"(invalid URL "http://host/%zz": invalid URL escape "%zz")"},
      {"http://host/a%2", R"(invalid URL "http://host/a%2": invalid URL escape "%2")"},
      {"http://host/#%G1", R"(invalid URL "http://host/#%G1": invalid URL escape "%G1")"},
      {"http://ho%41st/", R"(invalid URL "http://ho%41st/": invalid URL escape "%41")"},
      {"http://ho st/", R"(invalid URL "http://ho st/": invalid character " " in host name)"},
      // The first fault from the left is the one named.
      {"http://a b%zz/", R"(invalid URL "http://a b%zz/": invalid character " " in host name)"},
      {"http://%zz a/", R"(invalid URL "http://%zz a/": invalid URL escape "%zz")"},
      {"http://[fe80::1%25%2F]/",
       R"(invalid URL "http://[fe80::1%25%2F]/": invalid URL escape "%2F")"},
      {"http://[::1/", R"(invalid URL "http://[::1/": missing ']' in host)"},
      {"http://u{x}@host/", R"(invalid URL "http://***@host/": invalid user information)"},
      {"http://u:%zz@host/", R"(invalid URL "http://u:***@host/": invalid URL escape "%zz")"},
  };
  for (const auto& [text, want] : cases) {
    const Result<ParsedURL> got = parseURL(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want);
    EXPECT_NE(got.error().cause(), nullptr) << text;
  }
}

struct RewriteCase {
  std::string_view input;
  std::string_view want;
};

TEST(RedactURLTest, MasksThePasswordOrElseTheUserName) {
  const std::vector<RewriteCase> cases = {
      {"https://user:pass@host/p", "https://user:***@host/p"},
      {"https://user:@host", "https://user:***@host"},
      {"https://u:p:q@host:8443/a@b?c@d", "https://u:***@host:8443/a@b?c@d"},
      {"http://TOKEN@host", "http://***@host"},
      {"ssh://a@b@host/p", "ssh://***@host/p"},
      {"https://@host/p", "https://@host/p"},
      {"https://host/p?u:p@x", "https://host/p?u:p@x"},
      {"git@github.com:g/p.git", "git@github.com:g/p.git"},
      {"u:p@host", "u:p@host"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactURL(c.input), c.want);
  }
}

TEST(StripUserInfoTest, DropsUserInformationOfEveryScheme) {
  const std::vector<RewriteCase> cases = {
      {"https://ci-token:SECRET@host/group/project", "https://host/group/project"},
      {"HTTP://user@host:8080", "HTTP://host:8080"},
      {"https://a@b@host?x@y", "https://host?x@y"},
      {"ssh://deploy:pw@host:2222/g/p", "ssh://host:2222/g/p"},
      {"git+https://user:pw@host/g/p", "git+https://host/g/p"},
      {"http://host/p@x", "http://host/p@x"},
      {"git@host:g/p", "git@host:g/p"},
      {"://u:p@host", "://u:p@host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripUserInfo(c.input), c.want);
  }
}

// The proxy decision hangs on this: a host that is this machine in any
// spelling skips the proxy, a host that only looks like it does not.
TEST(HostTest, LoopbackInEverySpellingAndNothingElse) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[0::1]", true},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"127.1", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
      {"[::1", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(isLoopbackHost(host), loopback) << host;
  }
  EXPECT_EQ(urlHost("example.com"), "example.com");
  EXPECT_EQ(urlHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(urlHost("::1"), "[::1]");
}

}  // namespace
}  // namespace kbpush::base
