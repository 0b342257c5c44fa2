// The HTML of kbsink's pages, rendered from values: escaping of everything a
// document brings, which source URIs become links, binary detection, the
// hex preview and the links between pages.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kbsink/web_html.h"

namespace kbpush::kbsink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(KbsinkWebHtmlTest, EscapesMarkupAndRepairsBadBytes) {
  const struct {
    std::string text;
    std::string html;
  } cases[] = {
      {"plain text", "plain text"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"(a&b "q" 'x')", "a&amp;b &quot;q&quot; &#39;x&#39;"},
      {"caf\u00e9 \u2603", "caf\u00e9 \u2603"},
      {"bad\xff", "bad\ufffd"},
      {std::string("nul\0!", 5), "nul\ufffd!"},
      {"cut\xe2\x82", "cut\ufffd\ufffd"},
      {"\xef\xbf\xbd kept", "\ufffd kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeHtml(c.text), c.html) << c.text;
  }
}

TEST(KbsinkWebHtmlTest, OnlyHttpAndHttpsSourcesBecomeLinks) {
  const struct {
    std::string uri;
    bool link;
  } cases[] = {
      {"https://github.com/acme/shop/blob/HEAD/a.md", true},
      {"http://git.example.com/a", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)//https://x", false},
      {" https://example.com/", false},
      {"\x01https://example.com/", false},
      {"http\x1a//example.com/", false},
      {"data:text/html,<b>x</b>", false},
      {"docs/Getting started.md", false},
      {"/etc/passwd", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWebLink(c.uri), c.link) << c.uri;
  }
}

TEST(KbsinkWebHtmlTest, TellsTextFromBinary) {
  const struct {
    std::string bytes;
    bool cutShort;
    ContentKind kind;
  } cases[] = {
      {"", false, ContentKind::text},
      {"int main() {}\n\ttab\r\n", false, ContentKind::text},
      {"caf\u00e9", false, ContentKind::text},
      {std::string("a\0b", 3), false, ContentKind::binary},
      {"\x89PNG\r\n\x1a\n", false, ContentKind::binary},
      {"latin1 caf\xe9!", false, ContentKind::binary},
      // A prefix that ends inside a character is still text...
      {"caf\xc3", true, ContentKind::text},
      {"snow\xe2\x98", true, ContentKind::text},
      // ...but not when it is the whole content, or the bad byte is earlier.
      {"caf\xc3", false, ContentKind::binary},
      {"\xc3x", true, ContentKind::binary},
      {"tail\x80", true, ContentKind::binary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyContent(c.bytes, c.cutShort), c.kind) << c.bytes;
  }
}

TEST(KbsinkWebHtmlTest, HexPreviewShowsOffsetsBytesAndAscii) {
  EXPECT_EQ(hexPreview(std::string("PK\x03\x04<hi>\0\xff", 10) + "0123456789"),
            "00000000  50 4b 03 04 3c 68 69 3e  00 ff 30 31 32 33 34 35  |PK..<hi>..012345|\n"
            "00000010  36 37 38 39                                       |6789|\n");
  const std::string preview = hexPreview(std::string(1000, 'x'));
  EXPECT_EQ(std::count(preview.begin(), preview.end(), '\n'), 16);
  EXPECT_THAT(preview, HasSubstr("000000f0  78"));
  EXPECT_THAT(preview, Not(HasSubstr("00000100")));
}

TEST(KbsinkWebHtmlTest, FormatsSizesCountsAndPages) {
  const std::pair<std::int64_t, std::string> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1.0 MiB"},
      {5 * 1048576 + 1, "5.0 MiB"},
      {3LL << 30, "3.0 GiB"},
  };
  for (const auto& [bytes, text] : sizes) {
    EXPECT_EQ(formatSize(bytes), text) << bytes;
  }
  EXPECT_EQ(formatCount(0), "0");
  EXPECT_EQ(formatCount(999), "999");
  EXPECT_EQ(formatCount(50000), "50,000");
  EXPECT_EQ(formatCount(1234567), "1,234,567");

  const struct {
    std::int64_t requested, rows, page, pageCount;
  } pagings[] = {
      {1, 0, 1, 1},
      {1, 100, 1, 1},
      {2, 101, 2, 2},
      {9, 250, 3, 3},
      {0, 250, 1, 3},
      {7, 50000, 7, 500},
      {1000000000000, 50000, 500, 500},
  };
  for (const auto& c : pagings) {
    const Paging paging = pagingFor(c.requested, c.rows);
    EXPECT_EQ(paging.page, c.page) << c.requested << " of " << c.rows;
    EXPECT_EQ(paging.pageCount, c.pageCount) << c.requested << " of " << c.rows;
  }
}

DocumentSummary summary(std::string title, std::string sourceUri, std::int64_t size = 3) {
  return {"shop",       std::move(sourceUri),        std::move(title),
          "text/plain", "2024-05-01T10:20:30+02:00", size};
}

