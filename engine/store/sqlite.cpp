/*
 * Wraps the SQLite C API so that connections, statements and transactions end with the objects
 * that hold them. A `Db`, its statements and its savepoints share one `Conn` by shared_ptr, and
 * the raw handle closes when the last of them lets go. A cached statement leaves its bucket in
 * `Db::cached`, is bound and stepped by its `Stmt`, and returns through `Stmt::release`. SQLite
 * failures become `DbError` values, while misuse such as finishing a savepoint twice panics.
 */
#include "engine/store/sqlite.hpp"

#include <functional>
#include <unordered_map>

#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"

namespace vell {
namespace sqlite_detail {

// `is_transparent`, together with `std::equal_to<>` in the map, lets `Db::cached` look up a
// string_view without building a std::string on each hit.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Bounds of the statement cache: texts built at run time must not grow it without end.
inline constexpr size_t kMaxCachedTexts = 256;
// Counts idle statements only: any number of one text may be out, and those coming back to a full
// bucket are finalized.
inline constexpr size_t kMaxIdlePerText = 4;

struct Conn {
  sqlite3* db = nullptr;
  // Idle compiled statements by SQL text. Buckets are never erased while the connection
  // lives, because statements that are out point at theirs.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> cache;
  // Set by Db::close: statements coming back are finalized instead of kept.
  bool closing = false;

  // Empties the buckets but keeps the map entries, since a statement still out would otherwise
  // return through a dangling bucket pointer.
  void finalize_cached() {
    for (auto& [sql, stmts] : cache) {
      for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
      stmts.clear();
    }
  }
  // Statements go first: sqlite3_close_v2 would keep the connection alive, unusable but not freed,
  // while any were left.
  ~Conn() {
    finalize_cached();
    sqlite3_close_v2(db);
  }
};

}  // namespace sqlite_detail

namespace {

DbError closed_error() { return DbError{SQLITE_MISUSE, "la conexión está cerrada", {}}; }

// The message is that of the latest call on `db`, so build the error before making another call
// there. Without a handle the text comes from the code alone.
DbError conn_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DbError{rc, msg ? msg : sqlite3_errstr(rc), {}};
}

// Savepoint names are pasted into SQL, where nothing can be bound, so this test is what keeps them
// a single word. "w1" passes; "1w", "a b" and the empty name do not.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// Looks at what follows the first statement. "SELECT 1; \n" passes, but a trailing comment counts
// as more text, so "SELECT 1; -- x" is refused.
bool only_separators(const char* p, const char* end) {
  for (; p < end; ++p) {
    char c = *p;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// The length is passed explicitly, so `sql` need not end in a NUL. On success the caller owns the
// statement.
DbResult<sqlite3_stmt*> compile(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(conn_error(db, rc));
  // Blank or comment-only text compiles without an error and yields no statement.
  if (stmt == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "sentencia vacía", {}});
  // One statement per Stmt: a second one would be silently ignored.
  if (tail && !only_separators(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return std::unexpected(DbError{SQLITE_MISUSE, "más de una sentencia", {}});
  }
  return stmt;
}

}  // namespace

ErrorChain error_chain_from(const DbError& e) {
  ErrorChain chain(e.message);
  if (!e.context.empty()) return std::move(chain).context(e.context);
  return chain;
}

std::string DbError::text() const {
  if (context.empty()) return message;
  std::string out;
  out.reserve(context.size() + 2 + message.size());
  out += context;
  out += ": ";
  out += message;
  return out;
}

// ---- Db ---------------------------------------------------------------------------------------

DbResult<Db> Db::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Message and code are read before the close below, which frees the handle they come from.
    // SQLite usually hands back a handle even when opening fails, so it must be closed here too.
    DbError err = conn_error(raw, rc);
    // Extended codes are not switched on yet, so `rc` is just the primary code.
    err.code = raw ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(err));
  }
  // From here on the codes SQLite returns are extended ones, which is what lets `Stmt::error_here`
  // use `rc` as it comes.
  sqlite3_extended_result_codes(raw, 1);
  auto conn = std::make_shared<sqlite_detail::Conn>();
  conn->db = raw;
  return Db(std::move(conn));
}

void Db::close() {
  if (!conn_) return;
  // Only idle statements can be finalized here. Those still out hold the same `Conn`, see
  // `closing` when released and are finalized then.
  conn_->finalize_cached();
  conn_->closing = true;
  conn_.reset();
}

sqlite3* Db::handle() const {
  if (!conn_) VELL_PANIC("sqlite: handle of a closed connection");
  return conn_->db;
}

