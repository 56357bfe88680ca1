#pragma once
#include <exception>
#include <utility>

#include "shared/Text.h"

/// What an engine operation or a platform service raises when it fails: a
/// number and a description in the words of whoever raised it.
class Failure : public std::exception {
 public:
  Failure(long number, Text description);

  long Number() const noexcept { return number_; }
  const Text& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  long number_;
  Text description_;
};

/// A failure told as what happened, then what to do about it, to which
/// whoever passes it on can add to what happened (the restore file of the
/// run, say) before the advice.
class AdvisedFailure : public Failure {
 public:
  AdvisedFailure(long number, Text what, Text advice)
      : Failure(number, what + " " + advice), what_(std::move(what)), advice_(std::move(advice)) {}
  /// The same, with `more` said of what happened before the advice.
  AdvisedFailure Adding(const Text& more) const { return AdvisedFailure(Number(), what_ + " " + more, advice_); }

 private:
  Text what_;
  Text advice_;
};

/// Numbers of the failures that the program's own services raise (the engine
/// uses the database library's result codes).
namespace FailureNumber {
inline constexpr long SettingsUnreadable = 1001;
inline constexpr long SettingsMalformed = 1002;
inline constexpr long MessageBoxFailed = 1003;
inline constexpr long Interrupted = 1004;
inline constexpr long RestoreFileUnwritable = 1013;
inline constexpr long Cancelled = 1014;

// What the engine found at the place a database file was looked for, as
// facts: the description names the path and what is there, and whoever asked
// for the file adds the advice that fits where the path came from.
inline constexpr long WindowsDrivePath = 1005;    ///< a drive-letter path, unreachable here
inline constexpr long WindowsNetworkPath = 1006;  ///< a \\server\share path, unreachable here
inline constexpr long FolderMissing = 1007;       ///< the file's folder does not exist
inline constexpr long FolderIsAFile = 1008;       ///< a part of the folder's path is a file
inline constexpr long FileMissing = 1009;         ///< the folder exists, the file does not
inline constexpr long FileIsAFolder = 1010;       ///< a folder stands at the file's place
inline constexpr long PathTooLong = 1011;         ///< the path is too long for this system
inline constexpr long NotAnSqliteFile = 1012;     ///< a file, but not an SQLite 3 database
inline constexpr long WalDatabaseOnShare = 1018;  ///< a database in WAL mode on something that may be a share
inline constexpr long JetDatabase = 1023;         ///< a Microsoft Jet (Access) database, not an SQLite one

// What the server engine found when it opened a database on a server, as
// facts: the description names the server and what it found, and whoever
// asked for the database adds the advice that fits where its setting lives.
inline constexpr long ServerSettingInvalid = 1015;           ///< not a connection URI, or one that carries a password
inline constexpr long ServerUnreachable = 1016;              ///< no connection: unreachable, refused, no such database
inline constexpr long ServerTableUnusable = 1017;            ///< the table is not readable or deletable, or ambiguous
inline constexpr long ServerTableMissing = 1019;             ///< no table of that name, in any letter case
inline constexpr long ServerTableWithoutRowIdentity = 1020;  ///< no primary key of one integer column
inline constexpr long ServerReadOnly = 1021;  ///< a standby in recovery, or a session whose transactions cannot write
inline constexpr long ServerStatementPooling = 1022;  ///< a pooler in statement mode: no transaction of two statements

// What the file engine found when a cursor's query named a table.
inline constexpr long TableMissing = 1024;  ///< the main database has no table of that name

// What the server engine raises while it works.
inline constexpr long ServerRefused = 2100;         ///< the server refused a statement
inline constexpr long NoSuchField = 2102;           ///< a cursor was asked for a column its query does not have
inline constexpr long OutOfMemory = 2103;           ///< no memory for a value read, or a sorter's buffer
inline constexpr long ServerNoAnswer = 2104;        ///< the server did not answer within its bound
inline constexpr long ServerConnectionLost = 2106;  ///< the connection broke (the server stopped, failed over, ...)

// What the sorters that both engines share raise about their temporary file:
// the description names the folder, the system's words and what to do.
inline constexpr long TemporaryFolderFull = 1025;  ///< the drive that holds the temporary folder is full
inline constexpr long TemporaryFileFailed = 1026;  ///< no folder for it, or it cannot be made, written or read

// A query that no engine can open as an updatable cursor (a join, grouping,
// DISTINCT, ...). The number is SQLite's SQLITE_ERROR, as it was when only
// the SQLite engine read queries.
inline constexpr long QueryNotUpdatable = 1;

// What the cursors of both engines raise when they are used past their rows
// (see Recordset in engine/Engine.h).
inline constexpr long NoCurrentRow = 2101;  ///< the cursor stands past its last row
inline constexpr long CurrentRowDeleted =
    2105;  ///< the current row was deleted, through the cursor or by another program
}  // namespace FailureNumber