TEST(KbsinkWebHtmlTest, HostileDocumentsRenderAsText) {
  const DocumentQuery query{.subunitId = "<img src=x onerror=alert(1)>",
                            .sourceUriContains = "\"><script>"};
  DocumentListing listing;
  listing.matching = 2;
  listing.documents = {
      summary("<script>alert(1)</script>", "javascript:alert(document.cookie)"),
      summary("ok.md", "https://example.com/a?b=1&c=\"2\""),
  };
  listing.documents[0].subunitId = query.subunitId;
  const std::string html = renderDocumentsPage({query.subunitId, 2, 6}, query, listing, {1, 1});
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("href=\"javascript")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(html, HasSubstr("<td class=\"uri\">javascript:alert(document.cookie)</td>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"https://example.com/a?b=1&amp;c=&quot;2&quot;\" "
                              "rel=\"noreferrer noopener\">"));
  EXPECT_THAT(html, HasSubstr("value=\"&quot;&gt;&lt;script&gt;\""));

  StoredDocument document{summary("<b>bold</b>", "x"), "</pre><script>alert(2)</script>"};
  document.summary.size = static_cast<std::int64_t>(document.content.size());
  const std::string page = renderDocumentPage(document);
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, HasSubstr("<pre class=\"content\">&lt;/pre&gt;&lt;script&gt;alert(2)"
                              "&lt;/script&gt;</pre>"));
}

TEST(KbsinkWebHtmlTest, DocumentPageShowsTextBinaryOrTheStartOfALargeText) {
  StoredDocument binary{summary("logo.bin", "logo.bin", 300), std::string(300, '\0')};
  binary.content[0] = '<';
  const std::string binaryPage = renderDocumentPage(binary);
  EXPECT_THAT(binaryPage, HasSubstr("binary, 300 bytes; the first 256 shown"));
  EXPECT_THAT(binaryPage, HasSubstr("00000000  3c 00 00 00"));
  EXPECT_THAT(binaryPage, HasSubstr("|&lt;...............|"));
  EXPECT_THAT(binaryPage, HasSubstr("000000f0  00"));
  EXPECT_THAT(binaryPage, Not(HasSubstr("00000100")));

  // Only the start of a large document is read; a character cut in two at
  // its end does not make it binary.
  StoredDocument large{summary("big.txt", "big.txt", 3 << 20), "caf\xc3"};
  const std::string largePage = renderDocumentPage(large);
  EXPECT_THAT(largePage, HasSubstr("The first 4 B of 3.0 MiB are shown."));
  EXPECT_THAT(largePage, HasSubstr("<pre class=\"content\">caf\ufffd</pre>"));

  StoredDocument empty{summary("", "empty.txt", 0), ""};
  const std::string emptyPage = renderDocumentPage(empty);
  EXPECT_THAT(emptyPage, HasSubstr("<h1>empty.txt</h1>"));
  EXPECT_THAT(emptyPage, HasSubstr("<p class=\"note\">empty</p>"));
}

TEST(KbsinkWebHtmlTest, SortAndPageLinksKeepTheOtherParameters) {
  DocumentQuery query{.subunitId = "my repo&co",
                      .sourceUriContains = "a%b_c",
                      .sort = SortKey::size,
                      .order = SortOrder::descending};
  EXPECT_EQ(repositoryHref(query, 2),
            "/repository?subunitId=my+repo%26co&sort=size&order=desc&path=a%25b_c&page=2");
  EXPECT_EQ(repositoryHref({.subunitId = "r"}, 1), "/repository?subunitId=r");
  EXPECT_EQ(documentHref("r", "https://h/a b?x=1"),
            "/document?subunitId=r&sourceUri=https%3A%2F%2Fh%2Fa+b%3Fx%3D1");

  DocumentListing listing;
  listing.matching = 250;
  const auto render = [&](std::int64_t page) {
    return renderDocumentsPage({query.subunitId, 300, 900}, query, listing, {page, 3});
  };
  const std::string first = render(1);
  EXPECT_THAT(first, HasSubstr("<span class=\"disabled\">\u2190 Previous</span>"));
  EXPECT_THAT(first, HasSubstr("<a rel=\"next\" href=\"/repository?subunitId=my+repo%26co&amp;"
                               "sort=size&amp;order=desc&amp;path=a%25b_c&amp;page=2\">"));
  EXPECT_THAT(first, HasSubstr("Page 1 of 3"));
  const std::string last = render(3);
  EXPECT_THAT(last, HasSubstr("<a rel=\"prev\" href=\"/repository?subunitId=my+repo%26co&amp;"
                              "sort=size&amp;order=desc&amp;path=a%25b_c&amp;page=2\">"));
  EXPECT_THAT(last, HasSubstr("<span class=\"disabled\">Next \u2192</span>"));
  // The current column flips its order and another starts ascending, both
  // from the first page and keeping the filter.
  EXPECT_THAT(first, HasSubstr("<th class=\"num\" aria-sort=\"descending\"><a href=\""
                               "/repository?subunitId=my+repo%26co&amp;sort=size&amp;"
                               "path=a%25b_c\">Size \u25bc</a></th>"));
  EXPECT_THAT(first, HasSubstr("<th><a href=\"/repository?subunitId=my+repo%26co&amp;"
                               "sort=title&amp;path=a%25b_c\">Title</a></th>"));
  EXPECT_THAT(renderDocumentsPage({query.subunitId, 1, 1}, query, listing, {1, 1}),
              Not(HasSubstr("class=\"pager\"")));
}

TEST(KbsinkWebHtmlTest, LoginPageKeepsWhereToGoBack) {
  const std::string page =
      renderLoginPage("/repository?subunitId=a&b=\"c\"", LoginNotice::wrongToken);
  EXPECT_THAT(page, HasSubstr("<form class=\"login\" method=\"post\" action=\"/login\">"));
  EXPECT_THAT(page,
              HasSubstr("name=\"next\" value=\"/repository?subunitId=a&amp;b=&quot;c&quot;\""));
  EXPECT_THAT(page, HasSubstr("role=\"alert\""));
  EXPECT_THAT(renderLoginPage("/", LoginNotice::none), Not(HasSubstr("role=\"alert\"")));
}

}  // namespace
}  // namespace kbpush::kbsink
