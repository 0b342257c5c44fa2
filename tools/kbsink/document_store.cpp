/*
 * Keeps documents in an SQLite table, reached through one connection that the callers share.
 * Opening sets up the connection, the journal mode and the table before a store is handed out.
 * After that each operation takes the mutex, prepares its own statement, binds its values and
 * steps it, and SQLite failures come back as error values carrying the connection's message. The
 * statement is declared after the lock, so it is finalized before another thread can use the
 * connection.
 */
#include "document_store.h"

#include <sqlite3.h>

#include <utility>

namespace kbpush::kbsink {
namespace {

// IF NOT EXISTS leaves a table already in the file as it is, so editing these columns does not
// change existing databases. The size is stored beside the content so that listing need not load
// the blobs.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS documents ("
    " source_uri TEXT PRIMARY KEY NOT NULL,"
    " subunit_id TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " media_type TEXT NOT NULL,"
    " last_update_time TEXT NOT NULL,"
    " content BLOB NOT NULL,"
    " size INTEGER NOT NULL)";

// sqlite3_errmsg describes the connection's latest failed call, so build the error before making
// another call on db.
base::Error sqliteError(sqlite3* db, std::string_view doing) {
  return base::Error(fmt::format("{}: {}", doing, sqlite3_errmsg(db)));
}

// A prepared statement, finalized on every way out.
class Statement {
 public:
  // The length is passed along, so sql needs no terminating NUL. Only the first statement in sql
  // is compiled, as the tail pointer is not asked for.
  static base::Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(sqliteError(db, "cannot prepare statement"));
    }
    return Statement(db, stmt);
  }

  // Strings are bound with their length: texts may hold NUL bytes.
  void bindText(int index, std::string_view text) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive and
    // unchanged until the statement has been stepped.
    sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void bindBlob(int index, std::string_view bytes) {
    // A non-null pointer even for no bytes: a null one would store NULL.
    sqlite3_bind_blob64(stmt_.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_STATIC);
  }
  void bindInt(int index, std::int64_t value) { sqlite3_bind_int64(stmt_.get(), index, value); }

  // True while a row is ready, false when done.
  base::Result<bool> step() {
    switch (sqlite3_step(stmt_.get())) {
      case SQLITE_ROW:
        return true;
      case SQLITE_DONE:
        return false;
      default:
        return std::unexpected(sqliteError(db_, "database error"));
    }
  }
  // A single step completes an INSERT or DELETE that returns no rows; a statement that yields rows
  // needs the loop in execute.
  base::Status run() {
    auto done = step();
    if (!done) {
      return std::unexpected(done.error());
    }
    return {};
  }

  // Copies the value out, because SQLite's pointer lasts only until the next step or finalize.
  // Reading text as a blob keeps embedded NUL bytes. A zero-length blob comes back as a null
  // pointer and becomes an empty string.
  std::string columnBytes(int column) {
    const void* data = sqlite3_column_blob(stmt_.get(), column);
    const int size = sqlite3_column_bytes(stmt_.get(), column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
  }
  std::int64_t columnInt(int column) { return sqlite3_column_int64(stmt_.get(), column); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

base::Status execute(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  // PRAGMA journal_mode answers with a row; running it to the end is enough.
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return {};
    }
  }
}

}  // namespace

void DocumentStore::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

base::Result<std::unique_ptr<DocumentStore>> DocumentStore::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle exists even when opening failed and must be closed then too.
  std::unique_ptr<DocumentStore> store(new DocumentStore(raw));
  if (rc != SQLITE_OK) {
    return base::failf("cannot open database {}: {}", path,
                       raw == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(raw));
  }
  // Another process (the sqlite3 shell, a test) may read the file meanwhile.
  sqlite3_busy_timeout(raw, 5000);
  // The busy timeout is set first, so these statements can wait up to 5000 ms for a lock held
  // elsewhere. On failure the store's destruction closes the handle.
  for (const char* sql : {"PRAGMA journal_mode=WAL", kSchema}) {
    if (auto done = execute(raw, sql); !done) {
      return base::failWrap(fmt::format("cannot open database {}", path), done.error());
    }
  }
  return store;
}

base::Status DocumentStore::put(const Document& document) {
  std::lock_guard lock(mutex_);
  auto stmt = Statement::prepare(
      db_.get(),
      "INSERT OR REPLACE INTO documents"
      " (source_uri, subunit_id, title, media_type, last_update_time, content, size)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  stmt->bindText(1, document.sourceUri);
  stmt->bindText(2, document.subunitId);
  stmt->bindText(3, document.title);
  stmt->bindText(4, document.mediaType);
  stmt->bindText(5, document.lastUpdateTime);
  stmt->bindBlob(6, document.content);
  // Counted in bytes: the content "abc" is stored with size 3.
  stmt->bindInt(7, static_cast<std::int64_t>(document.content.size()));
  return stmt->run();
}

base::Status DocumentStore::clear() {
  std::lock_guard lock(mutex_);
  auto stmt = Statement::prepare(db_.get(), "DELETE FROM documents");
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  return stmt->run();
}

base::Result<std::vector<DocumentSummary>> DocumentStore::list() {
  std::lock_guard lock(mutex_);
  auto stmt = Statement::prepare(db_.get(),
                                 "SELECT subunit_id, source_uri, title, media_type,"
                                 " last_update_time, size FROM documents ORDER BY source_uri");
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  // An error partway through discards the rows gathered so far, so callers never get a partial
  // list.
  std::vector<DocumentSummary> documents;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return documents;
    }
    // The column numbers follow the SELECT and the values follow DocumentSummary's field order, so
    // change all three together.
    documents.push_back({stmt->columnBytes(0), stmt->columnBytes(1), stmt->columnBytes(2),
                         stmt->columnBytes(3), stmt->columnBytes(4), stmt->columnInt(5)});
  }
}

// source_uri is the primary key, so one step finds the only possible row. A document stored with
// no bytes gives an empty string, which differs from nullopt for an unknown URI.
base::Result<std::optional<std::string>> DocumentStore::content(std::string_view sourceUri) {
  std::lock_guard lock(mutex_);
  auto stmt = Statement::prepare(db_.get(), "SELECT content FROM documents WHERE source_uri = ?1");
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  stmt->bindText(1, sourceUri);
  auto row = stmt->step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::nullopt;
  }
  return stmt->columnBytes(0);
}

}  // namespace kbpush::kbsink
