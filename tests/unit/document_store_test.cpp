// How kbsink's store keeps documents: keyed by subunit and source URI,
// large contents streamed in, older files upgraded.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbsink/document_store.h"
#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

// Each test opens DocumentStore on a path in its own temporary directory, writes through put and
// reads back through list and content. Most stores live in an inner block, so the first one is
// gone before the same file is opened again, and what is read must come from disk. The fixture's
// sql helper goes round the store and prepares files that the current code would not write itself.
class KbsinkStoreTest : public ::testing::Test {
 protected:
  // Runs SQL on the file the way an older kbsink or another tool would.
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  support::TempDir dir_;
  // Members are initialised in declaration order, so dir_ has to stay above path_, which asks it
  // for a file name.
  std::string path_ = dir_.file("sink.db");
};

TEST_F(KbsinkStoreTest, FileKeepsDocumentsAcrossReopen) {
  {
    auto store = DocumentStore::open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->put({"demo", "u", "t", "text/plain", "2024-05-01T10:20:30Z", "abc"}));
  }
  auto store = DocumentStore::open(path_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto listed = (*store)->list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].lastUpdateTime, "2024-05-01T10:20:30Z");
  EXPECT_EQ((*store)->content("demo", "u").value(), "abc");
}

TEST_F(KbsinkStoreTest, UnopenableFileIsAnError) {
  auto store = DocumentStore::open("/nonexistent-dir/sub/sink.db");
  ASSERT_FALSE(store.has_value());
  // SQLite creates a missing file but not a missing directory, and its own error text must follow
  // the path.
  EXPECT_EQ(store.error().message(),
            "cannot open database /nonexistent-dir/sub/sink.db: unable to open database file");
}

TEST_F(KbsinkStoreTest, UpgradesAFileKeyedBySourceUriAlone) {
  // The blob x'616263' is the three bytes "abc", matching the stored size of 3. The URI comes
  // first here, while put takes the subunit first.
  sql("CREATE TABLE documents (source_uri TEXT PRIMARY KEY NOT NULL, subunit_id TEXT NOT NULL,"
      " title TEXT NOT NULL, media_type TEXT NOT NULL, last_update_time TEXT NOT NULL,"
      " content BLOB NOT NULL, size INTEGER NOT NULL);"
      "INSERT INTO documents VALUES ('README.md', 'old', 't', 'text/plain', 'l', x'616263', 3)");
  {
    auto store = DocumentStore::open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // Same URI, another subunit: under the old key this row would clash with the first, so both
    // surviving shows that the key was widened.
    ASSERT_TRUE((*store)->put({"new", "README.md", "t", "text/plain", "l", "de"}));
  }
  auto store = DocumentStore::open(path_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto listed = (*store)->list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].subunitId, "new");
  EXPECT_EQ((*listed)[1].subunitId, "old");
  EXPECT_EQ((*listed)[1].size, 3);
  EXPECT_EQ((*store)->content("old", "README.md").value(), "abc");
  EXPECT_EQ((*store)->content("new", "README.md").value(), "de");
}

TEST_F(KbsinkStoreTest, RefusesAFileFromANewerKbsink) {
  // The version sits in the database header and there are no tables, so the number alone must
  // cause the refusal.
  sql("PRAGMA user_version = 7");
  auto store = DocumentStore::open(path_);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(),
            "cannot open database " + path_ + ": written by a newer kbsink (schema version 7)");
}

// Large contents take another way into the database than small ones.
TEST_F(KbsinkStoreTest, KeepsLargeContentsWhole) {
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) {
    // The block number shifts the pattern: byte 0 is 0 and byte 4096 is 1, so swapped or repeated
    // neighbouring blocks would not compare equal.
    large[i] = static_cast<char>(i * 7 + i / 4096);
  }
  // Every byte moves by one place and the length grows by three, so remains of the first version
  // would show.
  const std::string other = large.substr(1) + "tail";
  for (const std::string& db : {std::string(":memory:"), path_}) {
    auto store = DocumentStore::open(db);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->put({"s", "big", "t", "m", "l", large}));
    ASSERT_TRUE((*store)->put({"s", "small", "t", "m", "l", "x"}));
    EXPECT_EQ((*store)->content("s", "big").value(), large) << db;
    // The same key again must replace the row, which is why the list below still holds two
    // documents.
    ASSERT_TRUE((*store)->put({"s", "big", "t2", "m", "l", other}));
    EXPECT_EQ((*store)->content("s", "big").value(), other) << db;
    auto listed = (*store)->list();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].size, static_cast<int64_t>(other.size()));
    EXPECT_EQ((*listed)[0].title, "t2");
  }
}

// Enough writes to fill SQLite's log several times, so that checkpoints run
// on the store's own thread while documents keep coming.
TEST_F(KbsinkStoreTest, FileIsWholeAfterCheckpointsAndClose) {
  // Length and letter both depend on i: document 3 is 2097155 times 'd', so mixed-up documents
  // cannot pass.
  const auto contentOf = [](int i) {
    return std::string((2 << 20) + i, static_cast<char>('a' + i));
  };
  {
    auto store = DocumentStore::open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE((*store)->put({"s", "doc" + std::to_string(i), "t", "m", "l", contentOf(i)}));
    }
  }
  // The last connection to close folds the log into the file and removes it.
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  auto store = DocumentStore::open(path_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((*store)->content("s", "doc" + std::to_string(i)).value(), contentOf(i)) << i;
  }
}

}  // namespace
}  // namespace kbpush::kbsink
