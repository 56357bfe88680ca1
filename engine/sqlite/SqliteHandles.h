#pragma once
/// Owning wrappers around the SQLite library's connection and statement
/// handles. Every error becomes a Failure carrying SQLite's result code
/// (SqliteFailure).
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/Value.h"
#include "shared/Failure.h"
#include "shared/Text.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

/// A value of any of SQLite's storage classes, bound back exactly as read.
using Value = DbValue;

/// SQLite's primary result code of a result code, extended or not.
constexpr int PrimaryCode(int code) { return code & 0xff; }

/// The Failure of SQLite's result `code` (extended where SQLite gave one),
/// of the kind callers act on, with `description`.
Failure SqliteFailure(int code, Text description);

/// The Failure for the result code `code` of `db` (see Raise).
Failure FailureOf(sqlite3* db, int code, const Text& doing);

/// Raises a Failure for the result code `code` of `db`, in SQLite's words,
/// prefixed by what was being done and followed by advice where it helps.
[[noreturn]] void Raise(sqlite3* db, int code, const Text& doing);

/// Advice for a user who meets result `code`; empty when there is none.
Text AdviceFor(int code);

/// An open connection; closed on destruction.
class Connection {
 public:
  /// Opens `path` with SQLite open `flags`; raises Failure on error.
  Connection(const Text& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* Handle() const { return db_; }
  const Text& Path() const { return path_; }

  /// Runs statements that return no rows.
  void Exec(const Text& sql, const Text& doing);
  /// How long one statement may wait in all for other connections' locks
  /// before it fails with SQLITE_BUSY (unless a Transaction bounds its
  /// statements' waits more tightly).
  void SetBusyTimeout(int milliseconds);
  int BusyTimeout() const { return busyTimeoutMs_; }
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  /// PRAGMA data_version: changes when another connection commits.
  std::int64_t DataVersion();
  /// How many times, since the connection was opened, changed pages were
  /// written out of the page cache before their transaction's commit
  /// because the cache was full (SQLite's cache spills).
  std::int64_t CacheSpills() const;

 private:
  friend class Transaction;
  using Clock = std::chrono::steady_clock;
  /// SQLite's busy handler: waits as SQLite's own busy timeout does, for at
  /// most the bound in force; notes when a bounded wait gave up.
  static int OnBusy(void* connection, int tries);

  sqlite3* db_ = nullptr;
  Text path_;
  int busyTimeoutMs_ = 0;
  /// The bound of a Transaction in force (its statements' waits), or -1.
  int waitBoundMs_ = -1;
  /// A wait under waitBoundMs_ reached the bound.
  bool gaveUpWaiting_ = false;
  Clock::time_point waitStart_{};
};

/// A prepared statement; finalized on destruction.
class Statement {
 public:
  Statement(Connection& connection, const Text& sql, const Text& doing);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  /// Advances; true while a row is available. Raises Failure on error (the
  /// statement is reset first, so it holds no lock afterwards).
  bool Step();
  /// Ends the current execution and clears the bindings.
  void Reset();

  void Bind(int index, const Value& value);
  void Bind(int index, std::int64_t value);

  int ColumnCount() const;
  int ParameterCount() const;
  Text ColumnName(int column) const;
  Value Column(int column) const;
  /// Column(column) into `into`, whose text's or blob's memory it reuses.
  void ColumnInto(int column, Value& into) const;
  std::int64_t ColumnInt64(int column) const;

 private:
  Connection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
  Text doing_;
};

/// Resets a statement when the scope ends, so that a read never keeps its
/// lock on the database past the code that needed it.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  ~ResetOnExit() { statement_.Reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

/// A write transaction (BEGIN IMMEDIATE) that is rolled back when the scope
/// ends unless Commit() succeeded.
///
/// While it holds the write lock, a statement of the transaction that must
/// write changed pages to the file before the commit (because they outgrew
/// the page cache) needs the database's exclusive lock, as the commit does.
/// Asking for it takes SQLite's PENDING lock, which turns away every new
/// reader of the database, and keeps it while the statement waits for the
/// readers already in; SQLite then goes on without the lock (the pages stay
/// in memory) but keeps the PENDING lock until the transaction ends. Hence
/// `lockWaitMs`: how long in all each statement of the transaction may wait
/// for other connections' locks. When one gives up, GaveUpWaiting() says so,
/// and the transaction should be rolled back at once.
class Transaction {
 public:
  /// Begins. BEGIN IMMEDIATE itself waits as the connection's busy timeout
  /// allows: SQLite holds no lock of this connection while it waits for the
  /// write lock. A negative `lockWaitMs` leaves the statements' waits to the
  /// busy timeout too.
  Transaction(Connection& connection, const Text& doing, int lockWaitMs = -1);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  /// Commits. When the commit cannot get the database's exclusive lock
  /// within `busyMs` (readers still reading), the transaction is rolled back
  /// and false is returned; any other failure is raised (after the roll
  /// back).
  bool Commit(int busyMs);
  /// Rolls back now; does nothing once committed or rolled back.
  void RollBack() noexcept;
  /// A statement of the transaction stopped waiting for a lock at the bound
  /// given to the constructor.
  bool GaveUpWaiting() const { return connection_.gaveUpWaiting_; }

 private:
  /// Puts the connection's waits back under its busy timeout alone.
  void EndBound() noexcept;

  Connection& connection_;
  Text doing_;
  bool open_ = false;
  bool bounded_ = false;
};

}  // namespace sqlite
