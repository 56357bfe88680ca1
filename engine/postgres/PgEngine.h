#pragma once
/// The engine for a main database on a PostgreSQL server, named by a
/// connection URI (postgresql://...). Passwords come from libpq's own
/// sources (~/.pgpass, the service file, PGPASSWORD); a URI that carries one
/// is refused, and no message ever shows one.
#include <memory>
#include <vector>

#include "engine/Engine.h"
#include "engine/postgres/PgConnection.h"

class PgEngine : public Engine {
 public:
  /// How long a connection attempt may take before it counts as failed.
  static constexpr int kConnectTimeoutSeconds = 10;
  /// TCP keepalives on a connection over the network: the first probe after
  /// this long without traffic, then one every interval; after this many
  /// unanswered the connection counts as lost (a minute in all).
  static constexpr int kKeepaliveIdleSeconds = 30;
  static constexpr int kKeepaliveIntervalSeconds = 10;
  static constexpr int kKeepaliveCount = 3;
  /// How long data sent may stay unacknowledged before the connection
  /// counts as lost.
  static constexpr int kUnacknowledgedSeconds = 60;

  /// Connects to the database of the URI `name`. `options` (exclusive use)
  /// is not offered by a server and is ignored.
  std::shared_ptr<Database> OpenDatabase(const Text& name, bool options, bool readOnly) override;
};

/// The one server engine object.
PgEngine& ServerEngine();

/// Connects to the database of `uri` and proves that `table` exists with a
/// single-column primary key, can be read and, unless `readOnly`, deleted
/// from. Raises Failure in plain words naming the server otherwise.
std::shared_ptr<Database> OpenServerDatabase(const Text& uri, const Text& table, bool readOnly);

/// The server of `uri` as messages name it: host, port, database and user,
/// never the password. `uri` must be one that libpq can read.
Text DescribeServer(const Text& uri);

/// The name of the database that `uri` names (its user's name when it
/// names none), for file names.
Text DatabaseNameOf(const Text& uri);

/// A table on the server, as its catalog describes it.
struct PgTable {
  struct Column {
    Text name;          ///< As stored (an unquoted name was folded to lower case).
    unsigned type = 0;  ///< The type's oid.
    bool isText = false;  ///< Of a string type, which has a collation.
    /// Its collation holds equal only values that are the same byte for byte.
    bool deterministic = true;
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
PgTable FindTable(pg::Connection& connection, const Text& name);

/// Raises Failure unless `table` has a single-column integer primary key.
void RequireRowIdentity(const pg::Connection& connection, const PgTable& table);

/// The place of the column `name` (as FindTable matches names), or -1.
int FindColumn(const PgTable& table, const Text& name);

/// A database on a server.
class PgDatabase : public Database {
 public:
  explicit PgDatabase(std::shared_ptr<pg::Connection> connection);
  std::shared_ptr<Recordset> OpenRecordset(const Text& sql, const RecordsetOptions& options = {}) override;
  pg::Connection& Connection() { return *connection_; }

 private:
  std::shared_ptr<pg::Connection> connection_;
};
