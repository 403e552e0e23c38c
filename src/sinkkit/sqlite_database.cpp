#include "sinkkit/sqlite_database.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/text.h"

namespace strova::sinkkit {

// QueryRow reports this when the statement yields nothing, and Migrate tests for it with Is.
const Error kErrNoRows = Error::New("sql: no rows in result set");
// SqliteError wraps corrupt, not-a-database and format codes in this error so that callers can
// test for a damaged file.
const Error kErrDatabaseDamaged = Error::New("database file is damaged");
// Wraps full-disk and read-only codes, and I/O or open failures whose system errno is ENOSPC,
// EDQUOT or EROFS.
const Error kErrDatabaseNotWritable = Error::New("database file cannot be written");

namespace {

// A function-local static, so the error is built on first use rather than during static
// initialization.
const Error& ErrClosed() {
  static const Error kE = Error::New("sql: database is closed");
  return kE;
}

// `folder`: the held folder the file was opened in, if it was; SQLite knows
// the file only by its /proc/self/fd path, which means nothing outside the
// process, so messages name it by the folder's own name.
Error SqliteError(sqlite3* db, int rc, const platform::fs::HeldFolder* folder = nullptr) {
  // A call that leaves no message of its own (a cache flush) is told by its
  // code.
  const bool own = db != nullptr && (sqlite3_errcode(db) == rc || sqlite3_extended_errcode(db) == rc);
  const char* msg = own ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The text is the message followed by the code in parentheses, which may be an extended code.
  std::string text = StrFormat("%s (%d)", msg, rc);
  // Result codes may be extended ones; the primary code is the low byte.
  const int primary = rc & 0xff;
  // A full disk, a failed write, a file system sent read-only, a file that
  // cannot be opened: the operator needs to know which file.
  if (db != nullptr && (primary == SQLITE_FULL || primary == SQLITE_IOERR ||
                        primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN)) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && *file != '\0') {
      std::string_view name = file;
      // The leading slash of the remainder is kept: a file "tree.db" in the held folder ends the
      // message with the folder's shown name, then "/tree.db".
      if (folder != nullptr && name.starts_with(folder->path() + "/")) {
        text += ": " + folder->Shown();
        text += name.substr(folder->path().size());
      } else {
        text += StrFormat(": %s", file);
      }
    }
  }
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT) {
    return WrapText(kErrDatabaseDamaged, std::move(text));
  }
  // A write that failed for want of space or of write access, also when
  // SQLite reports it as an I/O error or a file it could not open.
  const int sys =
      db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) ? sqlite3_system_errno(db) : 0;
  // sys is read only for I/O and open failures; for any other code it stays 0 and cannot match.
  if (primary == SQLITE_FULL || primary == SQLITE_READONLY || sys == ENOSPC || sys == EDQUOT || sys == EROFS) {
    return WrapText(kErrDatabaseNotWritable, std::move(text));
  }
  // Any other failure is a plain error that matches neither sentinel.
  return Error::New(std::move(text));
}

// Past the statements of a text: blanks, semicolons and comments only.
bool OnlyTrivia(std::string_view s) {
  // Applied to the tail after the first prepared statement: true means the text held a single
  // statement. An unterminated block comment counts as running to the end.
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      // Any other character starts another statement, which makes the text a script.
      return false;
    }
  }
  return true;
}

// ---- md5_agg ---------------------------------------------------------------

struct Md5AggState {
  // SQLite zeroes the aggregate context when it first allocates it, so null means the digest has
  // not been started yet.
  EVP_MD_CTX* md;
};

// Names the storage class of a non-blob argument in the step error; blobs never reach it.
const char* StorageClassName(int type) {
  switch (type) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_TEXT: return "text";
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    default: return "unknown";
  }
}

