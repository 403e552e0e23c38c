// SQLite database files: the settings database and each volume's tree
// database are opened here.
//
//   auto [db, err] = CreateSQLiteDatabase(path, {"CREATE TABLE t (...);", ...});
//   if (err) return Wrap(err, "failed to open database - ");
//   auto [res, err2] = db->GetExecuter().Exec(
//       "REPLACE INTO t(k, v) VALUES($1, $2)", key, Blob(hash));
//   Row row = db->GetExecuter().QueryRow("SELECT v FROM t WHERE k = $1", key);
//   std::string v;
//   if (Error e = row.Scan(&v); Is(e, kErrNoRows)) { ... }
//
// Opening applies the connection settings (busy timeout 5000 ms, synchronous
// FULL, WAL journal, foreign keys on) and brings the schema up to date with a
// numbered list of migration scripts, all inside one transaction, recording
// the applied count in the table `version`. Every connection also gets the
// aggregate `md5_agg(blob, ...)`: the 16-byte MD5 of all its arguments of all
// rows, concatenated in the order the rows are fed to it.
//
// Statements take numbered parameters `$1`, `$2`, ... (a number may appear
// more than once); `?` and `?NNN` bind by position. Arguments are typed by
// their C++ type: integers (and bool) as INTEGER, floating point as REAL,
// strings as TEXT, `Blob` as BLOB, nullptr or an empty std::optional as NULL.
// Single statements are prepared once and cached per handle, so the hot
// statements of the tree database are compiled only once.
//
// A handle owns one connection and is used by one thread at a time; threads
// that need the same file open handles of their own (WAL lets readers run
// beside one writer; the busy timeout arbitrates writers). While a
// transaction is open, every statement of the handle runs inside it.
//
// Errors from SQLite are returned as new error values with SQLite's message
// and result code; callers wrap them but never compare them, except for the
// sentinels kErrNoRows, kErrDatabaseDamaged and kErrDatabaseNotWritable.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "platform/fs/private_files.h"

namespace strova::sinkkit {

// A single-row query that found no row, or an update or delete that a
// caller reports as having changed no row: "sql: no rows in result set".
extern const Error kErrNoRows;

// Wrapped (the text SQLite's own) by every error that says the file itself
// is no sound database: damaged ("database disk image is malformed"), not a
// database at all ("file is not a database") or of an unknown format.
extern const Error kErrDatabaseDamaged;

// Wrapped (the text SQLite's own, followed by the file) by every error that
// says the file cannot be written where it is: its disk is full ("database
// or disk is full") or read-only. No retry helps until space or write
// access comes back.
extern const Error kErrDatabaseNotWritable;

// Bytes bound as a BLOB (a plain string is bound as TEXT). Holds a view: the
// bytes must stay alive for the call that receives it.
struct Blob {
  std::string_view bytes;

  Blob() = default;
  explicit Blob(std::string_view b) : bytes(b) {}
  Blob(const void* data, size_t size)
      : bytes(static_cast<const char*>(data), size) {}
  // Any contiguous container of single bytes (std::array<uint8_t, 16>,
  // std::vector<uint8_t>, std::string, ...).
  template <class C>
    requires requires(const C& c) {
      { std::data(c) };
      { std::size(c) };
    } && (sizeof(*std::data(std::declval<const C&>())) == 1) &&
            (!std::is_convertible_v<const C&, std::string_view>)
  explicit Blob(const C& c) : Blob(std::data(c), std::size(c)) {}
};

// One statement argument. Built implicitly from the caller's values; holds
// views of strings and blobs, so it must not outlive them.
class SqlArg {
 public:
  enum class Kind : uint8_t { kNull, kInt, kReal, kText, kBlob, kOutOfRange };

  SqlArg(std::nullptr_t) : kind_(Kind::kNull) {}  // NOLINT: implicit by design
  template <class I>
    requires std::integral<I>
  SqlArg(I v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {  // NOLINT
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        kind_ = Kind::kOutOfRange;
      }
    }
  }
  SqlArg(double v) : kind_(Kind::kReal), d_(v) {}  // NOLINT
  SqlArg(float v) : kind_(Kind::kReal), d_(v) {}   // NOLINT
  SqlArg(std::string_view s) : kind_(Kind::kText), s_(s) {}  // NOLINT
  SqlArg(const std::string& s) : kind_(Kind::kText), s_(s) {}  // NOLINT
  SqlArg(const char* s)  // NOLINT
      : kind_(s ? Kind::kText : Kind::kNull), s_(s ? std::string_view(s) : std::string_view()) {}
  SqlArg(Blob b) : kind_(Kind::kBlob), s_(b.bytes) {}  // NOLINT
  template <class T>
  SqlArg(const std::optional<T>& o) : SqlArg(nullptr) {  // NOLINT
    if (o) *this = SqlArg(*o);
  }

