#pragma once
/// Owning wrappers around the SQLite library's connection and statement
/// handles. Every error becomes a Failure carrying SQLite's result code.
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
  void SetBusyTimeout(int milliseconds);
  int BusyTimeout() const { return busyTimeoutMs_; }
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  /// PRAGMA data_version: changes when another connection commits.
  std::int64_t DataVersion();

 private:
  sqlite3* db_ = nullptr;
  Text path_;
  int busyTimeoutMs_ = 0;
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
class Transaction {
 public:
  Transaction(Connection& connection, const Text& doing);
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

 private:
  Connection& connection_;
  Text doing_;
  bool open_ = false;
};

}  // namespace sqlite