// Feeds each argument's bytes, in order, into one MD5 state per group. A non-blob argument fails
// the call, and the arguments before it in that row are already hashed.
void Md5AggStep(sqlite3_context* c, int argc, sqlite3_value** argv) {
  // Passing a size allocates the zeroed state on the group's first row.
  auto* st = static_cast<Md5AggState*>(sqlite3_aggregate_context(c, sizeof(Md5AggState)));
  if (st == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  if (st->md == nullptr) {
    st->md = EVP_MD_CTX_new();
    if (st->md == nullptr || EVP_DigestInit_ex(st->md, EVP_md5(), nullptr) != 1) {
      sqlite3_result_error(c, "md5_agg: cannot initialise MD5", -1);
      return;
    }
  }
  for (int i = 0; i < argc; ++i) {
    int type = sqlite3_value_type(argv[i]);
    if (type != SQLITE_BLOB) {
      std::string msg = StrFormat("function did not return a valid driver.Value: %s",
                                  StorageClassName(type));
      sqlite3_result_error(c, msg.c_str(), static_cast<int>(msg.size()));
      return;
    }
    const void* p = sqlite3_value_blob(argv[i]);
    int n = sqlite3_value_bytes(argv[i]);
    // Zero-length blobs add nothing, so rows of x'' hash like empty input.
    if (n > 0) EVP_DigestUpdate(st->md, p, static_cast<size_t>(n));
  }
}

// Writes the digest of `md` (or of empty input when there is none) as the
// result; `md` itself is left untouched.
void Md5AggResult(sqlite3_context* c, const EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok;
  if (md == nullptr) {
    // No row was stepped, so the result is the MD5 of zero bytes.
    ok = EVP_Digest("", 0, digest, &len, EVP_md5(), nullptr) == 1;
  } else {
    // Finalizing a copy leaves the running state usable, which Md5AggValue needs as a window moves
    // on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, md) == 1 &&
         EVP_DigestFinal_ex(copy, digest, &len) == 1;
    EVP_MD_CTX_free(copy);
  }
  if (!ok) {
    sqlite3_result_error(c, "md5_agg: cannot compute MD5", -1);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the digest before the stack buffer goes away.
  sqlite3_result_blob(c, digest, static_cast<int>(len), SQLITE_TRANSIENT);
}

void Md5AggValue(sqlite3_context* c) {
  // Size zero asks for the existing state without allocating; it is null when no row was stepped.
  auto* st = static_cast<Md5AggState*>(sqlite3_aggregate_context(c, 0));
  Md5AggResult(c, st ? st->md : nullptr);
}

// Also runs when a statement is abandoned after a failed step, so it is
// where the digest state is freed.
void Md5AggFinal(sqlite3_context* c) {
  auto* st = static_cast<Md5AggState*>(sqlite3_aggregate_context(c, 0));
  Md5AggResult(c, st ? st->md : nullptr);
  if (st != nullptr) {
    // The running context is freed only here.
    EVP_MD_CTX_free(st->md);
    st->md = nullptr;
  }
}

// Rows leaving a window frame stay in the digest.
void Md5AggInverse(sqlite3_context*, int, sqlite3_value**) {}

// Registered as a window function taking any number of arguments, so md5_agg works both as a plain
// aggregate and with OVER.
int RegisterMd5Agg(sqlite3* db) {
  return sqlite3_create_window_function(db, "md5_agg", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                        nullptr, Md5AggStep, Md5AggFinal, Md5AggValue,
                                        Md5AggInverse, nullptr);
}

// A transparent hash, together with std::equal_to<> in the cache map, lets find take a string_view
// without building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// When the cache reaches this size, Acquire drops every idle entry before it adds a new one.
constexpr size_t kMaxCachedStatements = 256;

}  // namespace

// ---- connection and statements ---------------------------------------------

namespace detail {

// Owns one prepared statement and finalizes it on destruction; the cache, a Lease and Rows share
// it through shared_ptr.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // For each parameter index (from 1), the number of the argument it takes.
  std::vector<int> param_nums;
  // The highest $N used, which must equal the argument count: $1 and $3 alone still need three
  // arguments.
  int max_param = 0;
  // Set while the statement is leased, so Acquire never hands the same cached statement to a
  // second user.
  bool busy = false;
  bool cached = false;

  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
};

// Shared through shared_ptr by the database, its executers and any open Rows, so the handle
// outlives Rows that are still stepping.
struct Conn {
  // The folder the file was opened in, when it was; declared first so that
  // it is let go only after the connection is gone.
  std::shared_ptr<const platform::fs::HeldFolder> folder;
  sqlite3* db = nullptr;
  bool closed = false;
  // Keys are the exact SQL text, so texts that differ only in whitespace get separate entries.
  std::unordered_map<std::string, std::shared_ptr<Stmt>, StringHash, std::equal_to<>> cache;

  ~Conn() { CloseNow(); }

  // Idle statements are finalized now; those held by open Rows when their
  // Rows let go (sqlite3_close_v2 keeps the connection until then).
  int CloseNow() {
    // Repeat calls return SQLITE_OK, so the destructor does nothing after an explicit close.
    if (closed) return SQLITE_OK;
    closed = true;
    // Clearing first drops the cache's references, so statements that nothing else holds are
    // finalized before the close.
    cache.clear();
    int rc = sqlite3_close_v2(db);
    db = nullptr;
    return rc;
  }
};

}  // namespace detail

using detail::Conn;
using detail::Stmt;

namespace {

// Records which argument each parameter takes. Names starting with ? keep their position index;
// any other name must be a positive decimal after its first character. Example: "$2, $1" maps
// index 1 to argument 2 and index 2 to argument 1, with max_param 2.
Error MapParams(Stmt& st) {
  int n = sqlite3_bind_parameter_count(st.s);
  st.param_nums.resize(static_cast<size_t>(n));
  st.max_param = 0;
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(st.s, i);
    int num = i;
    if (name != nullptr && name[0] != '?') {
      std::string_view digits(name + 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
      // from_chars takes no plus sign, and the end check rejects trailing text such as "$1a".
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || num < 1) {
        return Error::New(StrFormat("unsupported parameter %s: parameters are $1, $2, ...", name));
      }
    }
    st.param_nums[static_cast<size_t>(i - 1)] = num;
    if (num > st.max_param) st.max_param = num;
  }
  return {};
}

