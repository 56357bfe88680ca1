#pragma once
#include <exception>
#include <utility>

#include "shared/Text.h"

/// The failures that whoever catches one tells apart (Failure::Kind). Each
/// of the program's own kinds has for its value the number a user is shown
/// for it ("Error 1009"). The database library's failures are sorted into the
/// few kinds that callers act on; what a user is shown for them is the
/// library's own code (Failure::EngineCode), so their values are never shown.
enum class FailureKind : long {
  // What the program's own services raise.
  SettingsUnreadable = 1001,
  SettingsMalformed = 1002,
  MessageBoxFailed = 1003,
  Interrupted = 1004,
  RestoreFileUnwritable = 1013,
  Cancelled = 1014,

  // What the engine found at the place a database file was looked for, as
  // facts: the description names the path and what is there, and whoever
  // asked for the file adds the advice that fits where the path came from.
  WindowsDrivePath = 1005,    ///< a drive-letter path, unreachable here
  WindowsNetworkPath = 1006,  ///< a \\server\share path, unreachable here
  FolderMissing = 1007,       ///< the file's folder does not exist
  FolderIsAFile = 1008,       ///< a part of the folder's path is a file
  FileMissing = 1009,         ///< the folder exists, the file does not
  FileIsAFolder = 1010,       ///< a folder stands at the file's place
  PathTooLong = 1011,         ///< the path is too long for this system
  NotAnSqliteFile = 1012,     ///< a file, but not an SQLite 3 database
  WalDatabaseOnShare = 1018,  ///< a database in WAL mode on something that may be a share
  JetDatabase = 1023,         ///< a Microsoft Jet (Access) database, not an SQLite one

  // What the server engine found when it opened a database on a server, as
  // facts: the description names the server and what it found, and whoever
  // asked for the database adds the advice that fits where its setting lives.
  ServerSettingInvalid = 1015,           ///< not a connection URI, or one that carries a password
  ServerUnreachable = 1016,              ///< no connection: unreachable, refused, no such database
  ServerTableUnusable = 1017,            ///< the table is not readable or deletable, or ambiguous
  ServerTableMissing = 1019,             ///< no table of that name, in any letter case
  ServerTableWithoutRowIdentity = 1020,  ///< no primary key of one integer column
  ServerReadOnly = 1021,                 ///< a standby in recovery, or a session whose transactions cannot write
  ServerStatementPooling = 1022,         ///< a pooler in statement mode: no transaction of two statements
  ServerTableNotATable = 1027,           ///< the name is a view, materialized view or foreign table's
  ServerDeleteRule = 1028,               ///< a rule replaces the table's deletions (ON DELETE DO INSTEAD)
  ServerBalancedReads = 1029,            ///< pgpool-II may balance a read that decides a deletion to a standby

  // What the file engine found when a cursor's query named a table.
  TableMissing = 1024,  ///< the main database has no table of that name

  // What the sorters that both engines share raise about their temporary file:
  // the description names the folder, the system's words and what to do.
  TemporaryFolderFull = 1025,  ///< the drive that holds the temporary folder is full
  TemporaryFileFailed = 1026,  ///< no folder for it, or it cannot be made, written or read

  // What the server engine raises while it works.
  ServerRefused = 2100,         ///< the server refused a statement (pg::Error has its SQLSTATE)
  NoSuchField = 2102,           ///< a cursor was asked for a column its query does not have
  OutOfMemory = 2103,           ///< no memory for a value read, or a sorter's buffer
  ServerNoAnswer = 2104,        ///< the server did not answer within its bound
  ServerConnectionLost = 2106,  ///< the connection broke (the server stopped, failed over, ...)

  // A query that no engine can open as an updatable cursor (a join, grouping,
  // DISTINCT, ...). Its number is SQLite's SQLITE_ERROR, as it was when only
  // the SQLite engine read queries.
  QueryNotUpdatable = 1,

  // What the cursors of both engines raise when they are used past their rows
  // (see Recordset in engine/Engine.h).
  NoCurrentRow = 2101,       ///< the cursor stands past its last row
  CurrentRowDeleted = 2105,  ///< the current row was deleted, through the cursor or by another program

  // What the database library reported, with its own code beside.
  Engine = -1,            ///< a failure of the library's that no caller tells apart
  EngineBusy = -2,        ///< another connection held a lock past the wait (SQLite's BUSY and LOCKED)
  EngineConstraint = -3,  ///< a constraint or a trigger refused a change (SQLite's CONSTRAINT)
};

/// True for the kinds of the database library's failures, which carry its code.
constexpr bool IsEngineKind(FailureKind kind) {
  return kind == FailureKind::Engine || kind == FailureKind::EngineBusy || kind == FailureKind::EngineConstraint;
}

/// What an engine operation or a platform service raises when it fails: its
/// kind and a description in the words of whoever raised it.
class Failure : public std::exception {
 public:
  /// One of the program's own failures.
  Failure(FailureKind kind, Text description);
  /// A failure the database library reported as `engineCode` (SQLite's
  /// extended result code), of one of the Engine kinds.
  Failure(FailureKind kind, long engineCode, Text description);

  /// What happened, for whoever catches the failure to act on.
  FailureKind Kind() const noexcept { return kind_; }
  /// The database library's own code for the failure; 0 for the program's own.
  long EngineCode() const noexcept { return engineCode_; }
  /// The number a user is shown ("Error N"): the library's code for its
  /// failures, the kind's number for the program's own. Not for telling
  /// failures apart: that is Kind().
  long Number() const noexcept { return IsEngineKind(kind_) ? engineCode_ : static_cast<long>(kind_); }
  const Text& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  FailureKind kind_;
  long engineCode_;
  Text description_;
};

/// A failure told as what happened, then what to do about it, to which
/// whoever passes it on can add to what happened (the restore file of the
/// repair, say) before the advice.
class AdvisedFailure : public Failure {
 public:
  AdvisedFailure(FailureKind kind, Text what, Text advice)
      : Failure(kind, what + " " + advice), what_(std::move(what)), advice_(std::move(advice)) {}
  /// The same, with `more` said of what happened before the advice.
  AdvisedFailure Adding(const Text& more) const { return AdvisedFailure(Kind(), what_ + " " + more, advice_); }

 private:
  Text what_;
  Text advice_;
};
