/*
 * Wraps SQLite's connection and statement handles and write transactions, and turns every error
 * into a Failure that carries SQLite's extended code, what was being done and advice for the user.
 * Connection installs OnBusy as its busy handler; it waits with SQLite-like pauses for at most the
 * connection's busy timeout, or for the tighter bound that a Transaction puts in waitBoundMs_ from
 * its constructor until it commits or rolls back. Commit swaps in its own bound for the COMMIT
 * alone and afterwards puts the transaction's back; a commit blocked by readers is rolled back and
 * returns false instead of raising. Statement steps, binds and reads columns, and ColumnInto
 * reuses the caller's text or blob memory.
 */
#include "engine/sqlite/SqliteHandles.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "engine/sqlite/Filesystem.h"

namespace sqlite {

// The kind comes from the primary code, but the Failure keeps the full code: an extended
// SQLITE_CONSTRAINT_FOREIGNKEY still counts as EngineConstraint.
Failure SqliteFailure(int code, Text description) {
  FailureKind kind = FailureKind::Engine;
  switch (PrimaryCode(code)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: kind = FailureKind::EngineBusy; break;
    case SQLITE_CONSTRAINT: kind = FailureKind::EngineConstraint; break;
    default: break;
  }
  return Failure(kind, code, std::move(description));
}

Text AdviceFor(int code) {
  // This is checked before the switch because its primary code is SQLITE_READONLY, which would
  // otherwise get the write-access advice.
  if (code == SQLITE_READONLY_DBMOVED)
    return "Nothing more was written to it. Check that the database file is back in its place, then run the program "
           "again.";
  switch (PrimaryCode(code)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "Another program kept the database locked for too long. Try again when it is less busy.";
    case SQLITE_READONLY:
    case SQLITE_PERM: return "The database cannot be written here. Ask for write access to the file and its folder.";
    case SQLITE_FULL: return "The disk is full. Free some space and run the program again.";
    case SQLITE_IOERR:
      return "The disk or network reported an error. Check the connection to the database's folder and try again.";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "The database file is damaged. Restore it from a backup or have it repaired.";
    case SQLITE_CONSTRAINT:
      return "A rule of the database (a constraint or trigger) refused the change. Ask the database's administrator.";
    case SQLITE_CANTOPEN:
      return "A file the database needs cannot be opened. Check that the database's folder and the temporary "
             "folder (TMPDIR) can be written.";
    case SQLITE_NOMEM: return "The computer ran out of memory. Close other programs and try again.";
    default: return "";
  }
}

// The message must be read before anything else runs on `db`, since the next call replaces it;
// Commit relies on this by describing a failure before it rolls back.
Failure FailureOf(sqlite3* db, int code, const Text& doing) {
  Text message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (db) code = sqlite3_extended_errcode(db);
  Text advice = AdviceFor(code);
  // SQLite's own words for these would mislead: it calls a file that another
  // program removed or replaced read-only, and it does not say which disk is
  // full.
  if (code == SQLITE_READONLY_DBMOVED)
    message = "the database file was removed, renamed or replaced by another program while this one was using it";
  // For a full disk, SQLite's message is replaced by what datafile::WhatIsFull gives for the main
  // database's file name (an empty name without a handle), and the generic advice is dropped.
  if (PrimaryCode(code) == SQLITE_FULL) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    message = datafile::WhatIsFull(file ? file : "");
    advice.clear();
  }
  // A period goes after the message only when a prefix is added: doing "Cannot read x" with "disk
  // I/O error" gives "Cannot read x: disk I/O error." followed by the advice.
  if (!doing.empty() && (message.empty() || message.back() != '.')) message += ".";
  Text description = doing.empty() ? message : doing + ": " + message;
  if (!advice.empty()) description += " " + advice;
  return SqliteFailure(code, std::move(description));
}

[[noreturn]] void Raise(sqlite3* db, int code, const Text& doing) { throw FailureOf(db, code, doing); }

