#pragma once
/// The engine for a main database on a PostgreSQL server, named by a
/// connection URI (postgresql://...). Passwords come from libpq's own
/// sources (~/.pgpass, the service file, PGPASSWORD); a URI that carries one
/// is refused, and no message ever shows one.
#include <memory>

#include "engine/Engine.h"

namespace pg {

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

  /// Connects to the database of the URI `name` and, when `options` names a
  /// table, proves that it exists with a single-column primary key, can be
  /// read and, unless readOnly, deleted from. Raises Failure in plain words
  /// naming the server otherwise.
  std::shared_ptr<Database> OpenDatabase(const Text& name, const OpenOptions& options = {}) override;
};

/// The server of `uri` as messages name it: host, port, database and user,
/// never the password. `uri` must be one that libpq can read.
Text DescribeServer(const Text& uri);

/// The name of the database that `uri` names (its user's name when it
/// names none), for file names.
Text DatabaseNameOf(const Text& uri);

}  // namespace pg
