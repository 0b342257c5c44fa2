// Where a hosted repository's clone may come from: the token goes to the
// clone URL's origin, so that origin must be the API's own.
#include "sources/git_clone.h"

#include <gtest/gtest.h>

namespace kbpush::sources {
namespace {

TEST(CloneURLTest, OnlyTheAPIsOwnOriginGetsTheToken) {
  struct Case {
    std::string cloneURL;
    std::string apiRoot;
    std::string expected;  // the URL git is given, or the error
  };
  const std::string github = "https://api.github.com/";
  const std::string enterprise = "https://ghe.example/api/v3/";
  const Case cases[] = {
      {"https://github.com/acme/tools.git", github, "https://github.com/acme/tools.git"},
      {"https://ghe.example/acme/tools.git", enterprise, "https://ghe.example/acme/tools.git"},
      {"https://GHE.example:443/acme/tools.git", enterprise,
       "https://GHE.example:443/acme/tools.git"},
      {"https://gitlab.com/g/p.git", "https://gitlab.com/api/v4/", "https://gitlab.com/g/p.git"},
      {"http://127.0.0.1:8080/g/p.git", "http://127.0.0.1:8080/api/v4/",
       "http://127.0.0.1:8080/g/p.git"},
      // Credentials in the reply never reach git: the token is sent its own way.
      {"https://user:pass@github.com/acme/tools.git", github, "https://github.com/acme/tools.git"},
      {"http://ghe.example/acme/tools.git", enterprise,
       "refusing to clone http://ghe.example/acme/tools.git: the token goes only to "
       "https://ghe.example"},
      {"https://ghe.example:8443/acme/tools.git", enterprise,
       "refusing to clone https://ghe.example:8443/acme/tools.git: the token goes only to "
       "https://ghe.example"},
      {"https://elsewhere.example/acme/tools.git", enterprise,
       "refusing to clone https://elsewhere.example/acme/tools.git: the token goes only to "
       "https://ghe.example"},
      {"https://api.github.com/acme/tools.git", github,
       "refusing to clone https://api.github.com/acme/tools.git: the token goes only to "
       "https://github.com"},
      {"https://user:pass@elsewhere.example/x.git", github,
       "refusing to clone https://user:***@elsewhere.example/x.git: the token goes only to "
       "https://github.com"},
      {"ssh://git@github.com/acme/tools.git", github,
       "refusing to clone ssh://***@github.com/acme/tools.git: git reads hosted repositories "
       "over http(s) only"},
      {"", github, "the repository's description names no clone URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloneURL + " from " + c.apiRoot);
    auto url = cloneURLFor(c.cloneURL, c.apiRoot);
    EXPECT_EQ(url ? *url : url.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace kbpush::sources
