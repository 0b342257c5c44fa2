// kbsink's storage: the received documents in one SQLite database (a file, or
// ":memory:"), one row per subunit and source URI. One connection serves every
// request thread, so each operation holds the store's lock; its statements
// are prepared once, when the store opens. A file is checkpointed on a
// thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace kbpush::kbsink {

struct Document {
  std::string subunitId;
  std::string sourceUri;
  std::string title;
  std::string mediaType;
  std::string lastUpdateTime;
  std::string_view content;  // the decoded bytes, held by the caller
};

// A stored document as listed: everything but the content, and its size.
struct DocumentSummary {
  std::string subunitId;
  std::string sourceUri;
  std::string title;
  std::string mediaType;
  std::string lastUpdateTime;
  std::int64_t size = 0;
};

// One repository's share of the store.
struct RepositorySummary {
  std::string subunitId;
  std::int64_t documents = 0;
  std::int64_t bytes = 0;
};

struct RepositoryListing {
  std::vector<RepositorySummary> repositories;  // the page asked for
  std::int64_t repositoryCount = 0;             // in the whole store
  std::int64_t documentCount = 0;
  std::int64_t bytes = 0;
};

enum class SortKey { title, sourceUri, lastUpdateTime, size };
enum class SortOrder { ascending, descending };

// One page of one repository's documents. Ties in the sort key are broken
// by source URI, so pages neither repeat nor skip a document.
struct DocumentQuery {
  std::string subunitId{};
  std::string sourceUriContains{};  // taken literally, "%" and "_" too; empty = all
  SortKey sort = SortKey::sourceUri;
  SortOrder order = SortOrder::ascending;
  std::int64_t offset = 0;
  std::int64_t limit = -1;  // -1 = no limit
};

struct DocumentListing {
  std::vector<DocumentSummary> documents;  // the page asked for
  std::int64_t matching = 0;               // all the query's documents
  std::int64_t matchingBytes = 0;          // and their size
};

// Search marks the words it found in a snippet with these two bytes, which
// the indexed text never holds.
inline constexpr char kMatchStart = '\x01';
inline constexpr char kMatchEnd = '\x02';
// The first bytes of a document that search covers.
inline constexpr std::size_t kIndexedText = std::size_t{1} << 20;

// A document that holds every word searched for.
struct SearchHit {
  std::string subunitId;
  std::string sourceUri;
  std::string title;
  // A few lines of its text around the words, each word found between
  // kMatchStart and kMatchEnd.
  std::string snippet;
};

struct SearchResults {
  std::vector<SearchHit> hits;  // the page asked for, best first
  std::int64_t matching = 0;    // all the documents found
};

// The FTS5 query that finds documents holding every word of `text` (words
// are split at blanks, each taken literally, as a phrase when it holds
// punctuation); "" when `text` has no word.
std::string searchQuery(std::string_view text);

// The text of a content that search covers: its first kIndexedText bytes
// cut at a character, with kMatchStart and kMatchEnd made blanks; nullopt
// when the content is not text (invalid UTF-8, or a NUL byte).
std::optional<std::string> indexedText(std::string_view content);

// A stored document with its content, or the first bytes of it.
struct StoredDocument {
  DocumentSummary summary;
  std::string content;
};

// The statement that lists a page of documents in this order; its
// parameters are ?1 subunit, ?2 LIKE pattern, ?3 limit, ?4 offset.
std::string documentPageSql(SortKey sort, SortOrder order);
// Every statement behind the listing pages, for a look at their plans.
std::vector<std::string> listingStatements();

// A LIKE pattern (with ESCAPE '\') matching every text that holds
// `text` as it is.
std::string containsPattern(std::string_view text);

// A prepared statement, finalized when its owner goes.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

class DocumentStore {
  // Lets open() alone make a store, through make_unique.
  struct Key {
    explicit Key() = default;
  };

 public:
  // Creates the file and its table when missing, and brings a file written
  // by an older kbsink up to date.
  static base::Result<std::unique_ptr<DocumentStore>> open(const std::string& path);
  DocumentStore(Key, sqlite3* db);
  ~DocumentStore();
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  // A document with the same subunit and source URI is replaced.
  base::Status put(const Document& document);
  base::Status clear();
  // Ordered by source URI, then subunit, byte by byte.
  base::Result<std::vector<DocumentSummary>> list();
  // The stored bytes, or nullopt when there is no such document.
  base::Result<std::optional<std::string>> content(std::string_view subunitId,
                                                   std::string_view sourceUri);

  // The repositories by subunit, byte by byte, and what the store holds.
  base::Result<RepositoryListing> repositories(std::int64_t offset, std::int64_t limit);
  // Counts and size of one repository, without a filter; an unfiltered
  // documents() query gives them too, without reading the index again.
  base::Result<RepositorySummary> repository(std::string_view subunitId);
  base::Result<DocumentListing> documents(const DocumentQuery& query);
  // The document with at most maxContent bytes of its content, or nullopt.
  base::Result<std::optional<StoredDocument>> document(std::string_view subunitId,
                                                       std::string_view sourceUri,
                                                       std::int64_t maxContent);
  // The subunits holding a document with this source URI; at most `limit`.
  base::Result<std::vector<std::string>> subunitsWith(std::string_view sourceUri,
                                                      std::int64_t limit);
  // The documents whose text holds every word of `text`, best first.
  base::Result<SearchResults> search(std::string_view text, std::int64_t offset,
                                     std::int64_t limit);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  base::Status prepareStatements();
  enum class ContentBinding { whole, zeroes };
  base::Status insertRow(const Document& document, ContentBinding content);
  base::Status writeContent(std::string_view content);
  base::Status putLocked(const Document& document);

  std::mutex mutex_;
  // Declared before the statements, so it is closed after them.
  std::unique_ptr<sqlite3, Closer> db_;
  StatementHandle insert_, list_, clear_, begin_, commit_, rollback_;
  StatementHandle repositories_, repository_, matching_, document_, subunitsWith_;
  StatementHandle unindex_, index_, searchCount_, search_;
  // Indexed by SortKey, then SortOrder.
  StatementHandle pages_[4][2];
  class Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;  // file databases only; stops first
};

}  // namespace kbpush::kbsink