// SQLITE_STATIC for statements that finish inside the call; SQLITE_TRANSIENT
// for rows that are stepped after the arguments are gone.
Error Bind(const Conn& c, const Stmt& st, std::span<const SqlArg> args, bool copy) {
  auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (size_t i = 0; i < st.param_nums.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int num = st.param_nums[i];
    // Mainly reached from ExecScript, which checks each statement against the whole argument list
    // rather than against its own count.
    if (static_cast<size_t>(num) > args.size()) {
      return Error::New(StrFormat("missing argument for parameter %s",
                                  sqlite3_bind_parameter_name(st.s, idx)
                                      ? sqlite3_bind_parameter_name(st.s, idx)
                                      : "?"));
    }
    const SqlArg& a = args[static_cast<size_t>(num - 1)];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case SqlArg::Kind::kNull:
        rc = sqlite3_bind_null(st.s, idx);
        break;
      case SqlArg::Kind::kInt:
        rc = sqlite3_bind_int64(st.s, idx, a.IntValue());
        break;
      case SqlArg::Kind::kReal:
        rc = sqlite3_bind_double(st.s, idx, a.RealValue());
        break;
      case SqlArg::Kind::kText: {
        std::string_view b = a.bytes();
        // A null pointer would bind NULL; an empty text is still a text.
        rc = sqlite3_bind_text64(st.s, idx, b.data() ? b.data() : "", b.size(), destructor,
                                 SQLITE_UTF8);
        break;
      }
      case SqlArg::Kind::kBlob: {
        std::string_view b = a.bytes();
        // An empty blob is bound as a zero-length zeroblob, so it stays a blob rather than
        // becoming NULL.
        rc = b.empty() ? sqlite3_bind_zeroblob(st.s, idx, 0)
                       : sqlite3_bind_blob64(st.s, idx, b.data(), b.size(), destructor);
        break;
      }
      // Unsigned values that do not fit a signed 64-bit integer are refused rather than wrapped.
      case SqlArg::Kind::kOutOfRange:
        return Error::New(StrFormat("argument %d: unsigned values above 2^63-1 are not supported",
                                    num));
    }
    if (rc != SQLITE_OK) return SqliteError(c.db, rc, c.folder.get());
  }
  return {};
}

Error ArgCountError(int want, size_t got) {
  return Error::New(StrFormat("sql: expected %d arguments, got %zu", want, got));
}

// A statement taken for one use; reset and returned to the cache (or
// finalized when uncached) on release.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<Stmt> st) : st_(std::move(st)) {}
  Lease(Lease&& o) noexcept : st_(std::move(o.st_)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      // Releasing the statement held now keeps it from staying marked busy.
      Release(false);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Lease() { Release(false); }

  Stmt* Get() const { return st_.get(); }
  // Hands ownership to Rows; the moved-from lease then has nothing to release.
  std::shared_ptr<Stmt> Take() { return std::move(st_); }

  // `closed`: the connection is gone; the statement is only finalized.
  void Release(bool closed) {
    if (!st_) return;
    // Resetting and clearing the bindings readies a cached statement for the next Acquire; after
    // close there is no handle to call.
    if (!closed) {
      sqlite3_reset(st_->s);
      sqlite3_clear_bindings(st_->s);
    }
    st_->busy = false;
    // When no cache entry holds the statement (an uncached twin, or after close), dropping this
    // last reference finalizes it.
    st_.reset();
  }

 private:
  std::shared_ptr<Stmt> st_;
};

// Outcome of preparing a text: a statement to run, nothing at all (empty
// text), or a multi-statement script to run piece by piece.
struct Acquired {
  // At most one of err, script and empty is set; when none is, lease holds a statement marked
  // busy.
  Lease lease;
  bool empty = false;
  bool script = false;
  Error err;
};

// Hands out the cached statement for this text when it is idle; otherwise prepares the text and
// sorts it into error, script, empty or single statement.
Acquired Acquire(Conn& c, std::string_view sql) {
  Acquired out;
  auto it = c.cache.find(sql);
  if (it != c.cache.end() && !it->second->busy) {
    it->second->busy = true;
    out.lease = Lease(it->second);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) {
    out.err = SqliteError(c.db, rc, c.folder.get());
    sqlite3_finalize(s);
    return out;
  }
  // tail points just past the first statement; what follows it decides whether the text is a
  // script.
  std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  if (!OnlyTrivia(rest)) {
    sqlite3_finalize(s);
    // Scripts are never cached, so ExecScript prepares their statements again on each run.
    out.script = true;
    return out;
  }
  // Blanks or comments only: SQLite returns SQLITE_OK with no statement.
  if (s == nullptr) {
    out.empty = true;
    return out;
  }
  auto st = std::make_shared<Stmt>();
  st->s = s;
  // On a bad parameter name the shared_ptr dies here, finalizing the statement, and nothing is
  // cached.
  if (Error e = MapParams(*st)) {
    out.err = e;
    return out;
  }
  st->busy = true;
  // A statement of the same text already in use (nested iteration) gets an
  // uncached twin.
  if (it == c.cache.end()) {
    // Only idle entries are evicted, so the cache can grow past the limit while all of its entries
    // are busy.
    if (c.cache.size() >= kMaxCachedStatements) {
      for (auto i = c.cache.begin(); i != c.cache.end();) {
        i = i->second->busy ? std::next(i) : c.cache.erase(i);
      }
    }
    st->cached = true;
    // The map and the lease share the statement; the map's reference keeps it for later calls.
    c.cache.emplace(std::string(sql), st);
  }
  out.lease = Lease(std::move(st));
  return out;
}

// Steps a bound statement to its end, discarding rows.
Error StepToEnd(const Conn& c, sqlite3_stmt* s) {
  // Rows of a SELECT passed to Exec are stepped and discarded; any code other than a row or done
  // ends the loop with an error.
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SqliteError(c.db, rc, c.folder.get());
  }
}

