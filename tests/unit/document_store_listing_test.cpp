// The store's queries behind kbsink's pages: one repository's documents a
// page at a time in each order, a path filter taken literally, the counts,
// the start of a content, and query plans that read indexes rather than
// sorting a whole repository.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kbsink/document_store.h"
#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> uris(const DocumentListing& listing) {
  std::vector<std::string> out;
  for (const auto& d : listing.documents) {
    out.push_back(d.sourceUri);
  }
  return out;
}

// A failed ASSERT leaves only this helper, not its caller, so SetUp would go on to the next
// document with the failure recorded.
void put(DocumentStore& store, const std::string& subunit, const std::string& uri,
         const std::string& title, const std::string& time, const std::string& content) {
  ASSERT_TRUE(store.put({subunit, uri, title, "text/plain", time, content}));
}

// Every test gets its own in-memory database, filled with five documents in shop and one in blog,
// so no test sees what another wrote.
class KbsinkWebStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = DocumentStore::open(":memory:").value();
    // Ties in title and size, so that the source URI has to order them.
    put(*store_, "shop", "src/b.c", "b.c", "2024-03-01T00:00:00Z", "bb");
    // This shares its title with docs/a.c, while src/b.c and docs/a.c share a size of 2 bytes.
    put(*store_, "shop", "src/a.c", "a.c", "2024-01-01T00:00:00Z", "aaaa");
    put(*store_, "shop", "docs/a.c", "a.c", "2024-02-01T00:00:00Z", "cc");
    // The name holds both LIKE wildcards as plain characters. The next document would match 0%_d
    // if they kept their special meaning, with % taking the x and _ the blank.
    put(*store_, "shop", "100%_done.md", "100%_done.md", "2023-12-01T00:00:00Z", "d");
    put(*store_, "shop", "100x done.md", "x.md", "2023-11-01T00:00:00Z", "");
    // The same source URI in a second repository shows up any query that forgets to restrict
    // itself to one.
    put(*store_, "blog", "src/a.c", "a.c", "2024-01-01T00:00:00Z", "blog's own");
  }

  // Takes the query by value so that it can fill in shop when a test names no repository; a test
  // can therefore not ask for the empty subunitId through this helper.
  DocumentListing query(DocumentQuery q) {
    q.subunitId = q.subunitId.empty() ? "shop" : q.subunitId;
    return store_->documents(q).value();
  }

  std::unique_ptr<DocumentStore> store_;
};

TEST_F(KbsinkWebStoreTest, SortsOneRepositoryByEachKeyBreakingTiesBySourceUri) {
  const auto asc = SortOrder::ascending;
  const auto desc = SortOrder::descending;
  // Descending order reverses the ties too: by title, docs/a.c comes before src/a.c going up and
  // after it going down. The title x.md puts 100x done.md last, although its source URI would sort
  // second.
  const struct {
    SortKey sort;
    SortOrder order;
    std::vector<std::string> expected;
  } cases[] = {
      {SortKey::sourceUri, asc, {"100%_done.md", "100x done.md", "docs/a.c", "src/a.c", "src/b.c"}},
      {SortKey::sourceUri,
       desc,
       {"src/b.c", "src/a.c", "docs/a.c", "100x done.md", "100%_done.md"}},
      {SortKey::title, asc, {"100%_done.md", "docs/a.c", "src/a.c", "src/b.c", "100x done.md"}},
      {SortKey::title, desc, {"100x done.md", "src/b.c", "src/a.c", "docs/a.c", "100%_done.md"}},
      {SortKey::lastUpdateTime,
       asc,
       {"100x done.md", "100%_done.md", "src/a.c", "docs/a.c", "src/b.c"}},
      {SortKey::size, asc, {"100x done.md", "100%_done.md", "docs/a.c", "src/b.c", "src/a.c"}},
      {SortKey::size, desc, {"src/a.c", "src/b.c", "docs/a.c", "100%_done.md", "100x done.md"}},
  };
  for (const auto& c : cases) {
    const DocumentListing listing = query({.sort = c.sort, .order = c.order});
    EXPECT_EQ(uris(listing), c.expected) << static_cast<int>(c.sort) << static_cast<int>(c.order);
    EXPECT_EQ(listing.matching, 5);
  }
}

TEST_F(KbsinkWebStoreTest, PathFilterIsASubstringWithWildcardsTakenLiterally) {
  // Unescaped, % and _ would each match all five documents. The lone backslash finds nothing
  // because it is the escape character and has to be escaped itself.
  const struct {
    std::string contains;
    std::vector<std::string> expected;
  } cases[] = {
      {"%", {"100%_done.md"}},
      {"_", {"100%_done.md"}},
      {"0%_d", {"100%_done.md"}},
      {"x d", {"100x done.md"}},
      {"A.C", {"docs/a.c", "src/a.c"}},  // letter case aside, as LIKE does
      {"src/", {"src/a.c", "src/b.c"}},
      {"\\", {}},
      {"'; DROP TABLE documents; --", {}},
  };
  for (const auto& c : cases) {
    const DocumentListing listing = query({.sourceUriContains = c.contains});
    EXPECT_EQ(uris(listing), c.expected) << c.contains;
    EXPECT_EQ(listing.matching, static_cast<std::int64_t>(c.expected.size())) << c.contains;
  }
  // Traced through: %, _ and the backslash each gain a backslash in front, and the unescaped % at
  // either end lets the text stand anywhere in the URI.
  EXPECT_EQ(containsPattern(R"(a%b_c\d)"), R"(%a\%b\_c\\d%)");
  // The quote and the DROP TABLE above were taken as text to look for, so the table still holds
  // its five documents.
  EXPECT_EQ(store_->repository("shop").value().documents, 5);
}

