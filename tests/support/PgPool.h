#pragma once
/// Debian's pgpool-II for the tests, in streaming-replication mode with load
/// balancing on, in front of a primary and its streaming standby: started in
/// a temporary folder of its own, listening only on a Unix socket there,
/// run as user nobody when the tests run as root (as the clusters are). Its
/// health check and replication check connect as postgres over the
/// clusters' sockets, which trust it: no password is stored. It is stopped
/// when the object goes, and dies with the test process if that is killed.
#include <sys/types.h>

#include <string>

#include "tests/support/Expect.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TempDir.h"

class PgPool {
 public:
  /// Where pgpool-II sends the reads it may balance.
  enum class Reads {
    Either,       ///< to the primary or the standby, as weights of one each pick for a session
    FromStandby,  ///< to the standby alone (the primary's weight is 0)
  };

  /// Starts pgpool-II in front of `primary` and `standby` (node 0 and 1),
  /// with `settings` (lines of pgpool.conf) after its own, which they
  /// override, and waits at most 60 s for it to take connections and see
  /// both nodes. Available() is false when pgpool-II is not installed;
  /// throws when it cannot be started.
  PgPool(const PgCluster& primary, const PgCluster& standby, Reads reads = Reads::Either,
         const std::string& settings = "");
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  bool Available() const { return available_; }
  /// Why pgpool-II is not available.
  const std::string& Missing() const { return missing_; }

  /// A connection URI for `database` as `user` through pgpool-II.
  std::string Uri(const std::string& database = "twinsweep", const std::string& user = "postgres") const;
  /// The folder of its socket.
  std::string SocketFolder() const { return dir_.Path().string(); }
  /// Its log so far: each statement with the node (0 the primary, 1 the
  /// standby) that ran it.
  std::string Log() const;
  /// The port in the name of the socket (.s.PGSQL.<port>).
  static constexpr int kPort = 9999;

 private:
  TempDir dir_;
  bool available_ = false;
  std::string missing_;
  pid_t pid_ = -1;
};

/// Skips the current test, saying why, when pgpool-II is missing; in CI (CI
/// set) a missing pgpool-II fails the test instead.
#define REQUIRE_PGPOOL(pool) REQUIRE_AVAILABLE(pool, "pgpool-II")
