#pragma once
/// A connection to a PostgreSQL server through libpq, and its results, as
/// owned objects; a failed statement raises pg::Error with the server's
/// SQLSTATE and message.
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <vector>

#include "shared/Failure.h"
#include "shared/Text.h"

namespace pg {

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

/// A statement the server refused, or a connection that broke.
class Error : public Failure {
 public:
  Error(Text sqlState, Text description);
  /// The server's five-character SQLSTATE, or empty when there is none.
  const Text& SqlState() const noexcept { return sqlState_; }

 private:
  Text sqlState_;
};

/// SQLSTATE codes the engine acts on.
inline constexpr const char* kLockNotAvailable = "55P03";
inline constexpr const char* kDeadlock = "40P01";
inline constexpr const char* kSerializationFailure = "40001";

using Parameter = std::optional<Text>;

class Connection {
 public:
  /// Takes `connection`, a connected libpq handle; `server` names it in
  /// messages (never with a password).
  Connection(PGconn* connection, Text server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs `sql` with text parameters $1, $2, ...; `doing` opens the message
  /// of a failure ("Cannot read rPaper2Press").
  Result Exec(const Text& sql, const Text& doing, const std::vector<Parameter>& parameters = {});
  /// Runs statements without parameters, ignoring any failure (for ROLLBACK
  /// after a failure).
  void ExecQuietly(const Text& sql) noexcept;

  /// The server as messages name it: host, port, database and user.
  const Text& Server() const { return server_; }
  PGconn* Handle() const { return connection_; }

 private:
  PGconn* connection_;
  Text server_;
};

/// `name` as a PostgreSQL identifier, in double quotes.
Text QuoteIdentifier(const Text& name);

}  // namespace pg