// Prepares and runs statements one at a time from the front of the text, binding each from the
// full argument list, so $1 means the same argument in every statement. rows_affected is that of
// the last statement run. A failing statement stops the script, and earlier statements are not
// undone here.
Result<ExecResult> ExecScript(Conn& c, std::string_view sql, std::span<const SqlArg> args) {
  ExecResult res;
  while (!sql.empty()) {
    // The local Stmt finalizes each statement at the end of its loop pass, also on an early
    // return.
    Stmt st;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(c.db, sql.data(), static_cast<int>(sql.size()), &st.s, &tail);
    if (rc != SQLITE_OK) return SqliteError(c.db, rc, c.folder.get());
    sql.remove_prefix(static_cast<size_t>(tail - sql.data()));
    if (st.s == nullptr) continue;  // blanks or a comment
    if (Error e = MapParams(st)) return e;
    // No copy is needed: each statement finishes before the arguments go away.
    if (Error e = Bind(c, st, args, false)) return e;
    if (Error e = StepToEnd(c, st.s)) return e;
    res.rows_affected = sqlite3_changes64(c.db);
  }
  res.last_insert_id = sqlite3_last_insert_rowid(c.db);
  return res;
}

}  // namespace

// ---- QueryExecuter ---------------------------------------------------------

Result<ExecResult> QueryExecuter::ExecArgs(std::string_view sql, std::span<const SqlArg> args) {
  // Runs a statement or a script to completion; the leased statement goes back to the cache when a
  // goes out of scope.
  if (!conn_ || conn_->closed) return ErrClosed();
  Conn& c = *conn_;
  Acquired a = Acquire(c, sql);
  if (a.err) return a.err;
  if (a.script) return ExecScript(c, sql, args);
  // Empty text succeeds with zero counts.
  if (a.empty) return ExecResult{};
  Stmt& st = *a.lease.Get();
  // The count must match the highest $N exactly, so extra arguments are an error too.
  if (static_cast<size_t>(st.max_param) != args.size()) return ArgCountError(st.max_param, args.size());
  if (Error e = Bind(c, st, args, false)) return e;
  if (Error e = StepToEnd(c, st.s)) return e;
  ExecResult res;
  // sqlite3_changes64 counts only INSERT, UPDATE and DELETE; after any other statement it still
  // holds the earlier count.
  res.rows_affected = sqlite3_changes64(c.db);
  res.last_insert_id = sqlite3_last_insert_rowid(c.db);
  return res;
}

Result<Rows> QueryExecuter::QueryArgs(std::string_view sql, std::span<const SqlArg> args) {
  // On success the statement stays on its first row inside the returned Rows, which keeps the
  // connection and the lease until it is closed.
  if (!conn_ || conn_->closed) return ErrClosed();
  Conn& c = *conn_;
  Acquired a = Acquire(c, sql);
  if (a.err) return a.err;
  if (a.script) return Error::New("sql: a query must be a single statement");
  Rows rows;
  // An empty text, or a statement that yields no row, gives a Rows whose Next returns false at
  // once.
  if (a.empty) return rows;
  Stmt& st = *a.lease.Get();
  if (static_cast<size_t>(st.max_param) != args.size()) return ArgCountError(st.max_param, args.size());
  // The bindings are copied, because later Next calls step after args may be gone.
  if (Error e = Bind(c, st, args, true)) return e;
  // The first step runs here so that a failing statement fails the call.
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return rows;
  if (rc != SQLITE_ROW) return SqliteError(c.db, rc, c.folder.get());
  // Rows takes over the lease, so the statement stays busy and a nested query of the same text
  // gets an uncached twin; first_pending_ makes the first Next return the row already stepped.
  rows.conn_ = conn_;
  rows.stmt_ = a.lease.Take();
  rows.first_pending_ = true;
  return rows;
}

// Runs a query and copies its first row into the Row, so the statement returns to the cache before
// the call ends; later rows are never stepped. Each failure, including the case with no row, is
// stored in err_ for Scan to report.
Row QueryExecuter::QueryRowArgs(std::string_view sql, std::span<const SqlArg> args) {
  Row row;
  if (!conn_ || conn_->closed) {
    row.err_ = ErrClosed();
    return row;
  }
  Conn& c = *conn_;
  Acquired a = Acquire(c, sql);
  // An empty text counts as a result with no rows.
  if (a.err || a.script || a.empty) {
    row.err_ = a.err ? a.err
               : a.script ? Error::New("sql: a query must be a single statement")
                          : kErrNoRows;
    return row;
  }
  Stmt& st = *a.lease.Get();
  if (static_cast<size_t>(st.max_param) != args.size()) {
    row.err_ = ArgCountError(st.max_param, args.size());
    return row;
  }
  // The bindings are not copied: the row's data is copied out before args go away.
  if (Error e = Bind(c, st, args, false)) {
    row.err_ = e;
    return row;
  }
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) {
    row.err_ = kErrNoRows;
    return row;
  }
  if (rc != SQLITE_ROW) {
    row.err_ = SqliteError(c.db, rc, c.folder.get());
    return row;
  }
  int n = sqlite3_column_count(st.s);
  row.values_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Text and blob bytes are appended to one shared buffer, with each Stored keeping its offset
    // and length. Example: columns 'ab' then x'0102' get offsets 0 and 2, each with size 2.
    Row::Stored v{static_cast<ColumnType>(sqlite3_column_type(st.s, i)), 0, 0, row.buf_.size(), 0};
    switch (v.type) {
      case ColumnType::kInteger:
        v.i = sqlite3_column_int64(st.s, i);
        break;
      case ColumnType::kFloat:
        v.d = sqlite3_column_double(st.s, i);
        break;
      case ColumnType::kText:
      case ColumnType::kBlob: {
        // The pointer is fetched before the byte count, so the count is that of the fetched form.
        const void* p = v.type == ColumnType::kText
                            ? static_cast<const void*>(sqlite3_column_text(st.s, i))
                            : sqlite3_column_blob(st.s, i);
        v.size = static_cast<size_t>(sqlite3_column_bytes(st.s, i));
        if (v.size > 0) row.buf_.append(static_cast<const char*>(p), v.size);
        break;
      }
      case ColumnType::kNull:
        break;
    }
    row.values_.push_back(v);
  }
  return row;
}

