// kbsink's pages as a person sees them: the built kbsink holds a few
// documents, headless Chromium loads its pages, and the tests read the DOM
// that Chromium rendered. Chromium reaches nothing but loopback: every name
// it would look up resolves to nothing, or to 127.0.0.1 where a test says so.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/process.h"
#include "e2e/devtools.h"
#include "e2e/e2e_support.h"
#include "e2e/sink_process.h"

namespace kbpush::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string url(const SinkProcess& sink, const std::string& path) {
  return fmt::format("http://127.0.0.1:{}{}", sink.port(), path);
}

// Returns void because the ASSERT_ macros need that. A failed one leaves this function only, and
// the calling test runs on.
void upload(const SinkProcess& sink, const std::string& subunitId, const std::string& sourceUri,
            const std::string& title, const std::string& content,
            const httplib::Headers& headers = {}) {
  // Media type and time are the same for all documents, so a test tells them apart by repository,
  // source URI, title and content alone. Callers hand over plain text; the base64 step happens
  // here.
  const nlohmann::json document = {{"subunitId", subunitId},
                                   {"sourceUri", sourceUri},
                                   {"title", title},
                                   {"mediaType", "text/plain"},
                                   {"lastUpdateTime", "2024-05-01T10:20:30+02:00"},
                                   {"content", base::base64Encode(content)}};
  httplib::Client client("127.0.0.1", sink.port());
  auto res = client.Post("/api/v2/documents", headers, document.dump(), "application/json");
  // No reply at all leaves `res` empty, so this check has to come before `res->status` is read.
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
}

// Headless Chromium with a profile of its own, no proxy and no lookups of
// names outside loopback, stopped if it hangs.
class Browser {
 public:
  // The rendered DOM of `url`, or nullopt with the reason when Chromium
  // could not run at all, so that the test can be skipped and say why.
  std::optional<std::string> dumpDom(const std::string& url,
                                     const std::string& resolverRules = "MAP * ~NOTFOUND") {
    auto chromium = base::findProgram("chromium", base::programSearchPath());
    if (!chromium) {
      reason_ = "chromium is not installed (scripts/setup.sh installs it)";
      return std::nullopt;
    }
    // `timeout` ends Chromium with SIGTERM after 90 s and with SIGKILL 5 s later if it is still
    // there, so a hang costs about 95 s at most.
    std::vector<std::string> argv = {"timeout", "--kill-after=5", "90", *chromium};
    for (std::string& flag : chromiumFlags(home_.path(), resolverRules)) {
      argv.push_back(std::move(flag));
    }
    argv.insert(argv.end(), {"--dump-dom", url});
    // HOME is the temporary directory too, so what Chromium keeps under HOME stays apart from the
    // user's own files.
    auto run = base::runProcess(argv, {.extraEnv = {{"HOME", home_.str()}}});
    if (!run) {
      reason_ = "chromium cannot start: " + run.error().message();
      return std::nullopt;
    }
    // A failed run that printed nothing counts as a Chromium that cannot run here, which skips the
    // test. A failed run that did print a DOM goes on to the EXPECT_TRUE below and fails the test
    // instead.
    if (!run->succeeded() && run->out.empty()) {
      // Keeps the last 2000 bytes of the error output: 5000 bytes are cut from offset 3000, 300
      // bytes are kept whole. Without the comparison, 300 - 2000 would wrap around to a huge
      // offset and substr would throw.
      reason_ = fmt::format("chromium cannot start ({}): {}", run->statusText(),
                            run->err.substr(run->err.size() > 2000 ? run->err.size() - 2000 : 0));
      return std::nullopt;
    }
    // EXPECT rather than ASSERT, since this function returns a value; the DOM goes back to the
    // caller even then.
    EXPECT_TRUE(run->succeeded()) << url << ": " << run->statusText() << "\n" << run->err;
    return run->out;
  }
  // Meaningful only right after dumpDom returned nullopt: a later success does not clear it.
  const std::string& reason() const { return reason_; }

 private:
  // One directory for all dumpDom calls on this object, removed from use only with the object
  // itself.
  TempDir home_;
  std::string reason_;
};

