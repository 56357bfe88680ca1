#pragma once
/// A private PostgreSQL cluster for the tests: initdb in a temporary folder,
/// the server listening only on a Unix socket in that folder (no TCP port),
/// run as user nobody when the tests run as root. The server is stopped
/// when the object goes, and dies with the test process if that is killed.
/// It takes replication connections over its socket (initdb's pg_hba.conf
/// trusts them, wal_level replica and max_wal_senders are the defaults), so
/// that a streaming standby of it can be made in a folder of its own.
#include <libpq-fe.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Expect.h"
#include "tests/support/TempDir.h"

class PgCluster {
 public:
  /// Starts the cluster with an empty database `twinsweep`, unless the
  /// server programs are missing (then Available() is false).
  PgCluster();
  /// What a standby follows.
  struct StandbyOf {
    const PgCluster& primary;
  };
  /// A streaming hot standby of `standby.primary`: a base backup of it
  /// (pg_basebackup -R) in a temporary folder of its own, started and
  /// accepting read-only connections. Throws when the primary is not
  /// available or the standby cannot be made or started in 120 s.
  explicit PgCluster(StandbyOf standby);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool Available() const { return available_; }
  /// Why the cluster is not available.
  const std::string& Missing() const { return missing_; }

  /// The folder of the server's socket.
  std::string SocketFolder() const { return dir_.Path().string(); }
  /// A connection URI for `database` as `user`.
  std::string Uri(const std::string& database = "twinsweep", const std::string& user = "postgres") const;

  /// Stops the server at once, as a crash would (pg_ctl stop -m immediate):
  /// its clients' connections break and it keeps only what was committed.
  void StopImmediately();
  /// Starts the stopped server again on the same folder (it recovers from
  /// its log first), waiting at most 120 s.
  void Restart();
  /// Makes a standby a primary that accepts writes (pg_ctl promote),
  /// waiting at most 120 s for it to leave recovery.
  void Promote();

  /// Runs statements as the superuser; fails the test (throws) on error.
  void Exec(const std::string& sql, const std::string& database = "twinsweep") const;
  /// The rows of a query, each as its values joined by '|', null as "NULL".
  std::vector<std::string> Rows(const std::string& sql, const std::string& database = "twinsweep") const;

 private:
  /// Starts the server on the data folder and waits for it to answer.
  void StartServer();
  /// Runs one of the server's programs to its end, as the server's user;
  /// throws, naming `what`, unless it ends with status 0.
  void RunTool(const std::vector<std::string>& argv, const std::string& what) const;
  std::string Data() const { return (dir_.Path() / "data").string(); }
  std::string Log() const { return (dir_.Path() / "server.log").string(); }

  TempDir dir_;
  std::string bin_;
  bool available_ = false;
  std::string missing_;
  pid_t server_ = -1;
};

/// The one cluster of this test process, started on first use.
PgCluster& SharedCluster();

/// Skips the current test, saying why, when no cluster can be had; in CI
/// (CI set) a missing server fails the test instead.
#define REQUIRE_PG_CLUSTER(cluster) REQUIRE_AVAILABLE(cluster, "PostgreSQL cluster")

/// A connection of the tests' own, for a colleague's work beside the program.
class PgSession {
 public:
  explicit PgSession(const std::string& uri);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  void Exec(const std::string& sql);
  std::vector<std::string> Rows(const std::string& sql);

 private:
  PGconn* connection_;
};

/// The identities of the rows that the restore file for psql at `path`
/// puts back.
std::set<std::string> RestoredIds(const std::filesystem::path& path);