// The returned bytes view buf_ and stay valid only while this Row lives unchanged; an out-of-range
// column gives a default SqlValue.
SqlValue Row::Value(int col) const {
  SqlValue out;
  if (col < 0 || col >= ColumnCount()) return out;
  const Stored& v = values_[static_cast<size_t>(col)];
  out.type = v.type;
  out.i = v.i;
  out.d = v.d;
  out.bytes = std::string_view(buf_).substr(v.offset, v.size);
  return out;
}

// ---- Rows ------------------------------------------------------------------

Rows::Rows(Rows&& o) noexcept
    : conn_(std::move(o.conn_)),
      stmt_(std::move(o.stmt_)),
      first_pending_(o.first_pending_),
      has_row_(o.has_row_),
      err_(std::move(o.err_)) {
  // The moved-from Rows has no statement; clearing its flags keeps Value and ColumnCount from
  // reaching one.
  o.has_row_ = false;
  o.first_pending_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Releases any statement this Rows held before taking over the other's.
    Close();
    conn_ = std::move(o.conn_);
    stmt_ = std::move(o.stmt_);
    first_pending_ = o.first_pending_;
    has_row_ = o.has_row_;
    err_ = std::move(o.err_);
    o.has_row_ = false;
    o.first_pending_ = false;
  }
  return *this;
}

Rows::~Rows() { Close(); }

// Returns the statement through a temporary Lease, which resets it for reuse unless the connection
// is closed, when it is only let go.
void Rows::Close() {
  has_row_ = false;
  first_pending_ = false;
  if (stmt_) {
    Lease(std::move(stmt_)).Release(!conn_ || conn_->closed);
  }
  conn_.reset();
}

// The first call returns the row QueryArgs already stepped, and later calls step. At the end, or
// on an error, the Rows closes itself, so the statement returns to the cache without waiting for
// destruction.
bool Rows::Next() {
  if (!stmt_) {
    has_row_ = false;
    return false;
  }
  if (first_pending_) {
    first_pending_ = false;
    has_row_ = true;
    return true;
  }
  // A closed connection has no handle to step on, so the Rows records ErrClosed and ends.
  if (conn_->closed) {
    err_ = ErrClosed();
    Close();
    return false;
  }
  int rc = sqlite3_step(stmt_->s);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  // Done ends without error; any other code is kept in err_ for NoRowError.
  if (rc != SQLITE_DONE) err_ = SqliteError(conn_->db, rc, conn_->folder.get());
  Close();
  return false;
}

// Scan without a current row reports the stepping error, if there was one.
Error Rows::NoRowError() const {
  return err_ ? err_ : Error::New("sql: Scan called without calling Next");
}

int Rows::ColumnCount() const {
  // Zero without a current row, so Value then returns the default for any column.
  return has_row_ ? sqlite3_column_count(stmt_->s) : 0;
}

// Unlike Row, the bytes are views into SQLite's own column memory, valid only until the next Next
// or Close.
SqlValue Rows::Value(int col) const {
  SqlValue out;
  if (!has_row_ || col < 0 || col >= ColumnCount()) return out;
  sqlite3_stmt* s = stmt_->s;
  out.type = static_cast<ColumnType>(sqlite3_column_type(s, col));
  switch (out.type) {
    case ColumnType::kInteger:
      out.i = sqlite3_column_int64(s, col);
      break;
    case ColumnType::kFloat:
      out.d = sqlite3_column_double(s, col);
      break;
    case ColumnType::kText: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      // A null pointer for empty text is replaced with "", so the view is never built from null.
      out.bytes = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
      break;
    }
    case ColumnType::kBlob: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
      out.bytes = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
      break;
    }
    case ColumnType::kNull:
      break;
  }
  return out;
}

// Conversion errors are dropped, so a column that cannot convert reads as 0.
int64_t Rows::Int64(int col) const {
  int64_t v = 0;
  (void)detail::ScanColumn(col, Value(col), &v);
  return v;
}

// ---- Scan conversions ------------------------------------------------------