DbResult<void> Db::exec(const char* sql) {
  if (!conn_) return std::unexpected(closed_error());
  char* errmsg = nullptr;
  int rc = sqlite3_exec(conn_->db, sql, nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return {};
  DbError err{sqlite3_extended_errcode(conn_->db), errmsg ? errmsg : sqlite3_errstr(rc), {}};
  // SQLite allocated the message; `err` has its own copy by now.
  sqlite3_free(errmsg);
  return std::unexpected(std::move(err));
}

DbResult<Stmt> Db::prepare(std::string_view sql) {
  if (!conn_) return std::unexpected(closed_error());
  DbResult<sqlite3_stmt*> stmt = compile(conn_->db, sql, 0);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Stmt(conn_, *stmt, nullptr);
}

// Never evicts: once 256 texts are known, a new one gets a plain `prepare` and is compiled on each
// call, while the known ones keep their buckets.
DbResult<Stmt> Db::cached(std::string_view sql) {
  if (!conn_) return std::unexpected(closed_error());
  auto& cache = conn_->cache;
  auto it = cache.find(sql);
  if (it == cache.end()) {
    if (cache.size() >= sqlite_detail::kMaxCachedTexts) return prepare(sql);
    it = cache.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  }
  // Safe to point at from a `Stmt`: a rehash of an unordered_map moves no elements.
  std::vector<sqlite3_stmt*>& bucket = it->second;
  if (!bucket.empty()) {
    sqlite3_stmt* stmt = bucket.back();
    // Taken out of the bucket while in use, so two `Stmt` objects never share one statement; a
    // second request for the text meanwhile compiles another.
    bucket.pop_back();
    return Stmt(conn_, stmt, &bucket);
  }
  // The flag tells SQLite that the statement will be kept long, so it spares the small lookaside
  // memory.
  DbResult<sqlite3_stmt*> stmt = compile(conn_->db, sql, SQLITE_PREPARE_PERSISTENT);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Stmt(conn_, *stmt, &bucket);
}

int Db::last_error_code() const {
  return conn_ ? sqlite3_extended_errcode(conn_->db) : SQLITE_MISUSE;
}

std::string Db::last_error_text() const {
  return conn_ ? sqlite3_errmsg(conn_->db) : closed_error().message;
}

DbError Db::last_error() const { return DbError{last_error_code(), last_error_text(), {}}; }

DbResult<void> Db::set_busy_timeout(int ms) {
  if (!conn_) return std::unexpected(closed_error());
  int rc = sqlite3_busy_timeout(conn_->db, ms);
  if (rc != SQLITE_OK) return std::unexpected(conn_error(conn_->db, rc));
  return {};
}

int64_t Db::changes() const { return conn_ ? sqlite3_changes64(conn_->db) : 0; }

int64_t Db::last_insert_rowid() const { return conn_ ? sqlite3_last_insert_rowid(conn_->db) : 0; }

// A closed connection has no transaction open, hence true.
bool Db::autocommit() const { return conn_ ? sqlite3_get_autocommit(conn_->db) != 0 : true; }

// ---- Stmt -------------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bucket_(std::exchange(other.bucket_, nullptr)),
      borrow_bytes_(std::exchange(other.borrow_bytes_, false)) {}

// The statement held so far is released first and may go back to its cache. Without the self check
// that would drop the very statement being assigned.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bucket_ = std::exchange(other.bucket_, nullptr);
    borrow_bytes_ = std::exchange(other.borrow_bytes_, false);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// Ends the hold on the statement: back to its bucket, or finalized if it is uncached, the
// connection is closing or four are already idle. Reset comes before clearing, as a statement in
// mid-run still holds its locks. Clearing also drops the pointers to bytes lent by `Db::run`.
void Stmt::release() {
  if (stmt_) {
    if (bucket_ && !conn_->closing && bucket_->size() < sqlite_detail::kMaxIdlePerText) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      bucket_->push_back(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
  }
  bucket_ = nullptr;
  borrow_bytes_ = false;
  // Must come last: this may destroy the `Conn`, and with it the bucket and the database handle
  // used above.
  conn_.reset();
}

DbError Stmt::error_here(int rc) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  DbError err = conn_error(db, rc);
  err.code = rc;
  return err;
}

// Returns from the enclosing method on every path, so nothing after a use of it runs.
#define VELL_BIND_CHECK(call)                                      \
  do {                                                             \
    if (!stmt_) return std::unexpected(closed_error());            \
    int rc_ = (call);                                              \
    if (rc_ != SQLITE_OK) return std::unexpected(error_here(rc_)); \
    return {};                                                     \
  } while (0)

DbResult<void> Stmt::bind_null(int index) { VELL_BIND_CHECK(sqlite3_bind_null(stmt_, index)); }

DbResult<void> Stmt::bind_int64(int index, int64_t value) {
  VELL_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
}

DbResult<void> Stmt::bind_double(int index, double value) {
  VELL_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call; SQLITE_STATIC keeps the pointer,
// which must then stay valid until the binding is cleared.
DbResult<void> Stmt::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty text must stay a text.
  VELL_BIND_CHECK(sqlite3_bind_text64(stmt_, index, value.data() ? value.data() : "", value.size(),
                                      borrow_bytes_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
}

DbResult<void> Stmt::bind_blob(int index, std::span<const uint8_t> value) {
  // An empty blob is a zero-length blob, not NULL.
  if (value.empty()) VELL_BIND_CHECK(sqlite3_bind_zeroblob(stmt_, index, 0));
  VELL_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(),
                                      borrow_bytes_ ? SQLITE_STATIC : SQLITE_TRANSIENT));
}

DbResult<void> Stmt::bind_blob(int index, std::string_view bytes) {
  return bind_blob(index, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   bytes.size()));
}

