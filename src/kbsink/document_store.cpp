#include "kbsink/document_store.h"

#include <sqlite3.h>

#include <limits>

#include "kbsink/content_kind.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace kbpush::kbsink {
namespace {

// What this kbsink writes, in PRAGMA user_version. Files from before there
// was a version say 0 and key documents by source URI alone; version 1 has
// no search index.
constexpr int kSchemaVersion = 2;

// The content comes last: SQLite then leaves a zeroblob there unwritten until
// the bytes are streamed into it (see putLarge).
constexpr const char* kCreateTable =
    "CREATE TABLE documents ("
    " subunit_id TEXT NOT NULL,"
    " source_uri TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " media_type TEXT NOT NULL,"
    " last_update_time TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " content BLOB NOT NULL,"
    " PRIMARY KEY (subunit_id, source_uri))";

constexpr const char* kUpgradeFromUnversioned =
    "ALTER TABLE documents RENAME TO documents_unversioned;"
    "%CREATE%;"
    "INSERT INTO documents"
    " (subunit_id, source_uri, title, media_type, last_update_time, size, content)"
    " SELECT subunit_id, source_uri, title, media_type, last_update_time, size, content"
    " FROM documents_unversioned;"
    "DROP TABLE documents_unversioned";

// The listing pages sort one repository's documents by each of these keys,
// with the source URI to break ties, and read a page of them without
// sorting; the repository counts read the size index alone. The primary key
// already orders by source URI. Older files gain them when opened.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS documents_by_title"
    " ON documents (subunit_id, title, source_uri);"
    "CREATE INDEX IF NOT EXISTS documents_by_time"
    " ON documents (subunit_id, last_update_time, source_uri);"
    "CREATE INDEX IF NOT EXISTS documents_by_size"
    " ON documents (subunit_id, size, source_uri)";

// Search: the text of each text document (its first kIndexedText bytes), in
// an FTS5 table of its own whose rowid is the document's. It keeps its own
// copy of that text, for the snippets; the words are found by FTS5's
// unicode61 tokenizer, without regard to case or diacritics.
constexpr const char* kCreateTextIndex = "CREATE VIRTUAL TABLE documents_text USING fts5(body)";

constexpr const char* kSearchCountSql =
    "SELECT count(*) FROM documents_text WHERE documents_text MATCH ?1";
// Best match first (FTS5's bm25 rank), ties in the order of the listing.
constexpr const char* kSearchSql =
    "SELECT d.subunit_id, d.source_uri, d.title,"
    " snippet(documents_text, 0, char(1), char(2), '\u2026', 24)"
    " FROM documents_text JOIN documents AS d ON d.rowid = documents_text.rowid"
    " WHERE documents_text MATCH ?1"
    " ORDER BY documents_text.rank, d.subunit_id, d.source_uri LIMIT ?2 OFFSET ?3";

constexpr const char* kRepositoriesSql =
    "SELECT subunit_id, count(*), sum(size) FROM documents"
    " GROUP BY subunit_id ORDER BY subunit_id";
constexpr const char* kRepositorySql =
    "SELECT count(*), coalesce(sum(size), 0) FROM documents WHERE subunit_id = ?1";
constexpr const char* kMatchingSql =
    "SELECT count(*), coalesce(sum(size), 0) FROM documents"
    " WHERE subunit_id = ?1 AND source_uri LIKE ?2 ESCAPE '\\'";

// Above this size the content is streamed into its row instead of being
// bound whole, which would make SQLite build the row in memory first.
constexpr std::size_t kLargeContent = std::size_t{1} << 20;
constexpr std::size_t kBlobChunk = std::size_t{16} << 20;

base::Error sqliteError(sqlite3* db, std::string_view doing) {
  return base::Error(fmt::format("{}: {}", doing, sqlite3_errmsg(db)));
}

base::Status exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(base::Error(sqlite3_errmsg(db)));
  }
  return {};
}

