#pragma once
/// The database engine as the program sees it: engines that open databases (a
/// file, or a database on a server), databases that open cursors, and cursors
/// that walk and delete rows.
/// Objects are reference counted; dropping the last reference closes one.
/// Every operation raises Failure (shared/Failure.h) when it fails.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Value.h"
#include "shared/Failure.h"
#include "shared/Text.h"

/// One column of the current row.
struct Field {
  /// The value as the database holds it.
  DbValue Value;
};

/// Receives every row a cursor deletes, before its deletion is committed.
class DeletionJournal {
 public:
  virtual ~DeletionJournal() = default;
  /// Called once, before the first row: the table's name, the names of the
  /// values that each row will carry (the row identity's name first), and
  /// the column among them that holds the row identity under a name of its
  /// own (a file's INTEGER PRIMARY KEY), or empty when none does.
  virtual void Start(const Text& table, const std::vector<Text>& columns, const Text& identityColumn) = 0;
  /// A row that is about to be deleted: every value, as stored.
  virtual void Add(const std::vector<DbValue>& row) = 0;
  /// Makes everything added so far durable. Called before each commit of
  /// deletions; a Failure here undoes the deletions not yet committed.
  virtual void Sync() = 0;
};

/// Where a cursor's work stands, for showing progress.
struct CursorProgress {
  enum class Phase { Reading, Sorting, Walking, Deleting };
  Phase phase = Phase::Reading;
  /// 0 to 1, or negative when the phase cannot tell.
  double fraction = -1;
};

/// What a cursor did, counted.
struct CursorCounts {
  std::int64_t rowsRead = 0;        ///< Rows of the query read into the cursor.
  std::int64_t deletesMade = 0;     ///< Delete calls.
  std::int64_t deleted = 0;         ///< Rows deleted and committed.
  std::int64_t leftChanged = 0;     ///< Left because another program changed or deleted them (or their kept row) first.
  std::int64_t leftReferenced = 0;  ///< Left because rows of other tables refer to them.
  /// Asked to go, but left by the database itself (a trigger did not delete them).
  std::int64_t leftByDatabase = 0;
  /// The tables whose rows refer to the rows left so, with how many each.
  std::map<Text, std::int64_t> leftReferencedBy;
};

/// How a cursor works beside the rest of the program. Every member may be
/// left empty.
struct RecordsetOptions {
  /// Called at the points where the cursor holds no lock and has no
  /// transaction open; may block (to suspend the process) or raise a
  /// Failure to stop the cursor's work there.
  std::function<void()> checkpoint;
  /// Called now and then with where the work stands.
  std::function<void(const CursorProgress&)> progress;
  /// Receives the deleted rows before they are committed.
  DeletionJournal* journal = nullptr;
  /// The size of each of the two buffers of the cursor's sorter, where the
  /// cursor sorts; 0 keeps the engine's own. Small ones are for tests.
  size_t sortBufferBytes = 0;
};

/// An updatable cursor over the rows of a query, in the query's order.
///
/// Both engines' cursors keep one contract where a row is not there to read
/// (tests/engine_contract_test.cpp holds them to it):
/// - past the last row, Fields, RowIdentity, MoveNext and Delete raise a
///   Failure of kind FailureKind::NoCurrentRow;
/// - on a row this cursor deleted, Fields and Delete raise
///   FailureKind::CurrentRowDeleted; RowIdentity still gives its identity,
///   and MoveNext goes on;
/// - on a row that another program deleted after the cursor read it, Fields
///   gives the ORDER BY values as the cursor read them, and raises
///   FailureKind::CurrentRowDeleted for any other column.
class Recordset {
 public:
  virtual ~Recordset() = default;

  /// True once the cursor stands past the last row. (Named so because EOF is
  /// a C library macro.)
  virtual bool Eof() const = 0;

  /// The current row's value of the column `name` (any letter case).
  virtual Field Fields(const Text& name) = 0;

  /// The number of the column `name` (any letter case) among this cursor's
  /// fields, for Fields(number): a walk over many rows resolves each name
  /// once. A field number means something to this cursor alone. Raises Failure
  /// when the query has no such column.
  virtual int FieldNumber(const Text& name) = 0;
  /// The current row's value of the field `number`, from FieldNumber of
  /// this cursor; as Fields(name) otherwise (and NoSuchField for a number
  /// it did not give).
  virtual Field Fields(int number) = 0;

  /// The current row's identity in its table.
  virtual DbValue RowIdentity() const = 0;

  /// Moves to the next row in order; from the last row to Eof(). Reaching
  /// Eof() applies the deletions made, so a failure to apply them surfaces
  /// here.
  virtual void MoveNext() = 0;

