// kbsink's storage: the received documents in one SQLite database (a file, or
// ":memory:"), one row per source URI. One connection serves every request
// thread, so each operation holds the store's lock.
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

namespace kbpush::kbsink {

struct Document {
  std::string subunitId;
  std::string sourceUri;
  std::string title;
  std::string mediaType;
  std::string lastUpdateTime;
  std::string content;  // the decoded bytes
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
  // Creates the file and its table when missing.
  static base::Result<std::unique_ptr<DocumentStore>> open(const std::string& path);
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  // A document with the same source URI is replaced.
  base::Status put(const Document& document);
  base::Status clear();
  // Ordered by source URI, byte by byte.
  base::Result<std::vector<DocumentSummary>> list();
  // The stored bytes, or nullopt when no document has this source URI.
  base::Result<std::optional<std::string>> content(std::string_view sourceUri);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit DocumentStore(sqlite3* db) : db_(db) {}

  std::mutex mutex_;
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace kbpush::kbsink