#undef VELL_BIND_CHECK

// Any code but ROW and DONE is a failure, SQLITE_BUSY included; there is no retry here.
DbResult<Step> Stmt::step() {
  if (!stmt_) return std::unexpected(closed_error());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return std::unexpected(error_here(rc));
}

DbResult<void> Stmt::run() {
  for (;;) {
    DbResult<Step> s = step();
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s == Step::Done) return {};
  }
}

// The code sqlite3_reset returns is ignored because it repeats the failure of the last step, which
// `step` has already reported.
void Stmt::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

void Stmt::clear_bindings() {
  if (stmt_) sqlite3_clear_bindings(stmt_);
}

int Stmt::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

// Like the getters below, passes `stmt_` on unchecked: call it only after `step` gave a row.
int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

// The text is fetched before its length: fetching may convert the value to UTF-8, and the byte
// count must be that of the converted text. Taking the count also keeps embedded NULs.
std::string_view Stmt::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// SQLite gives a null pointer for a zero-length blob as well as for NULL; use `column_type` to
// tell them apart.
std::span<const uint8_t> Stmt::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (!p) return {};
  return std::span<const uint8_t>(static_cast<const uint8_t*>(p),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Stmt::column_blob_view(int col) const {
  std::span<const uint8_t> b = column_blob(col);
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The type is checked before the text is fetched, since a conversion can leave the reported type
// undefined.
std::optional<std::string_view> Stmt::column_text_strict(int col) const {
  if (column_type(col) != SQLITE_TEXT) return std::nullopt;
  std::string_view text = column_text(col);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The text "12" reads as none here, where `column_int64` would give 12.
std::optional<int64_t> Stmt::column_int64_strict(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return column_int64(col);
}

// Returns a copy, which stays valid after the next step, unlike the view from `column_text`.
std::optional<std::string> Stmt::column_opt_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return std::string(column_text(col));
}

std::optional<int64_t> Stmt::column_opt_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::optional<double> Stmt::column_opt_double(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_double(col);
}

// ---- Savepoint --------------------------------------------------------------------------------

namespace {

// Takes the `Conn` rather than a `Db`, because a savepoint keeps only the former and can outlive
// the `Db` it began on.
DbResult<void> exec_on(sqlite_detail::Conn& conn, const std::string& sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(conn.db, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return {};
  DbError err{sqlite3_extended_errcode(conn.db), errmsg ? errmsg : sqlite3_errstr(rc), {}};
  sqlite3_free(errmsg);
  return std::unexpected(std::move(err));
}

}  // namespace

DbResult<Savepoint> Savepoint::begin(Db& db, std::string_view name) {
  if (!is_identifier(name)) VELL_PANIC("sqlite: savepoint name is not an identifier");
  if (!db.conn_) return std::unexpected(closed_error());
  // Autocommit is on exactly when no transaction is open. So a first guard runs "BEGIN IMMEDIATE"
  // and one nested in it "SAVEPOINT w"; nested guards may share a name, as SQLite picks the most
  // recent match.
  const bool outermost = sqlite3_get_autocommit(db.conn_->db) != 0;
  std::string sql = outermost ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + std::string(name);
  if (DbResult<void> r = exec_on(*db.conn_, sql); !r) return std::unexpected(std::move(r.error()));
  // Built only after the SQL succeeded, so no guard ever rolls back something that did not begin.
  return Savepoint(db.conn_, name, outermost);
}

// Leaves `other` without a connection, so its destructor rolls nothing back.
Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(std::move(other.conn_)), name_(std::move(other.name_)), outermost_(other.outermost_) {}

Savepoint::~Savepoint() {
  if (conn_) (void)rollback();
}

// `conn_` is dropped only on success; after a failed COMMIT the caller may try again or let the
// guard roll back.
DbResult<void> Savepoint::commit() {
  if (!conn_) VELL_PANIC("sqlite: commit of a finished savepoint");
  std::string sql = outermost_ ? std::string("COMMIT") : "RELEASE " + name_;
  if (DbResult<void> r = exec_on(*conn_, sql); !r) return r;
  conn_.reset();
  return {};
}

DbResult<void> Savepoint::rollback() {
  if (!conn_) VELL_PANIC("sqlite: rollback of a finished savepoint");
  // "ROLLBACK TO" undoes the changes but leaves the savepoint open; the RELEASE takes it off the
  // stack.
  std::string sql = outermost_ ? std::string("ROLLBACK") : "ROLLBACK TO " + name_ + "; RELEASE " + name_;
  DbResult<void> r = exec_on(*conn_, sql);
  // Dropped even on failure, so the destructor does not roll back a second time.
  conn_.reset();
  return r;
}

}  // namespace vell