  /// Marks the current row for deletion; the next MoveNext goes on to the row
  /// that followed it. Nothing is written yet: the deletions are applied
  /// when the cursor reaches its end (or is released, or has gathered very
  /// many). Every engine holds to this much:
  /// - each deletion is checked against the row it repeats (the last row
  ///   passed without deletion): the row is deleted only while that row
  ///   still exists and holds the same ORDER BY values as it (an engine
  ///   that knows nothing was written since it read the table may take that
  ///   as known);
  /// - a row that a row of another table refers to is left (and counted);
  /// - the deletions are applied in short transactions, and the rows of each
  ///   go to the journal, synced, before it commits (DeletionJournal::Sync);
  /// - the order they are applied in is the engine's own (its cursor's
  ///   header says which).
  virtual void Delete() = 0;

  /// What the cursor has done so far.
  virtual CursorCounts Counts() const = 0;
};

/// How a restore file (app/RestoreFile.h) puts deleted rows back into one
/// database: the SQL that the engine's own restore command reads (the
/// sqlite3 shell for a file, psql for a server).
class RestoreDialect {
 public:
  virtual ~RestoreDialect() = default;
  /// What the restore file's name starts with: the database file's name, or
  /// the database's name on its server.
  virtual Text FileStem() const = 0;
  /// The lines that open the restore file `file`, of the rows deleted by the
  /// repair started at `started` (as the file shows it): what the file holds
  /// and the command that restores it, each line ending in a line break.
  virtual Text Heading(const Text& file, const Text& started) const = 0;
  /// `name` as an SQL identifier.
  virtual Text Identifier(const Text& name) const = 0;
  /// `value` as an SQL literal that the restore command reads back as the
  /// same value, on one line.
  virtual Text Literal(const DbValue& value) const = 0;
  /// Literal(value) appended to `out`.
  virtual void AppendLiteral(Text& out, const DbValue& value) const;
  /// The lines that start a group of rows for `table`, whose values are
  /// those of the columns `names` (both written as identifiers already), and
  /// what starts each row's statement, up to its values. Each row stays a
  /// statement of its own, so that a taken row identity costs only that row.
  /// By default "BEGIN;" and "INSERT INTO table (names) VALUES (".
  virtual Text GroupHead(const Text& table, const std::vector<Text>& names) const;
  virtual Text RowHead(const Text& table, const std::vector<Text>& names) const;

 protected:
  /// "a, b, c".
  static Text JoinedNames(const std::vector<Text>& names);
};

/// An open database: a file, or a database on a server.
class Database {
 public:
  virtual ~Database() = default;

  /// An updatable cursor over the rows of a one-table SELECT, standing on the
  /// first row, or at Eof() when there are none.
  virtual std::shared_ptr<Recordset> OpenRecordset(const Text& sql, const RecordsetOptions& options = {}) = 0;

  /// For a database file on something that may be a share (NFS, SMB, FUSE
  /// and the like), one line naming the file and what colleagues' safety
  /// there depends on; empty otherwise.
  virtual Text ShareCaveat() const { return Text(); }

  /// One line naming the triggers of `table` that may keep a row the
  /// program deletes (a soft delete, say); empty when it has none.
  virtual Text DeletionNote(const Text& /*table*/) { return Text(); }

  /// The database as messages name it: the file's local path, or the
  /// server with its database and user.
  virtual Text Name() const = 0;

  /// How a restore file puts rows back into this database.
  virtual std::shared_ptr<const RestoreDialect> Restore() const = 0;
};

/// How a database is opened (every member may be left as it is).
struct OpenOptions {
  /// Opens the database for reading only: never written, never locked for
  /// writing.
  bool readOnly = false;
  /// The table the program will work on, or empty. An engine that can prove
  /// on opening that the table is there and may be read (and, unless
  /// readOnly, deleted from) does so; the others prove it when a cursor
  /// opens.
  Text table;
  /// How long to wait for a server's answer to each statement, where the
  /// database is on a server (the setting ServerAnswerSeconds); the engine's
  /// own bound when empty. Engines without a server ignore it.
  std::optional<std::chrono::seconds> answerBound = std::nullopt;
};

/// The database engine.
class Engine {
 public:
  virtual ~Engine() = default;

  /// Opens the database `name` for shared use: a file by its path, or a
  /// database on a server by its connection URI, as the engine takes them.
  /// Never creates a database.
  virtual std::shared_ptr<Database> OpenDatabase(const Text& name, const OpenOptions& options = {}) = 0;
};

/// The engine for SQLite database files (engine/sqlite): created on first
/// use and kept until the process ends. If creating it fails, the next call
/// tries again.
Engine& DBEngine();

/// The engine for databases on a PostgreSQL server, named by postgresql://
/// URIs (engine/postgres).
Engine& ServerEngine();
