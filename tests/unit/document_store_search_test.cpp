// Search over the documents' text: what the store finds, a page at a time,
// the index kept right through replacing, clearing and upgrading, and the
// results page escaping whatever a document holds.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kbsink/document_store.h"
#include "kbsink/web_html.h"
#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Joins repository and source URI, since the same URI may occur in several repositories.
std::vector<std::string> uris(const SearchResults& results) {
  std::vector<std::string> found;
  for (const SearchHit& hit : results.hits) {
    found.push_back(hit.subunitId + ":" + hit.sourceUri);
  }
  return found;
}

// A function that returns a value cannot use ASSERT, so a failure is recorded and the caller gets
// a null pointer. The message is read only when the expectation fails, as there is no error to ask
// for otherwise.
std::unique_ptr<DocumentStore> openStore(const std::string& path = ":memory:") {
  auto store = DocumentStore::open(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

TEST(KbsinkSearchTest, FindsTheDocumentsHoldingEveryWord) {
  auto store = openStore();
  // Documents view their texts, so each must outlive the array.
  const std::string binary("\x89PNG\0README", 11);
  // The image holds README after its NUL, so a search for that word shows whether binary contents
  // are left out. README.md does not have the word in its text, only in its title and URI, which
  // therefore must not count as hits.
  const Document documents[] = {
      {"shop", "src/parse.c", "parse.c", "text/plain", "l",
       "int parse_document(const char* text) { return 0; }\n"},
      {"shop", "README.md", "README.md", "text/plain", "l", "# Shop\nSells things & more.\n"},
      {"docs", "guide.md", "guide.md", "text/plain", "l", "Read the README first. Things."},
      {"shop", "logo.png", "logo.png", "text/plain", "l", binary},
  };
  for (const Document& d : documents) {
    ASSERT_TRUE(store->put(d));
  }
  const auto search = [&](std::string_view text) { return store->search(text, 0, 10).value(); };

  // Any letter case; binary contents are not searched.
  EXPECT_THAT(uris(search("readme")), ElementsAre("docs:guide.md"));
  // Every word, anywhere in the text.
  EXPECT_THAT(uris(search("more  SELLS")), ElementsAre("shop:README.md"));
  // One document writes the word in lower case and the other with a capital.
  EXPECT_EQ(search("things").matching, 2);
  // Punctuation is taken as it is written, never as query syntax.
  EXPECT_THAT(uris(search("parse_document(const")), ElementsAre("shop:src/parse.c"));
  // A NUL, which FTS5 refuses in a query, is a blank like every control byte.
  EXPECT_THAT(uris(search(std::string_view("more\0sells", 10))), ElementsAre("shop:README.md"));
  // One missing word is enough to rule a document out, as readme nothing shows. Text without any
  // word finds nothing rather than everything, and NEAR(a b) is looked up as words rather than run
  // as an operator.
  for (const std::string_view none :
       {"nothing", "readme nothing", "\"", "NEAR(a b)", "-", "", "  ", "\x01", "\x7f"}) {
    const SearchResults results = search(none);
    EXPECT_EQ(results.matching, 0) << none;
    EXPECT_TRUE(results.hits.empty()) << none;
  }

  // The length is given because a view built from the literal alone would be empty and test
  // nothing new.
  EXPECT_EQ(search(std::string_view("\0", 1)).matching, 0);

  // The snippet keeps the letter case of the document and sets the match between the bytes 01 and
  // 02. It is raw text, with its ampersand unescaped; turning it into HTML is left to snippetHtml.
  const SearchHit hit = search("sells").hits.at(0);
  EXPECT_EQ(hit.title, "README.md");
  EXPECT_EQ(hit.snippet, "# Shop\n\x01Sells\x02 things & more.\n");
}

TEST(KbsinkSearchTest, PagesThroughManyHits) {
  auto store = openStore();
  for (int i = 0; i < 45; ++i) {
    // All the texts are alike, so no hit ranks above another and only a fixed order among equals
    // keeps the pages apart.
    ASSERT_TRUE(store->put({"r", fmt::format("f{:02}", i), "t", "m", "l", "a needle here"}));
  }
  std::vector<std::string> seen;
  for (std::int64_t offset = 0; offset < 60; offset += 20) {
    const SearchResults page = store->search("needle", offset, 20).value();
    EXPECT_EQ(page.matching, 45);
    // Offsets 0 and 20 give full pages, and offset 40 gives the remaining 5.
    EXPECT_EQ(page.hits.size(), static_cast<std::size_t>(offset < 40 ? 20 : 5));
    for (const std::string& uri : uris(page)) {
      seen.push_back(uri);
    }
  }
  // Sorting brings equal entries together, as std::unique only notices neighbours. No duplicates
  // and 45 entries together mean that no document was skipped either.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 45u);
}

TEST(KbsinkSearchTest, KeepsTheIndexRightThroughReplaceAndClear) {
  auto store = openStore();
  ASSERT_TRUE(store->put({"r", "a.txt", "t", "m", "l", "old words"}));
  ASSERT_TRUE(store->put({"r", "b.txt", "t", "m", "l", "old words too"}));
  // The same repository and source URI replace the first document, so its old words have to leave
  // the index while those of b.txt stay.
  ASSERT_TRUE(store->put({"r", "a.txt", "t", "m", "l", "new words"}));
  EXPECT_THAT(uris(store->search("old", 0, 10).value()), ElementsAre("r:b.txt"));
  EXPECT_THAT(uris(store->search("new", 0, 10).value()), ElementsAre("r:a.txt"));
  // A text replaced by bytes that are no text leaves the index.
  ASSERT_TRUE(store->put({"r", "a.txt", "t", "m", "l", std::string("new\0", 4)}));
  // The word stands whole before the NUL and is still not found: one such byte keeps the entire
  // content out of the index.
  EXPECT_EQ(store->search("new", 0, 10).value().matching, 0);
  // Search covers the start of a large content.
  std::string large = "front " + std::string(kIndexedText, 'x') + " back";
  // With 6 bytes in front of a run of kIndexedText bytes, the last word begins past the limit.
  ASSERT_TRUE(store->put({"r", "large.txt", "t", "m", "l", large}));
  EXPECT_THAT(uris(store->search("front", 0, 10).value()), ElementsAre("r:large.txt"));
  EXPECT_EQ(store->search("back", 0, 10).value().matching, 0);

  // Clearing has to empty the index along with the documents, and leave it fit for the next
  // upload.
  ASSERT_TRUE(store->clear());
  EXPECT_EQ(store->search("words", 0, 10).value().matching, 0);
  ASSERT_TRUE(store->put({"r", "c.txt", "t", "m", "l", "words again"}));
  EXPECT_THAT(uris(store->search("words", 0, 10).value()), ElementsAre("r:c.txt"));
}

// An emptied index must not keep what it held: FTS5 deletes by adding
// tombstones, and a bucket cleared and synced again every night would grow
// without end, every upload paying for merging the old words once more.
TEST(KbsinkSearchTest, ClearingLeavesNothingOfTheOldIndexBehind) {
  // Declared before the store so that it is destroyed after it, once the database file has been
  // closed.
  const support::TempDir dir;
  const std::string path = dir.file("search.db");
  // Measures the index in documents_text_data, the table in which FTS5 keeps its blocks. It uses a
  // connection of its own and so sees only what the store has committed. The coalesce turns the
  // NULL that sum gives for no rows into 0.
  const auto indexBytes = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db, "SELECT coalesce(sum(length(block)), 0) FROM documents_text_data",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto bytes = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return bytes;
  };
  auto store = openStore(path);
  // An FTS5 index without documents still holds a few bytes of bookkeeping, so the starting size
  // is measured rather than taken to be 0.
  const auto empty = indexBytes();
  // Several rounds, because leftovers would add up from one clearing to the next.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      std::string text;
      for (int w = 0; w < 40; ++w) {
        // Each word is unique within the round, 50 x 40 = 2000 of them, so the index has to grow
        // noticeably.
        text += fmt::format("word{}x{} ", i, w);
      }
      ASSERT_TRUE(store->put({"r", fmt::format("f{}.txt", i), "t", "m", "l", text}));
    }
    // Without this, the check after clearing would also pass if nothing had ever reached the
    // index.
    ASSERT_GT(indexBytes(), empty + 10000);
    ASSERT_TRUE(store->clear());
    EXPECT_LE(indexBytes(), empty) << "after round " << round;
  }
  ASSERT_TRUE(store->put({"r", "c.txt", "t", "m", "l", "words again"}));
  EXPECT_THAT(uris(store->search("again", 0, 10).value()), ElementsAre("r:c.txt"));
}