struct BlobCloser {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
// An open blob, closed when its owner goes (also when opening it failed).
using BlobHandle = std::unique_ptr<sqlite3_blob, BlobCloser>;

BlobHandle openBlob(sqlite3* db, sqlite3_int64 rowid, int forWriting, int& rc) {
  sqlite3_blob* blob = nullptr;
  rc = sqlite3_blob_open(db, "main", "documents", "content", rowid, forWriting, &blob);
  return BlobHandle(blob);
}

// The statement, or null with SQLite's reason in `db`.
StatementHandle prepare(sqlite3* db, const char* sql, unsigned flags = 0) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, flags, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return StatementHandle(stmt);
}

// The first column of the first row, as text ("" when there is no row).
base::Result<std::string> queryValue(sqlite3* db, const char* sql) {
  const StatementHandle stmt = prepare(db, sql);
  if (!stmt) {
    return std::unexpected(base::Error(sqlite3_errmsg(db)));
  }
  const int rc = sqlite3_step(stmt.get());
  const auto* text = rc == SQLITE_ROW ? sqlite3_column_text(stmt.get(), 0) : nullptr;
  std::string value = text == nullptr ? "" : reinterpret_cast<const char*>(text);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return std::unexpected(base::Error(sqlite3_errmsg(db)));
  }
  return value;
}

base::Result<std::int64_t> queryInt(sqlite3* db, const char* sql) {
  auto value = queryValue(db, sql);
  if (!value) {
    return std::unexpected(value.error());
  }
  return value->empty() ? std::int64_t{0} : std::stoll(*value);
}

// Adds every text document of a file from before search to the index,
// reading no more of a content than search covers.
base::Status indexExisting(sqlite3* db) {
  const StatementHandle rowsHandle = prepare(db, "SELECT rowid FROM documents");
  const StatementHandle insertHandle =
      rowsHandle ? prepare(db, "INSERT INTO documents_text (rowid, body) VALUES (?1, ?2)")
                 : nullptr;
  if (!insertHandle) {
    return std::unexpected(sqliteError(db, "cannot index the documents"));
  }
  sqlite3_stmt* const rows = rowsHandle.get();
  sqlite3_stmt* const insert = insertHandle.get();
  std::string start;
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    const sqlite3_int64 rowid = sqlite3_column_int64(rows, 0);
    int opened = SQLITE_OK;
    const BlobHandle blob = openBlob(db, rowid, 0, opened);
    if (opened != SQLITE_OK) {
      return std::unexpected(sqliteError(db, "cannot index the documents"));
    }
    // One byte more than is indexed tells whether the text was cut.
    start.resize(std::min<std::size_t>(kIndexedText + 1, sqlite3_blob_bytes(blob.get())));
    const int read = sqlite3_blob_read(blob.get(), start.data(), static_cast<int>(start.size()), 0);
    if (read != SQLITE_OK) {
      return std::unexpected(sqliteError(db, "cannot index the documents"));
    }
    const auto text = indexedText(start);
    if (!text) {
      continue;
    }
    sqlite3_bind_int64(insert, 1, rowid);
    sqlite3_bind_text64(insert, 2, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    const int inserted = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (inserted != SQLITE_DONE) {
      return std::unexpected(sqliteError(db, "cannot index the documents"));
    }
  }
  if (rc != SQLITE_DONE) {
    return std::unexpected(sqliteError(db, "cannot index the documents"));
  }
  return {};
}

// Creates the tables in a new file, or brings an older one up to date: an
// unversioned one is rebuilt with the subunit in its key, and one without
// a search index gets one, filled from its documents. One transaction, so a
// second kbsink opening the same file meanwhile sees it either before or
// after.
base::Status prepareSchema(sqlite3* db) {
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) {
    return begun;
  }
  const auto finish = [db](base::Status status) {
    if (!status) {
      exec(db, "ROLLBACK");
      return status;
    }
    return exec(db, "COMMIT");
  };
  auto version = queryInt(db, "PRAGMA user_version");
  if (!version) {
    return finish(std::unexpected(version.error()));
  }
  if (*version > kSchemaVersion) {
    return finish(base::failf("written by a newer kbsink (schema version {})", *version));
  }
  const auto createIndexes = [db]() -> base::Status {
    if (auto done = exec(db, kCreateIndexes); !done) {
      return base::failWrap("cannot index the documents table", done.error());
    }
    return {};
  };
  if (*version == kSchemaVersion) {
    return finish(createIndexes());
  }
  auto tables = queryInt(db, "SELECT count(*) FROM sqlite_master WHERE name = 'documents'");
  if (!tables) {
    return finish(std::unexpected(tables.error()));
  }
  if (*version == 0) {
    std::string sql = kCreateTable;
    if (*tables > 0) {
      sql = kUpgradeFromUnversioned;
      sql.replace(sql.find("%CREATE%"), 8, kCreateTable);
    }
    if (auto done = exec(db, sql); !done) {
      return finish(base::failWrap(
          *tables > 0 ? "cannot upgrade the documents table" : "cannot create the documents table",
          done.error()));
    }
  }
  if (auto done = exec(db, kCreateTextIndex); !done) {
    return finish(base::failWrap("cannot create the search index", done.error()));
  }
  if (*tables > 0) {
    if (auto indexed = indexExisting(db); !indexed) {
      return finish(indexed);
    }
  }
  if (auto done = exec(db, fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !done) {
    return finish(done);
  }
  return finish(createIndexes());
}