// A macro, because GTEST_SKIP returns from the function it stands in, and that has to be the test
// body. It declares `dom` in the caller's scope, so each use in a test needs a new name, and the
// page is read as `*dom`.
#define DUMP_OR_SKIP(browser, dom, ...)            \
  const auto dom = (browser).dumpDom(__VA_ARGS__); \
  if (!dom) {                                      \
    GTEST_SKIP() << (browser).reason();            \
  }

TEST(KbsinkBrowserTest, ShowsRepositoriesTheirDocumentsAndAContent) {
  SinkProcess sink;
  upload(sink, "shop", "https://git.example.com/shop/blob/HEAD/README.md", "README.md",
         "# Shop\nSells <b>things</b> & more.\n");
  upload(sink, "shop", "https://git.example.com/shop/blob/HEAD/src/main.c", "main.c",
         "int main() { return 0; }\n");
  // upload expects 201 for this one as well, so kbsink stores the markup and the javascript:
  // source as they are, and it is left to the pages to render them as text.
  upload(sink, "shop", "javascript:alert(document.cookie)", "<script>alert(1)</script>", "x");
  upload(sink, "docs", "guide.md", "guide.md", "Read me first.\n");
  Browser browser;

  DUMP_OR_SKIP(browser, home, url(sink, "/"));
  EXPECT_THAT(*home, HasSubstr("2 repositories, 4 documents"));
  // The link and the count are matched as one string across two cells, which ties the 3 to the row
  // of shop.
  EXPECT_THAT(*home, HasSubstr("<a href=\"/repository?subunitId=shop\">shop</a></td>"
                               "<td class=\"num\">3</td>"));
  EXPECT_THAT(*home, HasSubstr("<a href=\"/repository?subunitId=docs\">docs</a></td>"
                               "<td class=\"num\">1</td>"));

  // Descending by character code: 'm' (0x6D) comes before 'R' (0x52), and 'R' before '<' (0x3C).
  // An order that ignored case would put README.md ahead of main.c.
  DUMP_OR_SKIP(browser, listing, url(sink, "/repository?subunitId=shop&sort=title&order=desc"));
  const auto main = listing->find(">main.c</a>");
  const auto readme = listing->find(">README.md</a>");
  const auto hostile = listing->find(">&lt;script&gt;alert(1)&lt;/script&gt;</a>");
  // These checks must come before the comparisons: npos is the largest value, so with the hostile
  // title missing, `readme < hostile` would still hold.
  ASSERT_NE(main, std::string::npos) << *listing;
  ASSERT_NE(readme, std::string::npos) << *listing;
  ASSERT_NE(hostile, std::string::npos) << *listing;
  EXPECT_LT(main, readme);
  EXPECT_LT(readme, hostile);
  // The hostile title stayed text: the DOM holds no script element, and the
  // javascript: source is no link.
  EXPECT_THAT(*listing, Not(HasSubstr("<script")));
  EXPECT_THAT(*listing, Not(HasSubstr("href=\"javascript")));
  EXPECT_THAT(*listing, HasSubstr("<a href=\"https://git.example.com/shop/blob/HEAD/README.md\""));
  EXPECT_THAT(*listing, HasSubstr("3 documents"));

  // The source URI is a query value here, so its ':' and '/' are written as %3A and %2F.
  DUMP_OR_SKIP(browser, document,
               url(sink,
                   "/document?subunitId=shop&sourceUri=https%3A%2F%2Fgit.example.com%2Fshop"
                   "%2Fblob%2FHEAD%2FREADME.md"));
  // Chromium writes '<', '>' and '&' of a text node as entities when it prints the DOM, so finding
  // them here shows that the content became text and not elements.
  EXPECT_THAT(*document,
              HasSubstr("<pre class=\"content\"># Shop\nSells &lt;b&gt;things&lt;/b&gt; &amp; "
                        "more.\n</pre>"));
  EXPECT_THAT(*document, Not(HasSubstr("<b>")));
}