TEST(KbsinkSearchTest, IndexesTheDocumentsOfAFileFromBeforeSearch) {
  const support::TempDir dir;
  const std::string path = dir.file("v1.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Builds by hand a file of schema version 1, which has the documents table but no text index.
  // The contents are blobs, hence the CAST, and the size column matches them: 11 bytes for the
  // text and 2 for the binary.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE documents (subunit_id TEXT NOT NULL, source_uri TEXT NOT "
                         "NULL, title TEXT NOT NULL, media_type TEXT NOT NULL, last_update_time "
                         "TEXT NOT NULL, size INTEGER NOT NULL, content BLOB NOT NULL, PRIMARY KEY "
                         "(subunit_id, source_uri));"
                         "INSERT INTO documents VALUES ('r', 'a.txt', 't', 'm', 'l', 11, "
                         "CAST('kept before' AS BLOB));"
                         "INSERT INTO documents VALUES ('r', 'b.bin', 't', 'm', 'l', 2, x'00ff');"
                         "PRAGMA user_version = 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // Closed before the store opens the same file, so that this connection can hold no lock in its
  // way.
  sqlite3_close(db);

  auto store = openStore(path);
  ASSERT_TRUE(store);
  // Opening the file was enough to index the text it already held. The binary document stays out
  // of the index but keeps its bytes.
  EXPECT_THAT(uris(store->search("before", 0, 10).value()), ElementsAre("r:a.txt"));
  EXPECT_EQ(store->content("r", "b.bin").value(), std::string("\0\xff", 2));
  ASSERT_TRUE(store->put({"r", "a.txt", "t", "m", "l", "after"}));
  // The first store has to be gone before the file is opened again. The second opening meets an
  // index that already exists: the replaced text must not come back, and the new one must count
  // once, not twice.
  store.reset();
  store = openStore(path);
  EXPECT_EQ(store->search("before", 0, 10).value().matching, 0);
  EXPECT_EQ(store->search("after", 0, 10).value().matching, 1);
}

TEST(KbsinkSearchTest, ResultsPageKeepsMarkupInContentAsText) {
  SearchResults results;
  results.matching = 1;
  // Each field carries something a browser would act on if it reached the page unescaped: a tag in
  // the repository name, a script address as source URI, and elements in the snippet.
  results.hits.push_back({"<b>repo</b>", "javascript:alert(1)", "t",
                          "<script>alert(1)</script> \x01needle\x02 & <i>more</i>"});
  const std::string page = renderSearchPage("needle <img>", results, {1, 1, kHitsPerPage});
  // The markers become mark elements while the text around and between them is escaped, so the
  // only live tags here are the page's own.
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt; <mark>needle</mark> &amp; "
                              "&lt;i&gt;more&lt;/i&gt;"));
  EXPECT_THAT(page, HasSubstr(">&lt;b&gt;repo&lt;/b&gt;</a>"));
  EXPECT_THAT(page, HasSubstr("value=\"needle &lt;img&gt;\""));
  EXPECT_THAT(page, HasSubstr("1 document holds \u201cneedle &lt;img&gt;\u201d"));
  // These three hold for the whole page, so the page's own markup may contain no script or img
  // element either.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("href=\"javascript")));

  // A marker left open at the end of the snippet is closed, so that the highlighting cannot run on
  // into the rest of the page.
  EXPECT_EQ(snippetHtml("a \x01<b>\x02 c \x01open"),
            "a <mark>&lt;b&gt;</mark> c <mark>open</mark>");
  EXPECT_THAT(renderSearchPage("absent", {}, {}),
              HasSubstr("No document holds \u201cabsent\u201d"));
}