  Kind kind() const { return kind_; }
  int64_t IntValue() const { return i_; }
  double RealValue() const { return d_; }
  std::string_view bytes() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

// The storage class of a result column (SQLite's numbering).
enum class ColumnType : int { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// A view of one result value; `bytes` holds text or blob bytes.
struct SqlValue {
  ColumnType type = ColumnType::kNull;
  int64_t i = 0;
  double d = 0;
  std::string_view bytes;
};

// The outcome of Exec.
struct ExecResult {
  // Rows inserted, updated or deleted by the (last) statement.
  int64_t rows_affected = 0;
  // The rowid of the most recent successful INSERT on the connection.
  int64_t last_insert_id = 0;
};

namespace detail {
struct Conn;
struct Stmt;

// Scan conversions. NULL converts only into std::optional (empty) and into
// std::vector<uint8_t> (empty); numbers read from text must be written in
// full; a REAL reads into an integer only when it is integral.
Error ScanColumn(int index, const SqlValue& v, int64_t* out);
Error ScanColumn(int index, const SqlValue& v, long long* out);
Error ScanColumn(int index, const SqlValue& v, int* out);
Error ScanColumn(int index, const SqlValue& v, uint64_t* out);
Error ScanColumn(int index, const SqlValue& v, bool* out);
Error ScanColumn(int index, const SqlValue& v, double* out);
Error ScanColumn(int index, const SqlValue& v, std::string* out);
Error ScanColumn(int index, const SqlValue& v, std::vector<uint8_t>* out);
template <class T>
Error ScanColumn(int index, const SqlValue& v, std::optional<T>* out) {
  if (v.type == ColumnType::kNull) {
    out->reset();
    return {};
  }
  T tmp{};
  Error e = ScanColumn(index, v, &tmp);
  if (!e) *out = std::move(tmp);
  return e;
}

Error ScanCountMismatch(int want, int got);

template <class Source, class... Ts>
Error ScanAll(const Source& src, Ts*... dest) {
  if (static_cast<int>(sizeof...(Ts)) != src.ColumnCount()) {
    return ScanCountMismatch(src.ColumnCount(), static_cast<int>(sizeof...(Ts)));
  }
  Error err;
  [[maybe_unused]] int i = 0;
  ((err = err ? err : ScanColumn(i, src.Value(i), dest), ++i), ...);
  return err;
}
}  // namespace detail

// The result rows of Query. Move-only; closes itself when it reaches the end,
// on an error and when destroyed.
//
//   auto [rows, err] = ex.Query("SELECT id, name FROM tree WHERE parent_id = $1", id);
//   if (err) return err;
//   while (rows.Next()) {
//     int64_t id; std::string name;
//     if (Error e = rows.Scan(&id, &name)) return e;
//   }
//   if (Error e = rows.Err()) return e;
//
// Views returned by the accessors are valid until the next Next or Close.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Advances to the next row; false at the end or on an error (see Err).
  bool Next();
  // The error that ended the iteration, if any.
  const Error& Err() const { return err_; }
  // Releases the statement; safe to call more than once.
  void Close();

  // Accessors of the current row (after Next returned true).
  int ColumnCount() const;
  SqlValue Value(int col) const;
  ColumnType Type(int col) const { return Value(col).type; }
  int64_t Int64(int col) const;
  // Text or blob bytes; empty for NULL.
  std::string_view Bytes(int col) const { return Value(col).bytes; }

  // Converts the current row's columns into the destinations, one per
  // column (see detail::ScanColumn for the conversions).
  template <class... Ts>
  Error Scan(Ts*... dest) const {
    if (!has_row_) return NoRowError();
    return detail::ScanAll(*this, dest...);
  }

 private:
  friend class QueryExecuter;
  Error NoRowError() const;

  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::Stmt> stmt_;
  bool first_pending_ = false;  // the first row was stepped by Query
  bool has_row_ = false;
  Error err_;
};

// The result of QueryRow: its first row, copied, or the error of the query.
class Row {
 public:
  // kErrNoRows when the query found no row; the query's error when it failed.
  template <class... Ts>
  Error Scan(Ts*... dest) const {
    if (err_) return err_;
    return detail::ScanAll(*this, dest...);
  }
  const Error& Err() const { return err_; }

  int ColumnCount() const { return static_cast<int>(values_.size()); }
  SqlValue Value(int col) const;

