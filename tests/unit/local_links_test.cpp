#include "sources/local/local_links.h"

#include <gtest/gtest.h>

namespace kbpush::sources {
namespace {

struct Rewrite {
  const char* remote;
  const char* link;
};

TEST(NormalizeGitRemoteURL, RewritesGitUserRemotesOnly) {
  const Rewrite cases[] = {
      {"git@HOST:GROUP/PROJECT.git", "https://HOST/GROUP/PROJECT"},
      {"git@HOST:/GROUP/PROJECT", "https://HOST/GROUP/PROJECT"},
      {"git@HOST:2222/GROUP/PROJECT", "https://HOST/2222/GROUP/PROJECT"},
      {"git@HOST:a:b", "https://HOST/a:b"},
      {"ssh://git@HOST:2222/GROUP/PROJECT.git", "https://HOST:2222/GROUP/PROJECT"},
      {"ssh://git@HOST:GROUP/PROJECT.git", "ssh://git@HOST:GROUP/PROJECT"},
      {"ssh://git@HOST/GROUP/PROJECT.git.git", "https://HOST/GROUP/PROJECT"},
      {"ssh://git@HOST/GROUP/my%20PROJECT?x=1#frag", "https://HOST/GROUP/my PROJECT"},
      {"https://HOST/GROUP/PROJECT.git", "https://HOST/GROUP/PROJECT"},
      {"ssh://deploy@HOST/GROUP/PROJECT.git", "ssh://deploy@HOST/GROUP/PROJECT"},
      {"git@HOST", "git@HOST"},
      {"https://HOST/GROUP/PROJECT.GIT", "https://HOST/GROUP/PROJECT.GIT"},
      {"  git@HOST:GROUP/PROJECT.git\n", "https://HOST/GROUP/PROJECT"},
      {"/srv/repos/project.git", "/srv/repos/project"},
      {".git", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeGitRemoteURL(c.remote), c.link) << c.remote;
  }
}

TEST(LinkBaseFromRemote, DropsCredentialsOfEveryURLRemote) {
  const Rewrite cases[] = {
      {"https://ci-token:SECRET@host/group/project.git", "https://host/group/project"},
      {"http://user@host:8080/group/project", "http://host:8080/group/project"},
      {"git@host:group/project.git", "https://host/group/project"},
      {"ssh://git@host:2222/group/project.git", "https://host:2222/group/project"},
      {"ssh://deploy:pw@host/group/project.git", "ssh://host/group/project"},
      {"ssh://deploy@host/group/project", "ssh://host/group/project"},
      {"git+https://user:pw@host/group/project.git", "git+https://host/group/project"},
      {"ssh://git:pw@host:GROUP/PROJECT.git", "ssh://host:GROUP/PROJECT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkBaseFromRemote(c.remote), c.link) << c.remote;
  }
}

TEST(EscapeURLPath, EncodesEachSegment) {
  EXPECT_EQ(escapeURLPath("docs/a b.md"), "docs/a%20b.md");
  EXPECT_EQ(escapeURLPath("+@:=&$~/-._"), "+@:=&$~/-._");
  EXPECT_EQ(escapeURLPath("#?;,%"), "%23%3F%3B%2C%25");
  EXPECT_EQ(escapeURLPath("caf\xC3\xA9/x"), "caf%C3%A9/x");
  EXPECT_EQ(escapeURLPath("/a//b/"), "/a//b/");
  EXPECT_EQ(escapeURLPath("line\nbreak"), "line%0Abreak");
}

TEST(BuildLocalSourceURI, FollowsTheBaseForm) {
  struct Case {
    const char* base;
    const char* ref;
    const char* path;
    const char* link;
  };
  const Case cases[] = {
      {"", "HEAD", "docs/a b.md", "docs/a b.md"},
      {"https://HOST/GROUP/PROJECT", "feature/x", "docs/a b.md",
       "https://HOST/GROUP/PROJECT/blob/feature%2Fx/docs/a%20b.md"},
      {"https://HOST/GROUP/PROJECT/", "feature/x", "docs/a b.md",
       "https://HOST/GROUP/PROJECT/docs/a%20b.md"},
      {"https://HOST/P", "HEAD", "a#b", "https://HOST/P/blob/HEAD/a%23b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildLocalSourceURI(c.base, c.ref, c.path), c.link) << c.base << " " << c.path;
  }
}

}  // namespace
}  // namespace kbpush::sources
