// How kbsink reads a document from a request body (in place, as strictly as
// a JSON library would) and how its store keeps documents: keyed by subunit
// and source URI, large contents streamed in, older files upgraded.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "kbsink/document_json.h"
#include "kbsink/document_store.h"
#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

using nlohmann::json;

base::Result<Document> parse(std::string& body) {
  return parseDocument(std::span(body.data(), body.size()));
}

// A valid document around one raw member value, so that every JSON form can
// be tried where the parser meets it: the top level and inside an object.
std::string withExtra(const std::string& rawValue) {
  return R"({"subunitId":"s","sourceUri":"u","title":"t","mediaType":"m",)"
         R"("lastUpdateTime":"l","content":"YWJj","extra":)" +
         rawValue + "}";
}

// The document route refused exactly the bodies nlohmann::json refused
// before the body was read in place; it must go on doing so.
TEST(KbsinkDocumentJsonTest, RefusesExactlyWhatAJsonParserRefuses) {
  const std::vector<std::string> values = {
      "1",
      "-0",
      "0.5",
      "-1.5e+10",
      "1E-3",
      "1e999",
      "-1e999",
      "1e-999",
      "123456789012345678901234567890",
      std::string(400, '9'),
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "0x10",
      "true",
      "false",
      "null",
      "tru",
      "nulll",
      "True",
      "[]",
      "[1,2,[3,{}]]",
      "[1,]",
      "[,1]",
      "{}",
      R"({"a":1,"b":[true]})",
      R"({"a"})",
      R"({"a":1,})",
      R"({1:2})",
      R"("plain")",
      R"("\u00e9\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83dx")",
      R"("\ud83d\u0041")",
      R"("\u12")",
      R"("\x41")",
      R"("\/\b\f\n\r\t\"\\")",
      "\"a\tb\"",
      "\"a\x01\"",
      std::string("\"a\0b\"", 5),
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xe9\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xef\xbf\xbd\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xf0\x9f\x98\"",
      "[" + std::string(100000, '[') + std::string(100000, ']') + "]",
      std::string(5000, '[') + std::string(4999, ']'),
      " \t\r\n1",
      "\f1",
      "\v1",
      "1 2",
      "",
  };
  for (const std::string& value : values) {
    for (std::string body : {value, withExtra(value), "\xEF\xBB\xBF" + withExtra(value)}) {
      const bool accepted = json::accept(body);
      auto parsed = parse(body);
      const bool refusedAsJson = !parsed && parsed.error().message() == "body is not valid JSON";
      EXPECT_EQ(refusedAsJson, !accepted) << body.substr(0, 80);
    }
  }
  for (std::string body :
       {std::string("\xEF\xBB"), std::string("\xEF\xBB{}"), std::string("\xEF")}) {
    EXPECT_EQ(parse(body).error().message(), "body is not valid JSON");
  }
}

TEST(KbsinkDocumentJsonTest, DecodesEscapesAndContentLikeAJsonParser) {
  std::string body =
      R"({"subunitId":"s\u0000t","sourceUri":"a\/b\\c\"d","title":"\u00e9\ud83d\ude00\t",)"
      R"("mediaType":"text/plain","lastUpdateTime":"2024","content":"\u0041P9h\/w=="})";
  const json expected = json::parse(body);
  auto document = parse(body);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->subunitId, expected["subunitId"].get<std::string>());
  EXPECT_EQ(document->sourceUri, expected["sourceUri"].get<std::string>());
  EXPECT_EQ(document->title, expected["title"].get<std::string>());
  EXPECT_EQ(document->content, base::base64Decode(expected["content"].get<std::string>()).value());
}

TEST(KbsinkDocumentJsonTest, ReasonsFollowTheRouteOrder) {
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      // A repeated key counts with its last value, as a parsed object holds it.
      {withExtra("1").replace(1, 0, R"("title":1,)"), "unexpected key: extra"},
      {R"({"title":"t","title":2,"subunitId":"s","sourceUri":"u","mediaType":"m",)"
       R"("lastUpdateTime":"l","content":""})",
       "key title must be a string"},
      {R"({"zz":1,"aa":2,"subunitId":"s","sourceUri":"u","title":"t","mediaType":"m",)"
       R"("lastUpdateTime":"l","content":""})",
       "unexpected key: aa"},
      {R"({"content":"","sourceUri":"u","content":"!","subunitId":"s","sourceUri":"v",)"
       R"("title":"t","mediaType":"m","lastUpdateTime":"l"})",
       "repeated key: content"},
      {R"({"subunitId":"s","sourceUri":"u","title":"t","mediaType":"m","lastUpdateTime":"l",)"
       R"("cont\u0065nt":"YW=j"})",
       "content is not valid base64"},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    auto parsed = parse(body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error().message(), c.reason) << c.body;
  }
}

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
  EXPECT_EQ(store.error().message(),
            "cannot open database /nonexistent-dir/sub/sink.db: unable to open database file");
}

TEST_F(KbsinkStoreTest, UpgradesAFileKeyedBySourceUriAlone) {
  sql("CREATE TABLE documents (source_uri TEXT PRIMARY KEY NOT NULL, subunit_id TEXT NOT NULL,"
      " title TEXT NOT NULL, media_type TEXT NOT NULL, last_update_time TEXT NOT NULL,"
      " content BLOB NOT NULL, size INTEGER NOT NULL);"
      "INSERT INTO documents VALUES ('README.md', 'old', 't', 'text/plain', 'l', x'616263', 3)");
  {
    auto store = DocumentStore::open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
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
    large[i] = static_cast<char>(i * 7 + i / 4096);
  }
  const std::string other = large.substr(1) + "tail";
  for (const std::string& db : {std::string(":memory:"), path_}) {
    auto store = DocumentStore::open(db);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->put({"s", "big", "t", "m", "l", large}));
    ASSERT_TRUE((*store)->put({"s", "small", "t", "m", "l", "x"}));
    EXPECT_EQ((*store)->content("s", "big").value(), large) << db;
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