TEST(KbsinkBrowserTest, AsksForTheTokenBeforeShowingAnything) {
  SinkProcess sink({"--token", "browser-secret"});
  upload(sink, "shop", "README.md", "README.md", "# Shop\n",
         {{"Authorization", "Bearer browser-secret"}});
  Browser browser;
  DUMP_OR_SKIP(browser, dom, url(sink, "/repository?subunitId=shop"));
  EXPECT_THAT(*dom, HasSubstr("<form class=\"login\" method=\"post\" action=\"/login\">"));
  EXPECT_THAT(*dom, HasSubstr("name=\"token\""));
  // The form carries the address first asked for, which lets a sign-in lead back to it.
  EXPECT_THAT(*dom, HasSubstr("value=\"/repository?subunitId=shop\""));
  // The page may name the repository, as the address above holds it, so the title of the document
  // is what must not appear.
  EXPECT_THAT(*dom, Not(HasSubstr("README.md")));
  EXPECT_THAT(*dom, Not(HasSubstr("browser-secret")));
}

// A site whose name a browser now resolves to 127.0.0.1 (DNS rebinding)
// gets no page of the bucket.
TEST(KbsinkBrowserTest, AnotherSiteRoutedToLoopbackSeesNoBucket) {
  SinkProcess sink;
  upload(sink, "shop", "README.md", "README.md", "# Shop\n");
  Browser browser;
  DUMP_OR_SKIP(browser, dom, fmt::format("http://rebound.example:{}/", sink.port()),
               "MAP rebound.example 127.0.0.1, MAP * ~NOTFOUND");
  EXPECT_THAT(*dom, HasSubstr("<h1>Wrong address</h1>"));
  EXPECT_THAT(*dom, Not(HasSubstr("shop")));
}

TEST(KbsinkBrowserTest, SearchesTheContentsFromTheFrontPage) {
  SinkProcess sink;
  upload(sink, "shop", "https://git.example.com/shop/blob/HEAD/README.md", "README.md",
         "# Shop\nSells <b>things</b> & more.\n");
  upload(sink, "shop", "src/main.c", "main.c", "int main() { return 0; }\n");
  upload(sink, "docs", "guide.md", "guide.md",
         "A <script>alert('x')</script> needle in <i>markup</i>.\n");
  Browser browser;

  DUMP_OR_SKIP(browser, home, url(sink, "/"));
  EXPECT_THAT(*home, HasSubstr("<form class=\"search\" method=\"get\" action=\"/search\""));
  EXPECT_THAT(*home, HasSubstr("name=\"q\""));

  // Of the three documents only README.md contains "things", hence the single hit.
  DUMP_OR_SKIP(browser, hit, url(sink, "/search?q=things"));
  EXPECT_THAT(*hit, HasSubstr("1 document holds \u201cthings\u201d"));
  EXPECT_THAT(*hit, HasSubstr("<a href=\"/repository?subunitId=shop\">shop</a>"));
  EXPECT_THAT(*hit, HasSubstr(">https://git.example.com/shop/blob/HEAD/README.md</a>"));
  // The only real element in the snippet is the mark around the match; the tags on both sides of
  // it come from the document and stay escaped.
  EXPECT_THAT(*hit, HasSubstr("Sells &lt;b&gt;<mark>things</mark>&lt;/b&gt; &amp; more."));
  EXPECT_THAT(*hit, Not(HasSubstr("<b>")));

  // '+' stands for a space in a query string, so the page must echo "absent words".
  DUMP_OR_SKIP(browser, none, url(sink, "/search?q=absent+words"));
  EXPECT_THAT(*none, HasSubstr("No document holds \u201cabsent words\u201d."));
  EXPECT_THAT(*none, Not(HasSubstr("<mark>")));

  DUMP_OR_SKIP(browser, markup, url(sink, "/search?q=needle"));
  EXPECT_THAT(*markup, HasSubstr("&lt;script&gt;alert('x')&lt;/script&gt; <mark>needle</mark> in "
                                 "&lt;i&gt;markup&lt;/i&gt;"));
  EXPECT_THAT(*markup, Not(HasSubstr("<script")));
  EXPECT_THAT(*markup, Not(HasSubstr("<i>")));
}