namespace detail {

namespace {

const char* TypeName(ColumnType t) {
  switch (t) {
    case ColumnType::kInteger: return "integer";
    case ColumnType::kFloat: return "real";
    case ColumnType::kText: return "text";
    case ColumnType::kBlob: return "blob";
    case ColumnType::kNull: return "NULL";
  }
  return "unknown";
}

// NULL gets its own wording; other mismatches name both types, e.g. "cannot convert text value to
// int64".
Error ConvertError(int index, const SqlValue& v, const char* target) {
  if (v.type == ColumnType::kNull) {
    return Error::New(StrFormat("sql: Scan error on column index %d: converting NULL to %s is unsupported",
                                index, target));
  }
  return Error::New(StrFormat("sql: Scan error on column index %d: cannot convert %s value to %s",
                              index, TypeName(v.type), target));
}

// Succeeds only when the whole non-empty input is a number of the target type, with a leading
// minus allowed only for signed types.
template <class I>
bool ParseWhole(std::string_view s, I* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Integers pass through, reals only when whole and within int64, and text or blob only when it
// parses whole. Example: 3.0 gives 3, while 3.5 and "12x" fail.
Error ToInt64(int index, const SqlValue& v, int64_t* out, const char* target) {
  switch (v.type) {
    case ColumnType::kInteger:
      *out = v.i;
      return {};
    case ColumnType::kFloat:
      // The bounds are -2^63 and 2^63, both exact doubles; 2^63 itself would not fit, hence the
      // strict upper test.
      if (std::isfinite(v.d) && std::trunc(v.d) == v.d && v.d >= -9223372036854775808.0 &&
          v.d < 9223372036854775808.0) {
        *out = static_cast<int64_t>(v.d);
        return {};
      }
      break;
    case ColumnType::kText:
    case ColumnType::kBlob: {
      std::string_view s = v.bytes;
      // from_chars rejects '+', so one leading plus is stripped; "++1" still fails.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      if (ParseWhole(s, out)) return {};
      break;
    }
    case ColumnType::kNull:
      break;
  }
  return ConvertError(index, v, target);
}

}  // namespace

Error ScanColumn(int index, const SqlValue& v, int64_t* out) {
  return ToInt64(index, v, out, "int64");
}

Error ScanColumn(int index, const SqlValue& v, long long* out) {
  int64_t x = 0;
  Error e = ToInt64(index, v, &x, "int64");
  // *out is written only on success and stays unchanged on error.
  if (!e) *out = x;
  return e;
}

Error ScanColumn(int index, const SqlValue& v, int* out) {
  int64_t x = 0;
  if (Error e = ToInt64(index, v, &x, "int")) return e;
  // Example: 3000000000 converts to int64 but fails this range check.
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
    return Error::New(StrFormat("sql: Scan error on column index %d: value %lld out of range for int",
                                index, static_cast<long long>(x)));
  }
  *out = static_cast<int>(x);
  return {};
}

Error ScanColumn(int index, const SqlValue& v, uint64_t* out) {
  // Text is parsed as unsigned first, so "18446744073709551615" scans; everything else takes the
  // signed path, where negatives fail.
  if ((v.type == ColumnType::kText || v.type == ColumnType::kBlob) && ParseWhole(v.bytes, out)) {
    return {};
  }
  int64_t x = 0;
  if (Error e = ToInt64(index, v, &x, "uint64")) return e;
  if (x < 0) return ConvertError(index, v, "uint64");
  *out = static_cast<uint64_t>(x);
  return {};
}

Error ScanColumn(int index, const SqlValue& v, bool* out) {
  // Only 0 and 1 are accepted from integers, so 2 is an error rather than true; reals always fail.
  if (v.type == ColumnType::kInteger && (v.i == 0 || v.i == 1)) {
    *out = v.i == 1;
    return {};
  }
  if (v.type == ColumnType::kText || v.type == ColumnType::kBlob) {
    // Only exact matches count, with no trimming, so " true" fails.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
      if (v.bytes == t) return *out = true, Error();
    }
    for (auto f : kFalse) {
      if (v.bytes == f) return *out = false, Error();
    }
  }
  return ConvertError(index, v, "bool");
}

Error ScanColumn(int index, const SqlValue& v, double* out) {
  switch (v.type) {
    case ColumnType::kInteger:
      *out = static_cast<double>(v.i);
      return {};
    case ColumnType::kFloat:
      *out = v.d;
      return {};
    case ColumnType::kText:
    case ColumnType::kBlob: {
      // Copied because strtod needs a terminated buffer.
      std::string s(v.bytes);
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(s.c_str(), &end);
      // The whole text must be consumed and errno must stay clear: "1e999" sets ERANGE and fails.
      // strtod skips leading blanks, but trailing ones fail.
      if (!s.empty() && end == s.c_str() + s.size() && errno == 0) {
        *out = d;
        return {};
      }
      break;
    }
    case ColumnType::kNull:
      break;
  }
  return ConvertError(index, v, "float64");
}

Error ScanColumn(int index, const SqlValue& v, std::string* out) {
  switch (v.type) {
    case ColumnType::kText:
    case ColumnType::kBlob:
      out->assign(v.bytes);
      return {};
    case ColumnType::kInteger:
      *out = std::to_string(v.i);
      return {};
    case ColumnType::kFloat:
      *out = FormatFloatG(v.d);
      return {};
    case ColumnType::kNull:
      break;
  }
  return ConvertError(index, v, "string");
}

