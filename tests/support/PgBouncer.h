#pragma once
/// Debian's PgBouncer for the tests, in front of a private cluster: started
/// in a temporary folder of its own, listening only on a Unix socket there,
/// run as user nobody when the tests run as root (as the cluster is). It is
/// stopped when the object goes, and dies with the test process if that is
/// killed.
#include <sys/types.h>

#include <string>

#include "tests/support/Expect.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TempDir.h"

class PgBouncer {
 public:
  /// How PgBouncer hands server connections to its clients.
  enum class PoolMode {
    Session,      ///< one server connection for the client's whole session
    Transaction,  ///< a server connection for each transaction, whichever is free
    Statement,    ///< a server connection for each statement; transactions of several refused
  };

  /// Starts PgBouncer in front of `cluster` in `mode`, with at most
  /// `poolSize` server connections for each database and user, and waits at
  /// most 60 s for it to take connections. Available() is false when
  /// PgBouncer is not installed; throws when it cannot be started.
  PgBouncer(const PgCluster& cluster, PoolMode mode, int poolSize = 4);
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  bool Available() const { return available_; }
  /// Why PgBouncer is not available.
  const std::string& Missing() const { return missing_; }

  /// A connection URI for `database` as `user` through the pooler.
  std::string Uri(const std::string& database = "twinsweep", const std::string& user = "postgres") const;
  /// The folder of the pooler's socket.
  std::string SocketFolder() const { return dir_.Path().string(); }
  /// The port in the name of the socket (.s.PGSQL.<port>).
  static constexpr int kPort = 6432;

 private:
  TempDir dir_;
  bool available_ = false;
  std::string missing_;
  pid_t pid_ = -1;
};

/// Skips the current test, saying why, when PgBouncer is missing; in CI (CI
/// set) a missing PgBouncer fails the test instead.
#define REQUIRE_PGBOUNCER(bouncer) REQUIRE_AVAILABLE(bouncer, "PgBouncer")