// Puts a statement back to its unbound start on every way out, so that no
// binding outlives the buffer it points into.
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Strings are bound with their length: texts may hold NUL bytes.
  void text(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void blob(int index, std::string_view bytes) {
    // A non-null pointer even for no bytes: a null one would store NULL.
    sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_STATIC);
  }
  void zeroBlob(int index, std::size_t size) { sqlite3_bind_zeroblob64(stmt_, index, size); }
  void integer(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

  // True while a row is ready, false when done.
  base::Result<bool> step() {
    switch (sqlite3_step(stmt_)) {
      case SQLITE_ROW:
        return true;
      case SQLITE_DONE:
        return false;
      default:
        return std::unexpected(sqliteError(sqlite3_db_handle(stmt_), "database error"));
    }
  }
  base::Status run() {
    auto row = step();
    if (!row) {
      return std::unexpected(row.error());
    }
    return {};
  }

  // Runs onRow on each row in turn, with the statement standing on it.
  template <typename OnRow>
  base::Status eachRow(OnRow&& onRow) {
    for (;;) {
      auto row = step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return {};
      }
      onRow();
    }
  }

  // A document as listed, selected as subunit_id, source_uri, title,
  // media_type, last_update_time, size.
  DocumentSummary summary() {
    return {bytes(0), bytes(1), bytes(2), bytes(3), bytes(4), integer(5)};
  }

  std::string bytes(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

std::string documentPageSql(SortKey sort, SortOrder order) {
  const char* direction = order == SortOrder::ascending ? "ASC" : "DESC";
  const char* column = sort == SortKey::title            ? "title"
                       : sort == SortKey::lastUpdateTime ? "last_update_time"
                       : sort == SortKey::size           ? "size"
                                                         : nullptr;
  const std::string orderBy = column == nullptr
                                  ? fmt::format("source_uri {}", direction)
                                  : fmt::format("{0} {1}, source_uri {1}", column, direction);
  return "SELECT subunit_id, source_uri, title, media_type, last_update_time, size"
         " FROM documents WHERE subunit_id = ?1 AND source_uri LIKE ?2 ESCAPE '\\'"
         " ORDER BY " +
         orderBy + " LIMIT ?3 OFFSET ?4";
}

std::vector<std::string> listingStatements() {
  std::vector<std::string> statements = {kRepositoriesSql, kRepositorySql, kMatchingSql};
  for (const SortKey sort :
       {SortKey::title, SortKey::sourceUri, SortKey::lastUpdateTime, SortKey::size}) {
    for (const SortOrder order : {SortOrder::ascending, SortOrder::descending}) {
      statements.push_back(documentPageSql(sort, order));
    }
  }
  return statements;
}

std::string containsPattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') {
      pattern += '\\';
    }
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::string searchQuery(std::string_view text) {
  std::string query;
  // Control bytes, NUL among them, are blanks: the index holds none, and
  // FTS5 takes no NUL in a query.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty()) {
    const auto start = std::find_if_not(text.begin(), text.end(), blank);
    const auto end = std::find_if(start, text.end(), blank);
    if (start != end) {
      // A string in double quotes is taken as it is, its words as a phrase;
      // a double quote inside is written twice.
      query += query.empty() ? "\"" : " \"";
      for (auto c = start; c != end; ++c) {
        query += *c == '"' ? "\"\"" : std::string(1, *c);
      }
      query += '"';
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.begin()));
  }
  return query;
}

