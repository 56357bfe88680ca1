#pragma once
/// A database on a PostgreSQL server, and its tables as the server's catalog
/// describes them.
#include <memory>
#include <vector>

#include "engine/Engine.h"
#include "engine/postgres/PgConnection.h"

namespace pg {

/// A table on the server, as its catalog describes it.
struct PgTable {
  struct Column {
    Text name;            ///< As stored (an unquoted name was folded to lower case).
    unsigned type = 0;    ///< The type's oid.
    bool isText = false;  ///< Of a string type, which has a collation.
    /// Its collation holds equal only values that are the same byte for byte.
    bool deterministic = true;
    /// Its collation orders values as the "C" collation does, byte for byte
    /// (C, POSIX, and C.UTF-8 in a UTF8 database), so that a sort may compare
    /// the bytes alone.
    bool byteOrder = false;
  };
  Text oid;
  Text name;     ///< As stored.
  Text sqlName;  ///< Schema-qualified and quoted, for statements.
  std::vector<Column> columns;
  int primaryKey = -1;  ///< The single-column primary key's place in columns, or -1.
};

/// The table that `name` names as the program writes it (unquoted, any
/// letter case): the table of exactly that name, else of its lower-case
/// form, else the one table whose name differs only in letter case.
PgTable FindTable(Connection& connection, const Text& name);

/// Raises Failure unless `table` has a single-column integer primary key.
void RequireRowIdentity(const Connection& connection, const PgTable& table);

/// The place of the column `name` (as FindTable matches names), or -1.
int FindColumn(const PgTable& table, const Text& name);

/// A database on a server.
class PgDatabase : public Database {
 public:
  /// `uri` is the connection URI it was opened with (never with a password).
  PgDatabase(std::shared_ptr<pg::Connection> connection, Text uri);
  std::shared_ptr<Recordset> OpenRecordset(const Text& sql, const RecordsetOptions& options = {}) override;
  Text Name() const override;
  std::shared_ptr<const RestoreDialect> Restore() const override;
  pg::Connection& Connection() { return *connection_; }

 private:
  std::shared_ptr<pg::Connection> connection_;
  Text uri_;
};

}  // namespace pg
