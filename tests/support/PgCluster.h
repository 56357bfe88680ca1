#pragma once
/// A private PostgreSQL cluster for the tests: initdb in a temporary folder,
/// the server listening only on a Unix socket in that folder (no TCP port),
/// run as user nobody when the tests run as root. The server is stopped
/// when the object goes, and dies with the test process if that is killed.
#include <libpq-fe.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

class PgCluster {
 public:
  /// Starts the cluster with an empty database `twinsweep`, unless the
  /// server programs are missing (then Available() is false).
  PgCluster();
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

  /// Runs statements as the superuser; fails the test (throws) on error.
  void Exec(const std::string& sql, const std::string& database = "twinsweep") const;
  /// The rows of a query, each as its values joined by '|', null as "NULL".
  std::vector<std::string> Rows(const std::string& sql, const std::string& database = "twinsweep") const;

 private:
  TempDir dir_;
  bool available_ = false;
  std::string missing_;
  pid_t server_ = -1;
};

/// The one cluster of this test process, started on first use.
PgCluster& SharedCluster();

/// Skips the current test, saying why, when no cluster can be had; in CI
/// (CI set) a missing server fails the test instead.
#define REQUIRE_PG_CLUSTER(cluster)                                                       \
  do {                                                                                    \
    if (!(cluster).Available()) {                                                         \
      if (getenv("CI")) FAIL() << "no PostgreSQL cluster in CI: " << (cluster).Missing(); \
      GTEST_SKIP() << (cluster).Missing();                                                \
    }                                                                                     \
  } while (0)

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