std::optional<std::string> indexedText(std::string_view content) {
  const bool cut = content.size() > kIndexedText;
  std::string_view text = content.substr(0, kIndexedText);
  if (classifyContent(text, cut) != ContentKind::text) {
    return std::nullopt;
  }
  if (cut) {
    // Drops a character that the cut left incomplete.
    std::size_t end = text.size();
    while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
      --end;
    }
    if (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0xC0) {
      const unsigned char lead = static_cast<unsigned char>(text[end - 1]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (end - 1 + length > text.size()) {
        text = text.substr(0, end - 1);
      }
    }
  }
  std::string indexed(text);
  std::replace_if(
      indexed.begin(), indexed.end(), [](char c) { return c == kMatchStart || c == kMatchEnd; },
      ' ');
  return indexed;
}

// Checkpoints a file database from a connection and a thread of its own. A
// checkpoint ends by syncing the file to disk, which takes tens of
// milliseconds on a slow disk; SQLite would run it inside the commit that
// fills the log, every few hundred uploads, and hold up that upload's reply.
class DocumentStore::Checkpointer {
  // Lets start() alone make one, through make_unique.
  struct Key {
    explicit Key() = default;
  };

 public:
  Checkpointer(Key, sqlite3* writer, sqlite3* db)
      : writer_(writer), db_(db), thread_([this] { run(); }) {}

  // Null when the second connection cannot be opened; SQLite then goes on
  // checkpointing by itself.
  static std::unique_ptr<Checkpointer> start(sqlite3* writer, const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return nullptr;
    }
    auto checkpointer = std::make_unique<Checkpointer>(Key{}, writer, db);
    // Replaces SQLite's automatic checkpoints, which use the same hook.
    sqlite3_wal_hook(writer, &Checkpointer::committed, checkpointer.get());
    return checkpointer;
  }

  ~Checkpointer() {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // The writer, closed last, folds what is left of the log into the file.
    sqlite3_close_v2(db_);
  }

 private:
  // SQLite's own threshold for an automatic checkpoint, in pages.
  static constexpr int kLogPages = 1000;

  static int committed(void* self, sqlite3*, const char*, int logPages) {
    if (logPages >= kLogPages) {
      auto* checkpointer = static_cast<Checkpointer*>(self);
      {
        std::lock_guard lock(checkpointer->mutex_);
        checkpointer->due_ = true;
      }
      checkpointer->wake_.notify_one();
    }
    return SQLITE_OK;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return due_ || stopping_; });
      if (stopping_) {
        return;
      }
      due_ = false;
      lock.unlock();
      // PASSIVE never waits for the writer: whatever it cannot copy now, the
      // next round will.
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  sqlite3* const writer_;
  sqlite3* const db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts running in the constructor
};

void DocumentStore::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

DocumentStore::DocumentStore(Key, sqlite3* db) : db_(db) {}

DocumentStore::~DocumentStore() = default;

base::Result<std::unique_ptr<DocumentStore>> DocumentStore::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // An in-memory store lives in SQLite's memdb file rather than in a
  // ":memory:" database: the latter keeps every page in the page cache,
  // whose whole table SQLite walks at each commit once the store is large,
  // so that each upload cost more the more the store held (and a bucket
  // synced again after a clear ran twice as slowly as the first time). The
  // name has no leading "/", which keeps the file private to this store;
  // memdb's default cap of 1 GiB is lifted, as ":memory:" has none.
  const bool inMemory = path == ":memory:";
  const int rc = sqlite3_open_v2(
      inMemory ? "file:kbsink?vfs=memdb" : path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (inMemory ? SQLITE_OPEN_URI : 0), nullptr);
  if (inMemory && rc == SQLITE_OK) {
    sqlite3_int64 limit = std::numeric_limits<sqlite3_int64>::max();
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
  }
  // The handle exists even when opening failed and must be closed then too.
  auto store = std::make_unique<DocumentStore>(Key{}, raw);
  if (rc != SQLITE_OK) {
    return base::failf("cannot open database {}: {}", path,
                       raw == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(raw));
  }
  // Another process (the sqlite3 shell, a test) may read the file meanwhile.
  sqlite3_busy_timeout(raw, 5000);
  // In WAL mode with synchronous=NORMAL a commit is an append to the log
  // without waiting for the disk; a committed document still survives kbsink
  // stopping or crashing, and only a power cut could lose the last ones.
  auto journal = queryValue(raw, "PRAGMA journal_mode=WAL");
  base::Status ready = journal ? base::Status() : std::unexpected(journal.error());
  if (ready) {
    ready = exec(raw, "PRAGMA synchronous=NORMAL");
  }
  if (ready) {
    ready = prepareSchema(raw);
  }
  if (ready) {
    ready = store->prepareStatements();
  }
  if (!ready) {
    return base::failWrap(fmt::format("cannot open database {}", path), ready.error());
  }
  if (*journal == "wal") {
    store->checkpointer_ = Checkpointer::start(raw, path);
  }
  return store;
}

