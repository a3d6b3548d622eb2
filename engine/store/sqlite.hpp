// A thin RAII layer over SQLite: a connection (`Db`), a prepared statement (`Stmt`) and a
// savepoint guard (`Savepoint`). Failures are `DbError` values; nothing throws.
//
// A connection and its statements are used by one thread at a time (the engine opens its
// connections without SQLite's mutex and guards each with the repository lock).
// A `Stmt` keeps its connection alive, so statements may outlive the `Db` that made them;
// the connection is closed when the last of them is gone.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"

namespace vell {

struct DbError {
  // SQLite's extended result code; SQLITE_ERROR for failures of this layer's own.
  int code = SQLITE_ERROR;
  // SQLite's message (sqlite3_errmsg) or this layer's own text.
  std::string message;
  // An outer text that names what was being done ("abrir /a/workspace.db"); empty when none.
  std::string context;

  // The context alone when there is one, else the message: what a command shows.
  const std::string& short_text() const { return context.empty() ? message : context; }
  // "context: message", or the message alone: what a log line shows.
  std::string text() const;
};

// A database error as a chain: its context (when it has one) over SQLite's message.
ErrorChain error_chain_from(const DbError& e);
// The whole text of a database error as a failed result, for callers whose errors are text.
inline std::unexpected<std::string> db_fail(const DbError& e) { return std::unexpected(e.text()); }

template <typename T>
using DbResult = std::expected<T, DbError>;

enum class Step : uint8_t { Row, Done };

class Stmt;

namespace sqlite_detail {
struct Conn;
}

class Db {
 public:
  // A closed connection.
  Db() = default;
  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) noexcept = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() = default;

  // sqlite3_open_v2 with the given SQLITE_OPEN_* flags. The error carries SQLite's code and
  // message; no connection is kept on failure.
  static DbResult<Db> open(const std::string& path, int flags);

  bool is_open() const { return conn_ != nullptr; }
  // Finalizes the cached statements and gives up this handle; the connection closes once no
  // `Stmt` holds it any more. Idempotent.
  void close();
  // The raw handle, for the odd call this layer does not wrap. REQUIRES: is_open().
  sqlite3* handle() const;

  // Runs a batch of statements separated by ";" (comments allowed); stops at the first error.
  DbResult<void> exec(const char* sql);
  DbResult<void> exec(const std::string& sql) { return exec(sql.c_str()); }

  // Compiles a fresh statement that is finalized when dropped.
  DbResult<Stmt> prepare(std::string_view sql);
  // A statement from the connection's cache (compiled on first use). When the `Stmt` is
  // dropped it is reset, its bindings cleared and it goes back to the cache, so hot
  // statements are compiled once. Several copies of one text may be out at a time.
  DbResult<Stmt> cached(std::string_view sql);

  // Cached statement, binds `args` to ?1.., steps until done. Rows, if any, are discarded.
  template <typename... Args>
  DbResult<void> run(std::string_view sql, const Args&... args);

  // The latest failure of this connection, as SQLite reports it.
  int last_error_code() const;
  std::string last_error_text() const;
  DbError last_error() const;

  DbResult<void> set_busy_timeout(int ms);
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // False while a transaction (or savepoint) is open.
  bool autocommit() const;

 private:
  friend class Stmt;
  friend class Savepoint;
  explicit Db(std::shared_ptr<sqlite_detail::Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<sqlite_detail::Conn> conn_;
};

// Something `Stmt::bind` accepts as SQL NULL.
struct DbNull {};
inline constexpr DbNull kDbNull{};

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const { return stmt_; }

  // ---- Binding: parameters count from 1. The bytes of texts and blobs are copied, except
  // under `Db::run`, whose arguments outlive the statement's run: there they are lent. ----
  DbResult<void> bind_null(int index);
  DbResult<void> bind_int64(int index, int64_t value);
  DbResult<void> bind_double(int index, double value);
  DbResult<void> bind_text(int index, std::string_view value);
  DbResult<void> bind_blob(int index, std::span<const uint8_t> value);
  DbResult<void> bind_blob(int index, std::string_view bytes);

