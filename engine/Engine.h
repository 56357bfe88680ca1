#pragma once
/// The database engine as the program sees it: an engine that opens database
/// files, databases that open cursors, and cursors that walk and delete rows.
/// Objects are reference counted; dropping the last reference closes one.
/// Every operation raises Failure (shared/Failure.h) when it fails.
#include <memory>

#include "shared/Failure.h"
#include "shared/Text.h"

/// One column of the current row.
struct Field {
  /// The value as text, or empty for null. Numbers come as the engine
  /// renders them as text.
  NullableText Value;
};

/// An updatable cursor over the rows of a query, in the query's order.
class Recordset {
 public:
  virtual ~Recordset() = default;

  /// True once the cursor stands past the last row. (Named so because EOF is
  /// a C library macro.)
  virtual bool Eof() const = 0;

  /// The current row's value of the column `name` (any letter case).
  virtual Field Fields(const Text& name) = 0;

  /// Moves to the next row in order; from the last row to Eof().
  virtual void MoveNext() = 0;

  /// Removes the current row from its table at once; the next MoveNext goes
  /// on to the row that followed it.
  virtual void Delete() = 0;
};

/// An open database file.
class Database {
 public:
  virtual ~Database() = default;

  /// An updatable cursor over the rows of a one-table SELECT, standing on the
  /// first row, or at Eof() when there are none.
  virtual std::shared_ptr<Recordset> OpenRecordset(const Text& sql) = 0;
};

/// The database engine.
class Engine {
 public:
  virtual ~Engine() = default;

  /// Opens the database file `name`. `options` true asks for exclusive use,
  /// false for shared use; `readOnly` false asks for a writable database.
  /// Never creates a file.
  virtual std::shared_ptr<Database> OpenDatabase(const Text& name, bool options,
                                                 bool readOnly) = 0;
};

/// The one engine object: created on first use and kept until the process
/// ends. If creating it fails, the next call tries again.
Engine& DBEngine();