base::Status DocumentStore::prepareStatements() {
  const std::pair<StatementHandle*, const char*> statements[] = {
      {&insert_,
       "INSERT OR REPLACE INTO documents"
       " (subunit_id, source_uri, title, media_type, last_update_time, size, content)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&list_,
       "SELECT subunit_id, source_uri, title, media_type, last_update_time, size"
       " FROM documents ORDER BY source_uri, subunit_id"},
      {&clear_, "DELETE FROM documents"},
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
      {&repositories_, kRepositoriesSql},
      {&repository_, kRepositorySql},
      {&matching_, kMatchingSql},
      {&document_,
       "SELECT subunit_id, source_uri, title, media_type, last_update_time, size, rowid"
       " FROM documents WHERE subunit_id = ?1 AND source_uri = ?2"},
      {&subunitsWith_,
       "SELECT subunit_id FROM documents WHERE source_uri = ?1 ORDER BY subunit_id LIMIT ?2"},
      {&unindex_,
       "DELETE FROM documents_text WHERE rowid IN"
       " (SELECT rowid FROM documents WHERE subunit_id = ?1 AND source_uri = ?2)"},
      {&index_, "INSERT INTO documents_text (rowid, body) VALUES (?1, ?2)"},
      {&searchCount_, kSearchCountSql},
      {&search_, kSearchSql},
  };
  for (const auto& [handle, sql] : statements) {
    *handle = prepare(db_.get(), sql, SQLITE_PREPARE_PERSISTENT);
    if (!*handle) {
      return std::unexpected(sqliteError(db_.get(), "cannot prepare statement"));
    }
  }
  for (const SortKey sort :
       {SortKey::title, SortKey::sourceUri, SortKey::lastUpdateTime, SortKey::size}) {
    for (const SortOrder order : {SortOrder::ascending, SortOrder::descending}) {
      StatementHandle& page = pages_[static_cast<int>(sort)][static_cast<int>(order)];
      page = prepare(db_.get(), documentPageSql(sort, order).c_str(), SQLITE_PREPARE_PERSISTENT);
      if (!page) {
        return std::unexpected(sqliteError(db_.get(), "cannot prepare statement"));
      }
    }
  }
  return {};
}

// A document and its entry in the search index change together, in one
// transaction.
base::Status DocumentStore::put(const Document& document) {
  std::lock_guard lock(mutex_);
  if (auto begun = Use(begin_.get()).run(); !begun) {
    return begun;
  }
  if (auto written = putLocked(document); !written) {
    Use(rollback_.get()).run();
    return written;
  }
  return Use(commit_.get()).run();
}

// A large content goes in as a zeroblob of its size, which SQLite writes page
// by page, and its bytes are then written into that in pieces: SQLite never
// holds a copy of the whole content in memory (beyond an in-memory database
// holding it as its data). Bound whole, it would build the row in memory.
// The index takes at most kIndexedText bytes of it.
base::Status DocumentStore::putLocked(const Document& document) {
  {
    Use unindex(unindex_.get());
    unindex.text(1, document.subunitId);
    unindex.text(2, document.sourceUri);
    if (auto removed = unindex.run(); !removed) {
      return removed;
    }
  }
  const bool large = document.content.size() > kLargeContent;
  if (auto inserted = insertRow(document, large ? ContentBinding::zeroes : ContentBinding::whole);
      !inserted) {
    return inserted;
  }
  const sqlite3_int64 rowid = sqlite3_last_insert_rowid(db_.get());
  if (large) {
    if (auto written = writeContent(document.content); !written) {
      return written;
    }
  }
  const auto text = indexedText(document.content);
  if (!text) {
    return {};
  }
  Use index(index_.get());
  index.integer(1, rowid);
  index.text(2, *text);
  return index.run();
}