 private:
  friend class QueryExecuter;
  struct Stored {
    ColumnType type;
    int64_t i;
    double d;
    size_t offset;
    size_t size;
  };
  Error err_;
  std::vector<Stored> values_;
  std::string buf_;  // the text and blob bytes of all columns
};

// Runs statements on a handle's connection (inside its open transaction when
// there is one). A cheap value; it keeps the connection's state alive, and
// after the handle is closed every call fails with "sql: database is closed".
class QueryExecuter {
 public:
  // Runs every statement of `sql` (several may be separated by semicolons;
  // each binds the parameters it names) and discards result rows.
  template <class... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    const std::array<SqlArg, sizeof...(A)> a{SqlArg(args)...};
    return ExecArgs(sql, a);
  }
  // Runs one statement and returns its rows.
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    const std::array<SqlArg, sizeof...(A)> a{SqlArg(args)...};
    return QueryArgs(sql, a);
  }
  // Runs one statement and keeps a copy of its first row. Statements with
  // RETURNING have made all their changes when it returns.
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... args) {
    const std::array<SqlArg, sizeof...(A)> a{SqlArg(args)...};
    return QueryRowArgs(sql, a);
  }

  Result<ExecResult> ExecArgs(std::string_view sql, std::span<const SqlArg> args);
  Result<Rows> QueryArgs(std::string_view sql, std::span<const SqlArg> args);
  Row QueryRowArgs(std::string_view sql, std::span<const SqlArg> args);

 private:
  friend class SQLiteDatabase;
  explicit QueryExecuter(std::shared_ptr<detail::Conn> c) : conn_(std::move(c)) {}
  std::shared_ptr<detail::Conn> conn_;
};

class SQLiteDatabase {
 public:
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;
  // Closes the connection if Close was not called (an open transaction is
  // rolled back, not committed).
  ~SQLiteDatabase();

  // What every statement of the handle runs through; take it per statement.
  QueryExecuter GetExecuter() const { return QueryExecuter(conn_); }

  // Begins a (deferred) transaction. "transcation is already opened" when
  // one is open; a failure to begin stores nothing.
  Error StartTransaction();
  // Commits the open transaction and forgets it, also when the commit fails;
  // a failed commit is rolled back, so the handle never stays inside a dead
  // transaction. "transcation is not opened" when none is open.
  Error CommitTransaction();
  // Rolls the open transaction back and forgets it, also when that fails.
  Error RollbackTransaction();
  // Start; action; rollback (its error ignored) and the action's error when
  // the action fails, else the commit's result.
  Error WithTransaction(const std::function<Error()>& action);
  bool InTransaction() const { return transaction_; }
  // Writes the open transaction's changed pages to the database's files
  // (the -wal file) without committing them: a disk that cannot take them
  // fails here (kErrDatabaseNotWritable), and the transaction stays open,
  // to be rolled back. Outside a transaction it does nothing.
  Error WriteOut();

  // Closes the connection. Rows still open fail with "sql: database is
  // closed" from then on. A second call does nothing.
  Error Close();

 private:
  friend Result<std::unique_ptr<SQLiteDatabase>> CreateSQLiteDatabase(
      const std::string& path, const std::vector<std::string>& scripts);
  friend Result<std::unique_ptr<SQLiteDatabase>> CreateSQLiteDatabaseIn(
      std::shared_ptr<const platform::fs::HeldFolder> folder, const std::string& name,
      const std::vector<std::string>& scripts);
  static Result<std::unique_ptr<SQLiteDatabase>> Open(
      const std::string& name, const char* vfs, std::shared_ptr<const platform::fs::HeldFolder> folder,
      const std::vector<std::string>& scripts);
  explicit SQLiteDatabase(std::shared_ptr<detail::Conn> c) : conn_(std::move(c)) {}
  Error Migrate(const std::vector<std::string>& scripts);

  std::shared_ptr<detail::Conn> conn_;
  bool transaction_ = false;
};

// Opens (creating when missing; its folder must exist) the database file at
// `path`, applies the connection settings and the migration scripts not yet
// applied, and returns the handle. Errors are SQLite's, unwrapped; on any
// error the connection is closed and no handle is returned. A failing script
// leaves the file as it was before the call. A link at the path is refused.
Result<std::unique_ptr<SQLiteDatabase>> CreateSQLiteDatabase(
    const std::string& path, const std::vector<std::string>& scripts);

// The same for the file `name` inside a verified private folder, which the
// handle keeps open for its whole life and reaches only through that
// descriptor: renaming the folder or putting a link in its place afterwards
// cannot move the database, its -wal or its -shm file elsewhere. The file is
// created owner-only (0600) when absent; an existing file (and any -wal or
// -shm file) must be a regular file of the agent with a single name, and is
// made owner-only. Nothing here opens the file outside SQLite, so the
// locks of other open handles of the same file stay intact.
Result<std::unique_ptr<SQLiteDatabase>> CreateSQLiteDatabaseIn(
    std::shared_ptr<const platform::fs::HeldFolder> folder, const std::string& name,
    const std::vector<std::string>& scripts);

}  // namespace strova::sinkkit
