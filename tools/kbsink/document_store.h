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

class DocumentStore {
 public:
  // Creates the file and its table when missing, and brings a file written
  // by an older kbsink up to date.
  static base::Result<std::unique_ptr<DocumentStore>> open(const std::string& path);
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

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using StatementHandle = std::unique_ptr<sqlite3_stmt, Finalizer>;
  explicit DocumentStore(sqlite3* db);
  base::Status prepareStatements();
  enum class ContentBinding { whole, zeroes };
  base::Status insertRow(const Document& document, ContentBinding content);
  base::Status writeContent(std::string_view content);

  std::mutex mutex_;
  // Declared before the statements, so it is closed after them.
  std::unique_ptr<sqlite3, Closer> db_;
  StatementHandle insert_, list_, content_, clear_, begin_, commit_, rollback_;
  class Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;  // file databases only; stops first
};

}  // namespace kbpush::kbsink