base::Status DocumentStore::insertRow(const Document& document, ContentBinding content) {
  Use insert(insert_.get());
  insert.text(1, document.subunitId);
  insert.text(2, document.sourceUri);
  insert.text(3, document.title);
  insert.text(4, document.mediaType);
  insert.text(5, document.lastUpdateTime);
  insert.integer(6, static_cast<std::int64_t>(document.content.size()));
  if (content == ContentBinding::whole) {
    insert.blob(7, document.content);
  } else {
    insert.zeroBlob(7, document.content.size());
  }
  return insert.run();
}

// Into the row just inserted.
base::Status DocumentStore::writeContent(std::string_view content) {
  int rc = SQLITE_OK;
  BlobHandle blob = openBlob(db_.get(), sqlite3_last_insert_rowid(db_.get()), 1, rc);
  if (rc != SQLITE_OK) {
    return std::unexpected(sqliteError(db_.get(), "database error"));
  }
  for (std::size_t at = 0; at < content.size() && rc == SQLITE_OK; at += kBlobChunk) {
    const std::size_t n = std::min(kBlobChunk, content.size() - at);
    rc = sqlite3_blob_write(blob.get(), content.data() + at, static_cast<int>(n),
                            static_cast<int>(at));
  }
  // Closing is where SQLite may report that the write failed.
  const int closed = sqlite3_blob_close(blob.release());
  if (rc != SQLITE_OK || closed != SQLITE_OK) {
    return std::unexpected(sqliteError(db_.get(), "database error"));
  }
  return {};
}

base::Status DocumentStore::clear() {
  std::lock_guard lock(mutex_);
  if (auto begun = Use(begin_.get()).run(); !begun) {
    return begun;
  }
  base::Status cleared = Use(clear_.get()).run();
  if (cleared) {
    // The index is made anew rather than emptied: FTS5 deletes a row by
    // adding a tombstone for every word of it, so an emptied index still
    // holds all it held, and every later upload pays for merging it again.
    // A bucket synced with --clean every night would grow without end.
    const std::string recreate = std::string("DROP TABLE documents_text; ") + kCreateTextIndex;
    if (sqlite3_exec(db_.get(), recreate.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      cleared = std::unexpected(sqliteError(db_.get(), "database error"));
    }
  }
  if (!cleared) {
    Use(rollback_.get()).run();
    return cleared;
  }
  return Use(commit_.get()).run();
}

base::Result<std::vector<DocumentSummary>> DocumentStore::list() {
  std::lock_guard lock(mutex_);
  Use select(list_.get());
  std::vector<DocumentSummary> documents;
  if (auto done = select.eachRow([&] { documents.push_back(select.summary()); }); !done) {
    return std::unexpected(done.error());
  }
  return documents;
}

base::Result<std::optional<std::string>> DocumentStore::content(std::string_view subunitId,
                                                                std::string_view sourceUri) {
  auto found = document(subunitId, sourceUri, std::numeric_limits<std::int64_t>::max());
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!*found) {
    return std::nullopt;
  }
  return std::move((*found)->content);
}

// One pass over the size index gives both the page of repositories and the
// totals; there are far fewer repositories than documents.
base::Result<RepositoryListing> DocumentStore::repositories(std::int64_t offset,
                                                            std::int64_t limit) {
  std::lock_guard lock(mutex_);
  RepositoryListing listing;
  Use select(repositories_.get());
  auto done = select.eachRow([&] {
    RepositorySummary repository{select.bytes(0), select.integer(1), select.integer(2)};
    listing.documentCount += repository.documents;
    listing.bytes += repository.bytes;
    if (listing.repositoryCount >= offset && listing.repositoryCount - offset < limit) {
      listing.repositories.push_back(std::move(repository));
    }
    ++listing.repositoryCount;
  });
  if (!done) {
    return std::unexpected(done.error());
  }
  return listing;
}