TEST_F(KbsinkWebStoreTest, PagesNeitherRepeatNorSkip) {
  std::vector<std::string> seen;
  // Offsets 0, 2 and 4 give pages of two, two and one. The first page ends on docs/a.c and the
  // second begins with src/a.c, which has the same title; without the source URI as tie-breaker a
  // document could appear on both pages or on neither.
  for (std::int64_t offset = 0; offset < 6; offset += 2) {
    const DocumentListing page = query({.sort = SortKey::title, .offset = offset, .limit = 2});
    // The count is of all the matches, not of the rows on this page.
    EXPECT_EQ(page.matching, 5);
    for (const auto& uri : uris(page)) {
      seen.push_back(uri);
    }
  }
  EXPECT_EQ(seen, uris(query({.sort = SortKey::title})));
}

TEST_F(KbsinkWebStoreTest, CountsRepositoriesAndReadsTheStartOfAContent) {
  const RepositoryListing all = store_->repositories(0, 100).value();
  EXPECT_EQ(all.repositoryCount, 2);
  EXPECT_EQ(all.documentCount, 6);
  // Shop holds 2 + 4 + 2 + 1 + 0 = 9 bytes and blog holds 10.
  EXPECT_EQ(all.bytes, 19);
  ASSERT_EQ(all.repositories.size(), 2u);
  EXPECT_EQ(all.repositories[0].subunitId, "blog");
  EXPECT_EQ(all.repositories[1].subunitId, "shop");
  EXPECT_EQ(all.repositories[1].documents, 5);
  EXPECT_EQ(all.repositories[1].bytes, 9);
  // Skips one repository and takes one, so blog is passed over.
  const RepositoryListing second = store_->repositories(1, 1).value();
  ASSERT_EQ(second.repositories.size(), 1u);
  EXPECT_EQ(second.repositories[0].subunitId, "shop");

  // The last argument limits the bytes of content returned, while the summary still reports the
  // full size of 10.
  const auto start = store_->document("blog", "src/a.c", 4).value();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->content, "blog");
  EXPECT_EQ(start->summary.size, 10);
  EXPECT_EQ(start->summary.title, "a.c");
  EXPECT_EQ(store_->document("blog", "src/a.c", 1000).value()->content, "blog's own");
  EXPECT_EQ(store_->document("shop", "100x done.md", 1000).value()->content, "");
  // A document that does not exist is a successful result holding nothing, not an error.
  EXPECT_FALSE(store_->document("blog", "src/b.c", 10).value());
  EXPECT_THAT(store_->subunitsWith("src/a.c", 5).value(), ElementsAre("blog", "shop"));
  EXPECT_THAT(store_->subunitsWith("src/b.c", 5).value(), ElementsAre("shop"));
}

// A repository of 50,000 documents must not be sorted for every page shown:
// each order and each count reads an index.
TEST(KbsinkWebStorePlanTest, ListingsReadIndexesWithoutSorting) {
  support::TempDir dir;
  const std::string path = dir.file("plans.db");
  // The store is a temporary that is gone by the end of this statement. It leaves the schema in
  // the file, which the test then examines through a connection of its own.
  ASSERT_TRUE(DocumentStore::open(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns the plan as one line of text per step. SQL that cannot be prepared yields the error
  // message instead, so the checks below fail and print the cause.
  const auto plan = [db](const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) !=
        SQLITE_OK) {
      return "cannot prepare: " + std::string(sqlite3_errmsg(db));
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail, such as SEARCH or SCAN with the
      // index used.
      text += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      text += '\n';
    }
    sqlite3_finalize(stmt);
    return text;
  };
  for (const std::string& sql : listingStatements()) {
    const std::string text = plan(sql);
    // SQLite writes USING when a step goes through an index or a key; a plain walk of the table is
    // a bare SCAN. TEMP B-TREE is its wording for a sort, or a grouping, that no index could
    // serve.
    EXPECT_THAT(text, HasSubstr(" USING ")) << sql << "\n" << text;
    EXPECT_THAT(text, Not(HasSubstr("TEMP B-TREE"))) << sql << "\n" << text;
  }
  // Keeps the loop above from passing on a list that has become empty or lost statements.
  EXPECT_GE(listingStatements().size(), 11u);
  sqlite3_close(db);
}

}  // namespace
}  // namespace kbpush::kbsink