  DbResult<void> bind(int index, DbNull) { return bind_null(index); }
  DbResult<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  template <std::integral T>
  DbResult<void> bind(int index, T value) {
    return bind_int64(index, static_cast<int64_t>(value));
  }
  template <std::floating_point T>
  DbResult<void> bind(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  // Text; `const char*` and std::string land here too.
  DbResult<void> bind(int index, std::string_view value) { return bind_text(index, value); }
  DbResult<void> bind(int index, const std::string& value) { return bind_text(index, value); }
  DbResult<void> bind(int index, const char* value) {
    return bind_text(index, std::string_view(value));
  }
  DbResult<void> bind(int index, std::span<const uint8_t> value) { return bind_blob(index, value); }
  DbResult<void> bind(int index, const std::vector<uint8_t>& value) {
    return bind_blob(index, std::span<const uint8_t>(value));
  }
  // None binds NULL.
  template <typename T>
  DbResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  DbResult<void> bind_all(const Args&... args);

  // ---- Running ----
  // Row: a row is ready to read; Done: the statement has finished.
  DbResult<Step> step();
  // Steps until done, discarding rows.
  DbResult<void> run();
  // Back to the start; bindings stay.
  void reset();
  void clear_bindings();

  // ---- Reading the current row: columns count from 0. ----
  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  // SQLite's own conversions apply (NULL reads 0, text is parsed).
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  // The column as text, NULL as empty; valid until the next step, reset or drop.
  std::string_view column_text(int col) const;
  // The column's bytes, NULL as empty; valid until the next step, reset or drop.
  std::span<const uint8_t> column_blob(int col) const;
  std::string_view column_blob_view(int col) const;

  // Strict reads: a value only when the column holds that storage class (text also must be
  // valid UTF-8); NULL and other classes read as none.
  std::optional<std::string_view> column_text_strict(int col) const;
  std::optional<int64_t> column_int64_strict(int col) const;
  // NULL reads as none; other classes are converted like the plain getters.
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<int64_t> column_opt_int64(int col) const;
  std::optional<double> column_opt_double(int col) const;

 private:
  friend class Db;
  using Bucket = std::vector<sqlite3_stmt*>;
  Stmt(std::shared_ptr<sqlite_detail::Conn> conn, sqlite3_stmt* stmt, Bucket* bucket)
      : conn_(std::move(conn)), stmt_(stmt), bucket_(bucket) {}
  DbError error_here(int rc) const;
  void release();

  std::shared_ptr<sqlite_detail::Conn> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  // The cache slot this statement returns to when dropped; null for a fresh statement.
  Bucket* bucket_ = nullptr;
  // Texts and blobs are bound without a copy: set only by `Db::run`, whose arguments outlive
  // the statement's run, after which the statement is reset and its bindings cleared.
  bool borrow_bytes_ = false;
};

// A named savepoint. Inside a transaction `begin` runs "SAVEPOINT name", `commit` runs
// "RELEASE name", and a guard dropped (or `rollback`-ed) before a successful commit runs
// "ROLLBACK TO name; RELEASE name", dropping any error of that. With no transaction open the
// guard is the transaction itself: "BEGIN IMMEDIATE", "COMMIT" and "ROLLBACK". Taking the write
// lock at the start lets the busy timeout wait for it; a deferred transaction that has read
// would get SQLITE_BUSY at its first write at once, with no wait, whenever another connection
// (the log checkpointer) holds the lock for a moment. Guards nest; an inner guard must end
// before the outer one. REQUIRES: the name is an SQL identifier ([A-Za-z_][A-Za-z0-9_]*).
class Savepoint {
 public:
  static DbResult<Savepoint> begin(Db& db, std::string_view name = "w");

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // On failure the guard stays active, so dropping it rolls back.
  DbResult<void> commit();
  // Undoes and ends the savepoint now; the first error is returned.
  DbResult<void> rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  Savepoint(std::shared_ptr<sqlite_detail::Conn> conn, std::string_view name, bool outermost)
      : conn_(std::move(conn)), name_(name), outermost_(outermost) {}
  std::shared_ptr<sqlite_detail::Conn> conn_;
  std::string name_;
  // Began the transaction ("BEGIN IMMEDIATE") rather than a savepoint inside one.
  bool outermost_ = false;
};

// ---- Template definitions --------------------------------------------------------------------

template <typename... Args>
DbResult<void> Stmt::bind_all(const Args&... args) {
  DbResult<void> result;
  int index = 0;
  // Stops at the first failure.
  ((result = result ? bind(++index, args) : result), ...);
  return result;
}

template <typename... Args>
DbResult<void> Db::run(std::string_view sql, const Args&... args) {
  DbResult<Stmt> stmt = cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->borrow_bytes_ = true;
  if (DbResult<void> bound = stmt->bind_all(args...); !bound) return bound;
  return stmt->run();
}

}  // namespace vell
