// kbsink's pages and the listing's new parameters, served in-process on a
// free loopback port: the Host check on every route, signing in with the
// token, the headers that keep pages inert, paging and filtering as a
// browser asks for them, and single documents from the JSON listing.
#include <httplib.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kbsink/request_guard.h"
#include "kbsink/sink_server.h"
#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using support::RawClient;
using support::RunningSink;

SinkOptions withToken(std::string token) {
  SinkOptions options;
  options.token = std::move(token);
  return options;
}

void seed(DocumentStore& store) {
  const Document documents[] = {
      {"shop", "https://git.example.com/shop/README.md", "README.md", "text/plain",
       "2024-05-01T10:20:30+02:00", "# Shop\n"},
      {"shop", "https://git.example.com/shop/src/main.c", "main.c", "text/plain",
       "2024-04-01T10:20:30+02:00", "int main() { return 0; }\n"},
      {"docs", "guide.md", "<script>alert(1)</script>", "text/plain", "2024-01-01T00:00:00Z",
       "guide"},
  };
  for (const Document& d : documents) {
    ASSERT_TRUE(store.put(d));
  }
}

TEST(KbsinkWebHostTest, AcceptsOnlyLoopbackNamesInHost) {
  const struct {
    std::string host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8788", true},
      {"127.42.0.9:1", true},
      {"localhost", true},
      {"LocalHost:65535", true},
      {"[::1]", true},
      {"[::1]:8788", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"localhost.", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example:8788", false},
      {"evil.example:8788", false},
      {"kbsink", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"localhost:", false},
      {"localhost:8788x", false},
      {"localhost:123456", false},
      {"localhost:80:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackHostHeader(c.host), c.loopback) << c.host;
  }
}

// DNS rebinding: a page of another site whose name now points at
// 127.0.0.1 reaches kbsink under its own name, on any route.
TEST(KbsinkWebHostTest, RefusesOtherHostsOnPagesAndApi) {
  RunningSink sink;
  seed(sink.store());
  const auto ask = [&](const std::string& path, const std::string& hostLines) {
    RawClient client(sink.port());
    return client.ask("GET " + path + " HTTP/1.1\r\n" + hostLines + "\r\n");
  };
  const std::string loopback = fmt::format("Host: 127.0.0.1:{}\r\n", sink.port());
  for (const char* path :
       {"/", "/repository?subunitId=shop", "/style.css", "/api/v2/documents", "/api/v1/accounts"}) {
    const auto evil = ask(path, "Host: rebound.example:8788\r\n");
    ASSERT_TRUE(evil) << path;
    EXPECT_EQ(evil->status, 421) << path;
    EXPECT_THAT(evil->body, Not(HasSubstr("rebound"))) << path;
    EXPECT_THAT(evil->body, Not(HasSubstr("README"))) << path;
    const auto twice = ask(path, loopback + "Host: rebound.example\r\n");
    ASSERT_TRUE(twice) << path;
    EXPECT_EQ(twice->status, 421) << path;
    EXPECT_EQ(ask(path, loopback)->status, 200) << path;
    EXPECT_EQ(ask(path, "Host: localhost\r\n")->status, 200) << path;
  }
  EXPECT_THAT(ask("/", "Host: rebound.example\r\n")->head,
              HasSubstr("Content-Type: text/html; charset=utf-8"));
  EXPECT_EQ(ask("/api/v2/documents", "Host: rebound.example\r\n")->body,
            R"({"error":"misdirected request: use a loopback address as the host"})");
}

// A page of another site can send a plain POST to loopback without asking
// first; with no token set it would land in the bucket.
TEST(KbsinkWebHostTest, RefusesApiRequestsSentFromPagesOfOtherSites) {
  RunningSink sink;
  auto cli = sink.client();
  const std::string body = support::document("https://h/planted", "t", "YWJj").dump();
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1.evil.example"}) {
    auto planted = cli.Post("/api/v2/documents", {{"Origin", origin}}, body, "text/plain");
    ASSERT_TRUE(planted) << origin;
    EXPECT_EQ(planted->status, 403) << origin;
  }
  EXPECT_EQ(cli.Delete("/api/all-documents", {{"Origin", "http://evil.example"}})->status, 403);
  EXPECT_EQ(sink.store().content("demo", "https://h/planted").value(), std::nullopt);
  // A page served from loopback, and every client that names no page.
  EXPECT_EQ(
      cli.Post("/api/v2/documents", {{"Origin", fmt::format("http://localhost:{}", sink.port())}},
               body, "application/json")
          ->status,
      201);
  EXPECT_EQ(cli.Post("/api/v2/documents", body, "application/json")->status, 201);
}

TEST(KbsinkWebPagesTest, EveryPageIsServedInert) {
  RunningSink sink(withToken("s3cret"));
  seed(sink.store());
  auto cli = sink.client();
  const httplib::Headers bearer = {{"Authorization", "Bearer s3cret"}};
  const struct {
    const char* path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/", {}, 401},
      {"/", bearer, 200},
      {"/repository?subunitId=shop", bearer, 200},
      {"/repository?subunitId=nothing", bearer, 404},
      {"/repository", bearer, 400},
      {"/document?subunitId=docs&sourceUri=guide.md", bearer, 200},
      {"/document?subunitId=shop&sourceUri=guide.md", bearer, 404},
      {"/login", {}, 200},
      {"/style.css", {}, 200},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_THAT(res->get_header_value("Content-Security-Policy"),
                AllOf(StartsWith("default-src 'none'; "), HasSubstr("style-src 'self'"),
                      HasSubstr("form-action 'self'"), Not(HasSubstr("script-src"))))
        << c.path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << c.path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << c.path;
    EXPECT_THAT(res->body, Not(HasSubstr("<script"))) << c.path;
    EXPECT_THAT(res->body, Not(HasSubstr("s3cret"))) << c.path;
  }
  EXPECT_EQ(cli.Post("/", bearer, "", "text/plain")->status, 405);
  EXPECT_EQ(cli.Get("/style.css")->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

std::string cookieOf(const httplib::Result& res) {
  const std::string setCookie = res->get_header_value("Set-Cookie");
  return setCookie.substr(0, setCookie.find(';'));
}

TEST(KbsinkWebPagesTest, TheTokenFormLeavesACookieThatOpensOnlyThePages) {
  RunningSink sink(withToken("s3cret"));
  seed(sink.store());
  auto cli = sink.client();

  auto locked = cli.Get("/repository?subunitId=shop&sort=size");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 401);
  EXPECT_THAT(locked->body, HasSubstr("name=\"token\""));
  EXPECT_THAT(locked->body,
              HasSubstr("name=\"next\" value=\"/repository?subunitId=shop&amp;sort=size\""));
  EXPECT_THAT(locked->body, Not(HasSubstr("main.c")));

  auto wrong = cli.Post("/login", "token=s3cre&next=%2F", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_THAT(wrong->body, HasSubstr("role=\"alert\""));
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  EXPECT_THAT(wrong->body, Not(HasSubstr("s3cre")));

  auto right = cli.Post("/login", "token=s3cret&next=%2Frepository%3FsubunitId%3Dshop",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/repository?subunitId=shop");
  const std::string setCookie = right->get_header_value("Set-Cookie");
  EXPECT_THAT(setCookie, StartsWith(fmt::format("kbsink_session_{}=", sink.port())));
  EXPECT_THAT(setCookie, HasSubstr("; Path=/"));
  EXPECT_THAT(setCookie, HasSubstr("; HttpOnly"));
  EXPECT_THAT(setCookie, HasSubstr("; SameSite=Strict"));
  EXPECT_THAT(setCookie, Not(HasSubstr("s3cret")));

  const httplib::Headers withCookie = {{"Cookie", "other=1; " + cookieOf(right)}};
  auto opened = cli.Get("/repository?subunitId=shop", withCookie);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_THAT(opened->body, HasSubstr("main.c"));
  // The cookie is for the pages; the API keeps asking for the bearer token.
  EXPECT_EQ(cli.Get("/api/v2/documents", withCookie)->status, 401);
  const httplib::Headers forged = {
      {"Cookie", fmt::format("kbsink_session_{}=s3cret", sink.port())}};
  EXPECT_EQ(cli.Get("/", forged)->status, 401);

  // The session of another kbsink with the same token opens nothing here.
  RunningSink other(withToken("s3cret"));
  auto elsewhere =
      other.client().Post("/login", "token=s3cret", "application/x-www-form-urlencoded");
  ASSERT_TRUE(elsewhere);
  const std::string otherSession = cookieOf(elsewhere).substr(cookieOf(elsewhere).find('='));
  EXPECT_EQ(
      cli.Get("/", {{"Cookie", fmt::format("kbsink_session_{}{}", sink.port(), otherSession)}})
          ->status,
      401);
}

TEST(KbsinkWebPagesTest, SigningInGoesBackOnlyToThisServer) {
  RunningSink sink(withToken("t"));
  auto cli = sink.client();
  const struct {
    std::string next;
    std::string location;
  } cases[] = {
      {"%2Fdocument%3FsubunitId%3Da", "/document?subunitId=a"},
      {"%2F%2Fevil.example%2F", "/"},
      {"%2F%5Cevil.example%2F", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},
      {"%2F%0D%0ASet-Cookie%3A+x%3D1", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    auto res =
        cli.Post("/login", "next=" + c.next + "&token=t", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << c.next;
    EXPECT_EQ(res->status, 303) << c.next;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.next;
  }
  // A form sent from a page of another site is refused, token or not.
  auto forged = cli.Post("/login", {{"Origin", "http://evil.example"}}, "token=t",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_FALSE(forged->has_header("Set-Cookie"));
  EXPECT_EQ(cli.Post("/login", {{"Origin", fmt::format("http://127.0.0.1:{}", sink.port())}},
                     "token=t", "application/x-www-form-urlencoded")
                ->status,
            303);
  EXPECT_EQ(cli.Post("/login", std::string(9000, 'x'), "application/x-www-form-urlencoded")->status,
            413);
}

// Under the pages' "no-referrer" a browser sends its own forms with
// "Origin: null", as a page of another site can too: only the key that the
// pages put in their forms tells the two apart.
TEST(KbsinkWebPagesTest, AFormWithItsOriginHiddenNeedsThePagesKey) {
  RunningSink sink(withToken("t"));
  auto cli = sink.client();
  const std::string form = cli.Get("/login")->body;
  const std::string marker = "name=\"form\" value=\"";
  ASSERT_NE(form.find(marker), std::string::npos) << form;
  const std::string key = form.substr(form.find(marker) + marker.size(), 32);
  ASSERT_EQ(key.find('"'), std::string::npos) << key;
  const httplib::Headers hidden = {{"Origin", "null"}};
  const std::string type = "application/x-www-form-urlencoded";
  const struct {
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"/login", "token=t", 403},
      {"/login", "token=t&form=" + std::string(32, '0'), 403},
      {"/login", "form=" + key + "&token=t&next=%2Fsearch", 303},
      {"/logout", "", 403},
      {"/logout", "form=" + key, 303},
  };
  for (const auto& c : cases) {
    auto res = cli.Post(c.path, hidden, c.body, type);
    ASSERT_TRUE(res) << c.path << " " << c.body;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    if (c.status == 403) {
      EXPECT_THAT(res->body, HasSubstr("The sign-in form was sent from another site."));
      EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
  }
  auto in = cli.Post("/login", hidden, "form=" + key + "&token=t", type);
  const std::string cookie = cookieOf(in);
  auto page = cli.Get("/", {{"Cookie", cookie}});
  EXPECT_THAT(page->body, HasSubstr("<form class=\"signout\" method=\"post\" action=\"/logout\">"
                                    "<input type=\"hidden\" name=\"form\" value=\"" +
                                    key + "\"><button type=\"submit\">Sign out</button></form>"));
  auto out = cli.Post("/logout", {{"Cookie", cookie}}, "", type);
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(out->get_header_value("Location"), "/");
  EXPECT_EQ(
      out->get_header_value("Set-Cookie"),
      fmt::format("kbsink_session_{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", sink.port()));
  EXPECT_EQ(cli.Get("/logout")->status, 405);
  // Without a token there is nothing to sign out of.
  RunningSink open;
  EXPECT_THAT(open.client().Get("/")->body, Not(HasSubstr("Sign out")));
}

TEST(KbsinkWebPagesTest, ListsARepositoryAPageAtATimeAsAsked) {
  RunningSink sink;
  for (int i = 0; i < 250; ++i) {
    const std::string content(static_cast<std::size_t>(i), 'x');
    ASSERT_TRUE(sink.store().put({"big", fmt::format("src/{:03}.txt", i), fmt::format("{}.txt", i),
                                  "text/plain", "2024-01-01T00:00:00Z", content}));
  }
  ASSERT_TRUE(sink.store().put(
      {"big", "src/100%_done.txt", "done", "text/plain", "2024-01-01T00:00:00Z", ""}));
  auto cli = sink.client();
  const auto rows = [](const std::string& body) {
    std::vector<std::string> titles;
    for (auto at = body.find("<tr><td><a href=\"/document?"); at != std::string::npos;
         at = body.find("<tr><td><a href=\"/document?", at + 1)) {
      const auto start = body.find("\">", at) + 2;
      titles.push_back(body.substr(start, body.find("</a>", start) - start));
    }
    return titles;
  };

  auto second = cli.Get("/repository?subunitId=big&sort=size&order=desc&page=2");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200);
  const auto titles = rows(second->body);
  ASSERT_EQ(titles.size(), 100u);
  EXPECT_EQ(titles.front(), "149.txt");
  EXPECT_EQ(titles.back(), "50.txt");
  EXPECT_THAT(second->body, HasSubstr("Page 2 of 3"));
  EXPECT_THAT(second->body, HasSubstr("251 documents"));

  // A page past the end shows the last one.
  auto past = cli.Get("/repository?subunitId=big&sort=size&order=desc&page=99");
  ASSERT_TRUE(past);
  EXPECT_EQ(rows(past->body).size(), 51u);
  EXPECT_THAT(past->body, HasSubstr("Page 3 of 3"));

  auto filtered = cli.Get("/repository?subunitId=big&path=%25");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(rows(filtered->body), std::vector<std::string>{"done"});
  EXPECT_THAT(filtered->body, HasSubstr("1 of 251 documents"));
}

TEST(KbsinkWebPagesTest, ListingNarrowsToARepositoryOrGivesOneDocument) {
  RunningSink sink;
  seed(sink.store());
  ASSERT_TRUE(sink.store().put({"docs", "https://git.example.com/shop/README.md", "README.md",
                                "text/plain", "2024-01-01T00:00:00Z", std::string("\0\xff", 2)}));
  auto cli = sink.client();
  const auto get = [&](const std::string& query) {
    auto res = cli.Get("/api/v2/documents?" + query);
    EXPECT_TRUE(res) << query;
    return res;
  };

  const json shop = json::parse(get("subunitId=shop")->body);
  ASSERT_EQ(shop.size(), 2u);
  EXPECT_EQ(shop[0]["sourceUri"], "https://git.example.com/shop/README.md");
  EXPECT_EQ(shop[1]["sourceUri"], "https://git.example.com/shop/src/main.c");
  EXPECT_EQ(shop[1]["size"], 25);
  EXPECT_FALSE(shop[0].contains("content"));
  EXPECT_EQ(get("subunitId=none")->body, "[]");

  auto one = get("sourceUri=guide.md");
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(one->body,
            R"({"subunitId":"docs","sourceUri":"guide.md","title":"<script>alert(1)</script>",)"
            R"("mediaType":"text/plain",)"
            R"("lastUpdateTime":"2024-01-01T00:00:00Z","size":5,"content":"Z3VpZGU="})");

  const auto binary = json::parse(
      get("subunitId=docs&sourceUri=https%3A%2F%2Fgit.example.com%2Fshop%2FREADME.md")->body);
  EXPECT_EQ(binary["content"], "AP8=");
  EXPECT_EQ(binary["size"], 2);

  const struct {
    std::string query;
    int status;
    std::string body;
  } refusals[] = {
      {"sourceUri=missing.md", 404, R"({"error":"not found"})"},
      {"subunitId=shop&sourceUri=guide.md", 404, R"({"error":"not found"})"},
      {"sourceUri=https%3A%2F%2Fgit.example.com%2Fshop%2FREADME.md", 409,
       R"({"error":"several subunits hold this sourceUri: name one with subunitId"})"},
  };
  for (const auto& r : refusals) {
    auto res = get(r.query);
    EXPECT_EQ(res->status, r.status) << r.query;
    EXPECT_EQ(res->body, r.body) << r.query;
  }
}

}  // namespace
}  // namespace kbpush::kbsink