Connection::Connection(const Text& path, int flags) : path_(path) {
  // SQLITE_OPEN_EXRESCODE makes every result code extended, open included; this is what lets codes
  // like SQLITE_READONLY_DBMOVED and SQLITE_READONLY_DIRECTORY be told apart from plain
  // SQLITE_READONLY.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // Copy the message before the half-open handle goes.
    Text message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open can still leave a handle that must be closed; closing a null handle does
    // nothing.
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteFailure(rc, "Cannot open " + ShownPath(path) + ": " + message + ".");
  }
  // Waits for other connections' locks go through OnBusy; none until a busy
  // timeout is set.
  sqlite3_busy_handler(db_, &Connection::OnBusy, this);
}

// close_v2 defers the actual close until any statements still open are finalized.
Connection::~Connection() { sqlite3_close_v2(db_); }

// Worked example with a bound of 100 ms: the first try (tries 0) records the start, and the pauses
// run 1, 2, 5, 10, 15, 20, 25… ms, each cut to what is left, so the total wait stays within about
// 100 ms. With the default busy timeout of 0 and no bound, `left` is 0 at once, so the call fails
// without waiting.
int Connection::OnBusy(void* self, int tries) {
  // SQLite's own pauses between tries (its busy timeout's), so that this
  // connection competes for locks as other programs' connections do.
  static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto& connection = *static_cast<Connection*>(self);
  const Clock::time_point now = Clock::now();
  // SQLite counts the tries of one statement's step from 0, and stops asking
  // once this returns 0: the wait so far is the whole of the step's.
  if (tries == 0) connection.waitStart_ = now;
  const bool bounded = connection.waitBoundMs_ >= 0;
  const int boundMs = bounded ? connection.waitBoundMs_ : connection.busyTimeoutMs_;
  const auto left = std::chrono::milliseconds(boundMs) - (now - connection.waitStart_);
  if (left <= Clock::duration::zero()) {
    // Only a bounded wait records giving up; this is what Transaction::GaveUpWaiting reports.
    if (bounded) connection.gaveUpWaiting_ = true;
    return 0;
  }
  // From the twelfth try on, every pause is the last one, 100 ms.
  const int pause = kPausesMs[std::min<size_t>(static_cast<size_t>(tries), std::size(kPausesMs) - 1)];
  std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(pause), left));
  return 1;
}

void Connection::Exec(const Text& sql, const Text& doing) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Raise(db_, rc, doing);
}

// A negative timeout is stored as 0, which means no waiting at all.
void Connection::SetBusyTimeout(int milliseconds) { busyTimeoutMs_ = std::max(milliseconds, 0); }

std::int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::CacheSpills() const {
  int current = 0, highest = 0;
  // Passing 0 as the reset flag keeps the count running for the life of the connection. A status
  // failure is reported as 0 spills.
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_SPILL, &current, &highest, 0) != SQLITE_OK) return 0;
  return current;
}

std::int64_t Connection::DataVersion() {
  Statement version(*this, "PRAGMA main.data_version", "Cannot read the database's change counter");
  // The reset ends the read so that no shared lock outlasts the call.
  ResetOnExit reset(version);
  version.Step();
  return version.ColumnInt64(0);
}

Transaction::Transaction(Connection& connection, const Text& doing, int lockWaitMs)
    : connection_(connection), doing_(doing) {
  // BEGIN IMMEDIATE runs before the bound is set, so its wait for the write lock falls under the
  // busy timeout only.
  connection_.Exec("BEGIN IMMEDIATE", doing_);
  open_ = true;
  if (lockWaitMs >= 0) {
    connection_.waitBoundMs_ = lockWaitMs;
    // This clears a give-up left by an earlier transaction so that it is not reported for this
    // one.
    connection_.gaveUpWaiting_ = false;
    bounded_ = true;
  }
}

Transaction::~Transaction() { RollBack(); }

void Transaction::EndBound() noexcept {
  if (!bounded_) return;
  bounded_ = false;
  connection_.waitBoundMs_ = -1;
  connection_.gaveUpWaiting_ = false;
}