// `browser` refers to what `launched` holds, so it is valid only in the scope of this macro, which
// fits one use per scope. __VA_OPT__ adds the comma only when resolver rules are given, and the
// caller's semicolon ends the last line.
#define LAUNCH_OR_SKIP(browser, home, ...)                                    \
  auto launched = DevTools::launch((home).path() __VA_OPT__(, ) __VA_ARGS__); \
  if (!launched) {                                                            \
    GTEST_SKIP() << launched.error().message();                               \
  }                                                                           \
  DevTools& browser = **launched

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// mismatch with the expected text.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A person with the token: a wrong guess, then the right one, then the
// bucket as far as its pages go, and out again.
TEST(KbsinkBrowserTest, SignsInBrowsesSearchesDownloadsAndSignsOut) {
  SinkProcess sink({"--token", "browser-secret"});
  const httplib::Headers auth = {{"Authorization", "Bearer browser-secret"}};
  // Titles run against the source URIs, so that sorting by title shows.
  for (int i = 0; i < 120; ++i) {
    // i = 0 gives src/000.txt the title t119.txt, and i = 119 gives src/119.txt the title
    // t000.txt.
    upload(sink, "shop", fmt::format("src/{:03}.txt", i), fmt::format("t{:03}.txt", 119 - i),
           fmt::format("file {} of the shop\n", i), auth);
  }
  upload(sink, "docs", "guide.md", "guide.md", "A needle in the guide.\n", auth);
  upload(sink, "docs", "cafe.md", "Caf\u00e9 \u65e5\u672c.md", "Bonjour.\n", auth);
  TempDir home;
  const std::filesystem::path downloads = home.path() / "downloads";
  std::filesystem::create_directories(downloads);
  LAUNCH_OR_SKIP(browser, home);
  // The titles in the first two rows, joined by a space: enough to tell the sort order and the
  // page.
  const auto firstColumn = [&] {
    return browser.evaluate(
        "[...document.querySelectorAll('table.documents tbody tr td:first-child')]"
        ".slice(0, 2).map(e => e.textContent).join(' ')");
  };

  browser.open(url(sink, "/repository?subunitId=shop"));
  EXPECT_EQ(browser.text("h1"), "Sign in");
  // One letter short of the token, so a prefix of it must be refused too.
  browser.type("#token", "browser-secre");
  browser.click("form.login button");
  EXPECT_EQ(browser.text("p.error"), "That is not the token kbsink was started with.");
  browser.type("#token", "browser-secret");
  browser.click("form.login button");
  // The address asked for at first has survived the wrong guess.
  EXPECT_EQ(browser.location(), url(sink, "/repository?subunitId=shop"));
  EXPECT_EQ(browser.text("h1"), "shop");
  // Before any sorting the list follows the source URIs: src/000.txt is t119.txt.
  EXPECT_EQ(firstColumn(), "t119.txt t118.txt");

  browser.click("a[href='/']");
  EXPECT_EQ(browser.text("h1"), "Knowledge bucket");
  browser.click("a[href='/repository?subunitId=shop']");
  browser.click("table.documents th a");  // Title
  EXPECT_EQ(firstColumn(), "t000.txt t001.txt");
  EXPECT_EQ(browser.text("nav.pager span:not(.disabled)"), "Page 1 of 2");
  browser.click("a[rel=next]");
  EXPECT_EQ(browser.text("nav.pager span:not(.disabled)"), "Page 2 of 2");
  // Page 2 begins at t100.txt, so a page holds 100 of the 120 documents.
  EXPECT_EQ(firstColumn(), "t100.txt t101.txt");
  browser.click("table.documents th a");  // Title again: the other way
  // t119.txt on top means that turning the order also went back to page 1; page 2 of the
  // descending list would begin at t019.txt.
  EXPECT_EQ(firstColumn(), "t119.txt t118.txt");

  browser.click("table.documents tbody a");
  EXPECT_EQ(browser.text("h1"), "t119.txt");
  EXPECT_EQ(browser.text("pre.content"), "file 0 of the shop\n");
  // The folder is set before the click that starts the download. The click leaves the page where
  // it is, hence `staysHere`.
  browser.downloadInto(downloads);
  browser.click("a[download]", DevTools::Then::staysHere);
  EXPECT_EQ(browser.awaitDownload(), "t119.txt");
  EXPECT_EQ(readFile(downloads / "t119.txt"), "file 0 of the shop\n");
  // A title beyond ASCII keeps its letters in the saved file's name.
  browser.open(url(sink, "/document?subunitId=docs&sourceUri=cafe.md"));
  browser.click("a[download]", DevTools::Then::staysHere);
  // The accented and Japanese letters stay; the space in the title becomes an underscore.
  EXPECT_EQ(browser.awaitDownload(), "Caf\u00e9_\u65e5\u672c.md");
  EXPECT_EQ(readFile(downloads / "Caf\u00e9_\u65e5\u672c.md"), "Bonjour.\n");

  browser.click("a[href='/']");
  // Other case than in the document, and the two words do not stand side by side there: it must be
  // found all the same.
  browser.type("form.search input[name=q]", "NEEDLE guide");
  browser.pressEnter();
  // The summary repeats the query as typed, while the mark below shows the document's own
  // spelling.
  EXPECT_EQ(browser.text("p.summary"), "1 document holds \u201cNEEDLE guide\u201d");
  EXPECT_EQ(browser.text("pre.snippet mark"), "needle");

  browser.click("form.signout button");
  EXPECT_EQ(browser.text("h1"), "Sign in");
  // Asking for the page anew shows that the session has ended, not just that another page was
  // displayed.
  browser.open(url(sink, "/repository?subunitId=shop"));
  EXPECT_EQ(browser.text("h1"), "Sign in");
  EXPECT_EQ(browser.evaluate("document.body.textContent.includes('t000.txt')"), false);
}