Error ScanColumn(int index, const SqlValue& v, std::vector<uint8_t>* out) {
  // Unlike a string target, a byte vector takes NULL as empty.
  if (v.type == ColumnType::kNull) {
    out->clear();
    return {};
  }
  std::string s;
  // Other types go through the string conversion, so the integer 42 becomes the bytes "42".
  if (Error e = ScanColumn(index, v, &s)) return e;
  out->assign(s.begin(), s.end());
  return {};
}

Error ScanCountMismatch(int want, int got) {
  return Error::New(StrFormat("sql: expected %d destination arguments in Scan, not %d", want, got));
}

}  // namespace detail

// ---- SQLiteDatabase --------------------------------------------------------

SQLiteDatabase::~SQLiteDatabase() { (void)Close(); }

Error SQLiteDatabase::Close() {
  // The flag is cleared without a commit, and SQLite rolls back any open transaction when it
  // closes.
  if (!conn_ || conn_->closed) return {};
  transaction_ = false;
  int rc = conn_->CloseNow();
  // The handle is gone by now, so the message comes from the code alone.
  if (rc != SQLITE_OK) return Error::New(StrFormat("%s (%d)", sqlite3_errstr(rc), rc));
  return {};
}

Error SQLiteDatabase::StartTransaction() {
  if (transaction_) return Error::New("transcation is already opened");
  auto [res, err] = GetExecuter().Exec("BEGIN");
  if (err) return err;
  // The flag is set only after BEGIN succeeds, so a failed BEGIN leaves no transaction recorded.
  transaction_ = true;
  return {};
}

Error SQLiteDatabase::CommitTransaction() {
  if (!transaction_) return Error::New("transcation is not opened");
  // The flag is cleared whatever COMMIT returns; the rollback below brings SQLite into line with
  // it.
  transaction_ = false;
  auto [res, err] = GetExecuter().Exec("COMMIT");
  // SQLite keeps a transaction open after some failed commits (busy, a
  // deferred foreign key); end it so the handle can begin a new one.
  if (err && conn_->db != nullptr && !sqlite3_get_autocommit(conn_->db)) {
    (void)GetExecuter().Exec("ROLLBACK");
  }
  return err;
}

Error SQLiteDatabase::RollbackTransaction() {
  if (!transaction_) return Error::New("transcation is not opened");
  // The flag is cleared even when ROLLBACK fails.
  transaction_ = false;
  return GetExecuter().Exec("ROLLBACK").err;
}

Error SQLiteDatabase::WriteOut() {
  // Outside a transaction this does nothing; inside one, sqlite3_db_cacheflush writes the
  // transaction's dirty pages to the file ahead of commit.
  if (!transaction_) return {};
  if (!conn_ || conn_->closed) return ErrClosed();
  const int rc = sqlite3_db_cacheflush(conn_->db);
  if (rc != SQLITE_OK) return SqliteError(conn_->db, rc, conn_->folder.get());
  return {};
}

// An error from action rolls back and is returned as it is; the rollback's own error is dropped.
Error SQLiteDatabase::WithTransaction(const std::function<Error()>& action) {
  if (Error e = StartTransaction()) return e;
  Error err = action();
  if (err) {
    (void)RollbackTransaction();
    return err;
  }
  return CommitTransaction();
}

// Runs in one transaction: creates the version table if missing, reads the stored count, runs each
// script whose index is at or above it, storing the new count after each, then commits. Example:
// stored 2 with four scripts runs scripts[2] and scripts[3] and leaves 4.
Error SQLiteDatabase::Migrate(const std::vector<std::string>& scripts) {
  QueryExecuter ex = GetExecuter();
  if (Error e = ex.Exec("BEGIN").err) return e;
  // Every failure path below rolls back, so no partial migration is kept.
  auto fail = [&](const Error& e) {
    (void)ex.Exec("ROLLBACK");
    return e;
  };
  std::string name;
  Error err = ex.QueryRow("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'version'")
                  .Scan(&name);
  // Any error other than a missing row stops the migration.
  if (err && !Is(err, kErrNoRows)) return fail(err);
  if (Is(err, kErrNoRows)) {
    if (Error e = ex.Exec("CREATE TABLE version (\n\t\t\tkey TEXT NOT NULL UNIQUE,\n\t\t\tvalue "
                          "INTEGER NOT NULL);")
                      .err) {
      return fail(e);
    }
  }
  int64_t version = 0;
  err = ex.QueryRow("SELECT value FROM version WHERE key = 'version'").Scan(&version);
  // A missing version row is not an error; version keeps its starting value of 0, so every script
  // runs.
  if (err && !Is(err, kErrNoRows)) return fail(err);
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (version > static_cast<int64_t>(i)) continue;
    // Scripts go straight to ExecScript, so a text of several statements runs without the
    // single-statement path, on the same connection and transaction.
    if (Error e = ExecScript(*conn_, scripts[i], {}).err) return fail(e);
    ++version;
    // The count is rewritten after each script, so inside the transaction the table matches the
    // scripts run.
    if (Error e = ex.Exec("REPLACE INTO version(key, value) VALUES ('version', $1)", version).err) {
      return fail(e);
    }
  }
  if (Error e = ex.Exec("COMMIT").err) {
    // The same cleanup as CommitTransaction when SQLite keeps the transaction open after a failed
    // COMMIT.
    if (conn_->db != nullptr && !sqlite3_get_autocommit(conn_->db)) (void)ex.Exec("ROLLBACK");
    return e;
  }
  return {};
}