bool Transaction::Commit(int busyMs) {
  // The transaction's bound and give-up flag are saved and put back after COMMIT, so the commit's
  // own give-up shows up only as its SQLITE_BUSY result.
  const int saved = connection_.waitBoundMs_;
  const bool gaveUp = connection_.gaveUpWaiting_;
  connection_.waitBoundMs_ = std::max(busyMs, 0);
  const int rc = sqlite3_exec(connection_.Handle(), "COMMIT", nullptr, nullptr, nullptr);
  connection_.waitBoundMs_ = saved;
  connection_.gaveUpWaiting_ = gaveUp;
  if (rc == SQLITE_OK) {
    EndBound();
    open_ = false;
    return true;
  }
  // SQLITE_BUSY here means readers kept their locks past `busyMs`; this case is rolled back and
  // reported as false instead of raised.
  if (PrimaryCode(rc) == SQLITE_BUSY) {
    RollBack();
    return false;
  }
  // Describe the failure before the roll back replaces SQLite's message.
  Failure failure = FailureOf(connection_.Handle(), rc, doing_);
  RollBack();
  throw failure;
}

void Transaction::RollBack() noexcept {
  if (!open_) return;
  open_ = false;
  // SQLite may already have ended the transaction itself, for example after a trigger's
  // RAISE(ROLLBACK); a ROLLBACK issued then would fail.
  if (!sqlite3_get_autocommit(connection_.Handle()))
    sqlite3_exec(connection_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  EndBound();
}

Statement::Statement(Connection& connection, const Text& sql, const Text& doing)
    : connection_(connection), doing_(doing) {
  const int rc = sqlite3_prepare_v2(connection.Handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) Raise(connection.Handle(), rc, doing);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Resetting keeps the connection's error message and code, and ends the
  // statement's hold on the database.
  sqlite3_reset(stmt_);
  Raise(connection_.Handle(), rc, doing_);
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::Bind(int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t i) const { return sqlite3_bind_int64(stmt, index, i); }
    int operator()(double r) const { return sqlite3_bind_double(stmt, index, r); }
    int operator()(const Text& t) const {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound Value need not outlive the
      // statement.
      return sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& b) const {
      return sqlite3_bind_blob64(stmt, index, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
    }
  };
  const int rc = std::visit(Binder{stmt_, index}, value);
  if (rc != SQLITE_OK) Raise(connection_.Handle(), rc, doing_);
}

void Statement::Bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) Raise(connection_.Handle(), rc, doing_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

Text Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  // SQLite returns no name, for example for a column out of range, and this becomes an empty name.
  return name ? name : "";
}

std::int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

namespace {

/// The bytes of a column of the current row, as text or as a blob: SQLite's
/// pointer and count, valid until the statement steps or resets. (SQLite
/// gives no pointer for an empty value.)
std::span<const char> TextBytes(sqlite3_stmt* stmt, int column) {
  // The text must be fetched before its length, so that the byte count is that of the text form
  // when SQLite has to convert the value.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

std::span<const char> BlobBytes(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  if (!data) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

/// `bytes` into `into`, whose memory it reuses.
void AssignBytes(std::string& into, std::span<const char> bytes) {
  // Clearing or assigning keeps the string's capacity, so repeated reads into the same Value reuse
  // its buffer.
  if (bytes.empty()) {
    into.clear();
  } else {
    into.assign(bytes.data(), bytes.size());
  }
}

}  // namespace

Value Statement::Column(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, column);
    case SQLITE_BLOB: {
      Blob blob;
      AssignBytes(blob.bytes, BlobBytes(stmt_, column));
      return blob;
    }
    // This branch takes SQLITE_TEXT, and any other type the switch does not name.
    default: {
      Text text;
      AssignBytes(text, TextBytes(stmt_, column));
      return text;
    }
  }
}

void Statement::ColumnInto(int column, Value& into) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_TEXT: {
      // The existing buffer is reused only when `into` already holds Text; otherwise a fresh Text
      // replaces the old value.
      Text* held = std::get_if<Text>(&into);
      if (!held) held = &into.emplace<Text>();
      AssignBytes(*held, TextBytes(stmt_, column));
      return;
    }
    case SQLITE_BLOB: {
      Blob* held = std::get_if<Blob>(&into);
      if (!held) held = &into.emplace<Blob>();
      AssignBytes(held->bytes, BlobBytes(stmt_, column));
      return;
    }
    // For NULL, integer and float values there is no memory to reuse, so the value is simply
    // replaced.
    default: into = Column(column);
  }
}

}  // namespace sqlite