// A page of another site that holds the token (or guesses it) and sends
// kbsink's form from there signs its visitor in nowhere, whether its
// browser names the site in Origin or hides it ("null").
TEST(KbsinkBrowserTest, AFormFromAnotherSiteSignsNobodyIn) {
  SinkProcess sink({"--token", "browser-secret"});
  httplib::Server site;
  // Binding comes before the thread starts, so the port is known by the time a URL needs it.
  const int sitePort = site.bind_to_any_port("127.0.0.1");
  site.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    // The query picks the policy, so one page serves both cases: under no-referrer Chromium sends
    // "Origin: null" with the form, under the other policy the site's own origin.
    res.set_header("Referrer-Policy", req.get_param_value("policy"));
    res.set_content(fmt::format("<!DOCTYPE html><form method=\"post\" "
                                "action=\"http://127.0.0.1:{}/login\">"
                                "<input type=\"hidden\" name=\"token\" value=\"browser-secret\">"
                                "<button type=\"submit\">Win</button></form>",
                                sink.port()),
                    "text/html");
  });
  // listen_after_bind blocks until stop() is called, so it needs a thread of its own.
  std::thread serving([&] { site.listen_after_bind(); });
  TempDir home;
  {
    LAUNCH_OR_SKIP(browser, home, "MAP evil.example 127.0.0.1, MAP * ~NOTFOUND");
    for (const std::string policy : {"no-referrer", "strict-origin-when-cross-origin"}) {
      browser.open(fmt::format("http://evil.example:{}/?policy={}", sitePort, policy));
      // The form holds the right token, so the refusal can only come from where it was sent.
      browser.click("button");
      EXPECT_EQ(browser.text("h1"), "Forbidden") << policy;
      EXPECT_EQ(browser.text("main p"), "The sign-in form was sent from another site.") << policy;
      // A fresh visit to kbsink still meets the sign-in form, so the refused post left no session
      // behind.
      browser.open(url(sink, "/"));
      EXPECT_EQ(browser.text("h1"), "Sign in") << policy;
    }
  }
  // stop() makes listen_after_bind return; joining first would wait forever.
  site.stop();
  serving.join();
}

}  // namespace
}  // namespace kbpush::e2e