TEST(KbsinkSearchTest, DownloadNamesAreSafeFileNames) {
  EXPECT_EQ(downloadName("README.md"), "README.md");
  // Each slash becomes an underscore and then the leading dots are dropped, which gives
  // _.._etc_passwd.
  EXPECT_EQ(downloadName("../../etc/passwd"), "_.._etc_passwd");
  // A quote would end the quoted file name early, and a line break would end the header itself. CR
  // and LF are replaced one by one, hence two underscores.
  EXPECT_EQ(downloadName("a\"b;c\r\nd.txt"), "a_b_c__d.txt");
  EXPECT_EQ(downloadName(".hidden"), "hidden");
  // Dropping the leading dots leaves nothing, and an empty name falls back to document.
  EXPECT_EQ(downloadName("..."), "document");
  EXPECT_EQ(downloadName(""), "document");
  // Replacement goes by byte, so the two bytes of the accented letter give two underscores.
  EXPECT_EQ(downloadName("caf\xc3\xa9.txt"), "caf__.txt");

  // The second, percent-encoded name is added only for titles with valid UTF-8 beyond ASCII. In
  // the last case the cut at 200 leaves 199 letters and half a character: the ASCII name turns
  // that byte into an underscore, while the UTF-8 name drops it.
  const struct {
    std::string title;
    std::string disposition;
  } cases[] = {
      {"README.md", "attachment; filename=\"README.md\""},
      {"<x>.html", "attachment; filename=\"_x_.html\""},
      {"n\xc3\xa4\xc3\xafve caf\xc3\xa9.txt",
       "attachment; filename=\"n____ve_caf__.txt\"; "
       "filename*=UTF-8''n%C3%A4%C3%AFve_caf%C3%A9.txt"},
      {"\xe6\x97\xa5\xe6\x9c\xac/\"x\".md",
       "attachment; filename=\"________x_.md\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC__x_.md"},
      // Not UTF-8: the ASCII name alone.
      {"caf\xe9.txt", "attachment; filename=\"caf_.txt\""},
      // Cut at 200 bytes, never inside a character.
      {std::string(199, 'a') + "\xc3\xa9", "attachment; filename=\"" + std::string(199, 'a') +
                                               "_\"; filename*=UTF-8''" + std::string(199, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloadDisposition(c.title), c.disposition) << c.title;
  }
}

// The bytes as uploaded, as a file to save, whatever the document says it is.
TEST(KbsinkDownloadTest, GivesTheBytesAsAFileOfNoParticularType) {
  support::RunningSink sink;
  // The length counts 25 bytes of markup, a NUL and a byte that is not valid UTF-8, so a route
  // that treated the content as text would alter or shorten it.
  const std::string bytes("<script>alert(1)</script>\0\xff", 27);
  ASSERT_TRUE(sink.store().put({"r", "https://h/x.html", "<x>.html", "text/html", "l", bytes}));
  auto cli = sink.client();
  // The source URI is itself a URL, so its colon and slashes are percent-encoded to stay within
  // one query parameter.
  auto res = cli.Get("/raw?subunitId=r&sourceUri=https%3A%2F%2Fh%2Fx.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, bytes);
  // The stored media type is text/html, but it is not passed on: as a plain byte stream under
  // nosniff, the script is saved rather than run.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"_x_.html\"");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
  EXPECT_EQ(cli.Get("/raw?subunitId=r&sourceUri=missing")->status, 404);

  auto page = cli.Get("/document?subunitId=r&sourceUri=https%3A%2F%2Fh%2Fx.html");
  ASSERT_TRUE(page);
  // The link encodes twice, for two readers: percent-encoding for the query, and then &amp; for
  // the ampersand inside an HTML attribute.
  EXPECT_THAT(page->body,
              HasSubstr("<a href=\"/raw?subunitId=r&amp;sourceUri=https%3A%2F%2Fh%2Fx.html\" "
                        "download>Download</a>"));
}

}  // namespace
}  // namespace kbpush::kbsink