namespace {

// The default VFS turns every link in a database's path into the link's
// target before it opens anything, also the "/proc/self/fd/N" link of a held
// folder, and would so go back to the folder's name, which another user may
// have redirected since. This VFS is the default one with the names of held
// folders kept as they are; the kernel then resolves them to the held
// descriptor. The -wal and -shm names are derived from that name too.
constexpr const char* kHeldFolderVfs = "strova-held-folder";
// Filled once by RegisterHeldFolderVfs; SQLite keeps a pointer to it after registration, so it
// lives for the whole process.
sqlite3_vfs g_held_vfs;
sqlite3_vfs* g_base_vfs = nullptr;

// Names under /proc/self/fd/ are copied unchanged, with their terminator, and others go to the
// default VFS; a name too long for n bytes with its terminator cannot be opened.
int HeldFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  size_t len = std::strlen(name);
  if (std::string_view(name).rfind("/proc/self/fd/", 0) != 0) {
    return g_base_vfs->xFullPathname(g_base_vfs, name, n, out);
  }
  if (len + 1 > static_cast<size_t>(n)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, len + 1);
  return SQLITE_OK;
}

int RegisterHeldFolderVfs() {
  // The lambda runs once per process; later calls return its first result, success or failure.
  static const int kRc = [] {
    g_base_vfs = sqlite3_vfs_find(nullptr);
    if (g_base_vfs == nullptr) return SQLITE_ERROR;
    // pAppData stays the default VFS's own: it picks the locking style.
    g_held_vfs = *g_base_vfs;
    g_held_vfs.zName = kHeldFolderVfs;
    g_held_vfs.xFullPathname = HeldFullPathname;
    // Passing 0 leaves the default VFS as the default; this one is used only when an open names
    // it.
    return sqlite3_vfs_register(&g_held_vfs, 0);
  }();
  return kRc;
}

}  // namespace

Result<std::unique_ptr<SQLiteDatabase>> CreateSQLiteDatabase(
    const std::string& path, const std::vector<std::string>& scripts) {
  // SQLite reads a name that starts with "file:" as a URI; a plain relative
  // path must stay a path.
  std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  // No VFS name and no held folder, so the default VFS resolves the path.
  return SQLiteDatabase::Open(name, nullptr, nullptr, scripts);
}

Result<std::unique_ptr<SQLiteDatabase>> CreateSQLiteDatabaseIn(
    std::shared_ptr<const platform::fs::HeldFolder> folder, const std::string& name,
    const std::vector<std::string>& scripts) {
  // shown is used only in messages about the files.
  const std::string shown = folder->Shown() + "/" + name;
  // The database and its -wal, -shm and -journal files are prepared in the folder before SQLite
  // opens any of them, with the last argument true only for the main file.
  if (Error e = platform::fs::PreparePrivateFileAt(folder->Fd(), name, shown, true)) return e;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (Error e = platform::fs::PreparePrivateFileAt(folder->Fd(), name + suffix, shown + suffix,
                                                     false)) {
      return e;
    }
  }
  if (int rc = RegisterHeldFolderVfs(); rc != SQLITE_OK) {
    return Error::New(StrFormat("%s (%d)", sqlite3_errstr(rc), rc));
  }
  // This is the /proc/self/fd path that HeldFullPathname passes on unchanged.
  std::string path = folder->path() + "/" + name;
  return SQLiteDatabase::Open(path, kHeldFolderVfs, std::move(folder), scripts);
}

Result<std::unique_ptr<SQLiteDatabase>> SQLiteDatabase::Open(
    const std::string& name, const char* vfs,
    std::shared_ptr<const platform::fs::HeldFolder> folder,
    const std::vector<std::string>& scripts) {
  auto conn = std::make_shared<Conn>();
  // The Conn holds the folder before the handle opens, so the folder lives as long as the
  // connection.
  conn->folder = std::move(folder);
  int rc = sqlite3_open_v2(
      name.c_str(), &conn->db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, vfs);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even on failure; it carries the message and must still be
    // closed.
    Error e = SqliteError(conn->db, rc, conn->folder.get());
    conn->CloseNow();
    return e;
  }
  // With extended codes on, SqliteError reduces them to the primary code where it matters.
  sqlite3_extended_result_codes(conn->db, 1);
  // The migrations of the settings and tree databases write text values as
  // double-quoted words; keep SQLite's acceptance of them whatever its build.
  sqlite3_db_config(conn->db, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
  sqlite3_db_config(conn->db, SQLITE_DBCONFIG_DQS_DDL, 1, nullptr);
  if (int r = RegisterMd5Agg(conn->db); r != SQLITE_OK) {
    Error e = SqliteError(conn->db, r, conn->folder.get());
    conn->CloseNow();
    return e;
  }
  std::unique_ptr<SQLiteDatabase> db(new SQLiteDatabase(conn));
  // One text holding four statements, so ExecArgs runs it as a script.
  Error err = db->GetExecuter()
                  .Exec("PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL; PRAGMA "
                        "journal_mode=WAL; PRAGMA foreign_keys=ON;")
                  .err;
  if (!err) err = db->Migrate(scripts);
  if (err) {
    (void)db->Close();
    return err;
  }
  return db;
}

}  // namespace strova::sinkkit