base::Result<RepositorySummary> DocumentStore::repository(std::string_view subunitId) {
  std::lock_guard lock(mutex_);
  Use select(repository_.get());
  select.text(1, subunitId);
  if (auto row = select.step(); !row) {
    return std::unexpected(row.error());
  }
  return RepositorySummary{std::string(subunitId), select.integer(0), select.integer(1)};
}

base::Result<DocumentListing> DocumentStore::documents(const DocumentQuery& query) {
  const std::string pattern = containsPattern(query.sourceUriContains);
  std::lock_guard lock(mutex_);
  DocumentListing listing;
  {
    Use count(matching_.get());
    count.text(1, query.subunitId);
    count.text(2, pattern);
    if (auto row = count.step(); !row) {
      return std::unexpected(row.error());
    }
    listing.matching = count.integer(0);
    listing.matchingBytes = count.integer(1);
  }
  Use select(pages_[static_cast<int>(query.sort)][static_cast<int>(query.order)].get());
  select.text(1, query.subunitId);
  select.text(2, pattern);
  select.integer(3, query.limit);
  select.integer(4, query.offset);
  if (auto done = select.eachRow([&] { listing.documents.push_back(select.summary()); }); !done) {
    return std::unexpected(done.error());
  }
  return listing;
}

// The content is read through incremental blob I/O, which reads only the
// pages holding the bytes asked for: showing the start of a document of
// hundreds of megabytes reads a few pages, not the whole value.
base::Result<std::optional<StoredDocument>> DocumentStore::document(std::string_view subunitId,
                                                                    std::string_view sourceUri,
                                                                    std::int64_t maxContent) {
  std::lock_guard lock(mutex_);
  Use select(document_.get());
  select.text(1, subunitId);
  select.text(2, sourceUri);
  auto row = select.step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::nullopt;
  }
  StoredDocument found{select.summary(), {}};
  const std::int64_t rowid = select.integer(6);
  const std::int64_t wanted = std::clamp<std::int64_t>(maxContent, 0, found.summary.size);
  if (wanted == 0) {
    return found;
  }
  int opened = SQLITE_OK;
  const BlobHandle blob = openBlob(db_.get(), rowid, 0, opened);
  if (opened != SQLITE_OK) {
    return std::unexpected(sqliteError(db_.get(), "database error"));
  }
  found.content.resize(
      static_cast<std::size_t>(std::min<std::int64_t>(wanted, sqlite3_blob_bytes(blob.get()))));
  const int rc = sqlite3_blob_read(blob.get(), found.content.data(),
                                   static_cast<int>(found.content.size()), 0);
  if (rc != SQLITE_OK) {
    return std::unexpected(sqliteError(db_.get(), "database error"));
  }
  return found;
}

base::Result<std::vector<std::string>> DocumentStore::subunitsWith(std::string_view sourceUri,
                                                                   std::int64_t limit) {
  std::lock_guard lock(mutex_);
  Use select(subunitsWith_.get());
  select.text(1, sourceUri);
  select.integer(2, limit);
  std::vector<std::string> subunits;
  if (auto done = select.eachRow([&] { subunits.push_back(select.bytes(0)); }); !done) {
    return std::unexpected(done.error());
  }
  return subunits;
}

base::Result<SearchResults> DocumentStore::search(std::string_view text, std::int64_t offset,
                                                  std::int64_t limit) {
  const std::string query = searchQuery(text);
  SearchResults results;
  if (query.empty()) {
    return results;
  }
  std::lock_guard lock(mutex_);
  {
    Use count(searchCount_.get());
    count.text(1, query);
    if (auto row = count.step(); !row) {
      return std::unexpected(row.error());
    }
    results.matching = count.integer(0);
  }
  Use select(search_.get());
  select.text(1, query);
  select.integer(2, limit);
  select.integer(3, offset);
  auto done = select.eachRow([&] {
    results.hits.push_back({select.bytes(0), select.bytes(1), select.bytes(2), select.bytes(3)});
  });
  if (!done) {
    return std::unexpected(done.error());
  }
  return results;
}

}  // namespace kbpush::kbsink
