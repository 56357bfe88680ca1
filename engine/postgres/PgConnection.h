#pragma once
/// A connection to a PostgreSQL server through libpq, and its results, as
/// owned objects; a failed statement raises pg::Error with the server's
/// SQLSTATE and message, a broken connection pg::ConnectionLost.
///
/// Every call waits for the server's answer for a bounded time only: the
/// statement is sent without blocking and its answer awaited on the socket
/// under a deadline. When the deadline passes, the server is asked to cancel
/// the statement, the connection is closed (so that the server undoes any
/// transaction left open) and pg::NoAnswer is raised; every later call
/// raises it again at once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/Failure.h"
#include "shared/Text.h"

// libpq's handles, declared as libpq-fe.h declares them, so that only the
// engine's own sources need libpq's headers.
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace pg {

struct ResultDeleter {
  void operator()(PGresult* result) const;
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

/// A statement the server refused.
class Error : public Failure {
 public:
  Error(Text sqlState, Text description);
  /// The server's five-character SQLSTATE, or empty when there is none.
  const Text& SqlState() const noexcept { return sqlState_; }

 private:
  Text sqlState_;
};

/// The server did not answer a call in time; the connection is closed.
class NoAnswer : public AdvisedFailure {
 public:
  /// `what` says what happened, `advice` what to do.
  NoAnswer(Text what, Text advice) : AdvisedFailure(FailureKind::ServerNoAnswer, std::move(what), std::move(advice)) {}
  /// The same, with `more` said of what happened before the advice.
  NoAnswer Adding(const Text& more) const { return NoAnswer(AdvisedFailure::Adding(more)); }

 private:
  explicit NoAnswer(AdvisedFailure failure) : AdvisedFailure(std::move(failure)) {}
};

/// The connection broke: the server stopped or restarted, a failover took
/// it away, or the network failed. Every later call raises it again.
class ConnectionLost : public AdvisedFailure {
 public:
  /// `what` says what happened, `advice` what to do.
  ConnectionLost(Text what, Text advice)
      : AdvisedFailure(FailureKind::ServerConnectionLost, std::move(what), std::move(advice)) {}
  /// The same, with `more` said of what happened before the advice.
  ConnectionLost Adding(const Text& more) const { return ConnectionLost(AdvisedFailure::Adding(more)); }

 private:
  explicit ConnectionLost(AdvisedFailure failure) : AdvisedFailure(std::move(failure)) {}
};

/// SQLSTATE codes the engine acts on.
inline constexpr const char* kLockNotAvailable = "55P03";
inline constexpr const char* kDeadlock = "40P01";
inline constexpr const char* kSerializationFailure = "40001";

/// Opens every SELECT in a transaction of deletions, whose answers decide
/// what is deleted. pgpool-II may send a statement that starts with SELECT to
/// a standby, whose replay may lag the primary (and which cannot see the
/// transaction's own deletions); one that starts with a comment goes to the
/// primary, unless pgpool-II's allow_sql_comments is on (refused on opening,
/// RefuseBalancedReads). A server reached directly, or through PgBouncer, ignores it.
inline constexpr const char* kOnPrimary = "/*NO LOAD BALANCE*/ ";

using Parameter = std::optional<Text>;
using Clock = std::chrono::steady_clock;

/// Which bound a call waits under.
enum class Wait { Statement, WholeTable };

/// How long a call waits for the server's answer. A healthy server answers
/// every statement of Twinsweep's in milliseconds (a transaction of
/// deletions is kept to about 80 ms), and sends a million rows of the
/// table in about a second: the bounds are over a hundred times that.
struct Bounds {
  /// Any statement: a transaction's statements and its commit, the checks
  /// made on opening.
  Clock::duration statement = std::chrono::seconds(30);
  /// The read of the whole table (its COPY).
  Clock::duration wholeTable = std::chrono::seconds(300);
  /// The request to cancel a statement that was not answered in time.
  Clock::duration cancel = std::chrono::seconds(5);

  /// The bound a call under `wait` waits for.
  Clock::duration Of(Wait wait) const { return wait == Wait::WholeTable ? wholeTable : statement; }
};

/// One statement of several sent together (Connection::SendWithNext).
struct Statement {
  Text sql;
  std::vector<Parameter> parameters;
};

class Connection {
 public:
  /// Takes `connection`, a connected libpq handle; `server` names it in
  /// messages (never with a password).
  Connection(PGconn* connection, Text server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs `sql` with text parameters $1, $2, ...; `doing` opens the message
  /// of a failure ("Cannot read rPaper2Press"). Raises NoAnswer when the
  /// server does not answer within the bound of `wait`.
  Result Exec(const Text& sql, const Text& doing, const std::vector<Parameter>& parameters = {},
              Wait wait = Wait::Statement);
  /// Runs `sql`, one COPY ... TO STDOUT without parameters (any value
  /// written in, quoted), in the simple query protocol, which every pooler
  /// passes; gives each row to `onRow` as it comes (its bytes, in COPY's
  /// text format, with their count); the whole statement is bounded by
  /// `wait` as Exec bounds a statement. A failure that `onRow` raises ends
  /// the statement and is raised again.
  void CopyOut(const Text& sql, const Text& doing, const std::function<void(std::string_view)>& onRow,
               Wait wait = Wait::WholeTable);
  /// Runs `sql`, without parameters, in the simple query protocol, the only
  /// one in which pgpool-II answers its own commands (PGPOOL SHOW ...);
  /// bounded as Exec is.
  Result ExecSimple(const Text& sql, const Text& doing);
  /// Runs `statements` (after any held back, see SendWithNext) in one round
  /// trip; gives their answers in order, or raises the first failure as
  /// Exec does.
  std::vector<Result> ExecTogether(const std::vector<Statement>& statements, const Text& doing);
  /// Holds `statements` back, to be sent ahead of the next call's statement
  /// in the same round trip (libpq's pipeline mode, ended by one Sync, as
  /// drivers send a batch, which poolers pass): the server runs them in
  /// order, none after one it refuses, and a failure of theirs is that
  /// call's failure, told as it would be alone.
  void SendWithNext(const std::vector<Statement>& statements);
  /// Drops what SendWithNext holds, unsent; true when it held any.
  bool DropHeld() noexcept;
  /// Runs a statement without parameters, ignoring any failure (for
  /// ROLLBACK after a failure); bounded as Exec is.
  void ExecQuietly(const Text& sql) noexcept;

  /// Finds out whether the connection goes through a connection pooler,
  /// so that a lost connection's message names it: pgpool-II answers SHOW
  /// pool_version itself (a server refuses it); PgBouncer and most other
  /// poolers hand out a process number of their own (PQbackendPID differs
  /// from pg_backend_pid()). Bounded as Exec is.
  void IdentifyPooler();
  /// The pooler the connection goes through, as messages name it, or empty
  /// when none was seen.
  const Text& Pooler() const { return pooler_; }

  void SetBounds(const Bounds& bounds) { bounds_ = bounds; }

  /// The server as messages name it: host, port, database and user.
  const Text& Server() const { return server_; }
  /// The libpq handle, or null once the connection was closed because the
  /// server did not answer.
  PGconn* Handle() const { return connection_; }

 private:
  /// Gives up on the statement being awaited: asks the server to cancel it,
  /// closes the connection and raises NoAnswer.
  [[noreturn]] void GiveUp(const Text& sql, const Text& doing, Wait wait);
  /// The failure of the statement whose answer is `result` (null: of the
  /// connection), in a message that `doing` opens; raises ConnectionLost
  /// itself when the connection broke.
  Error Failed(const PGresult* result, const Text& doing) const;
  /// Sends what libpq holds of the statement sent; reads what the server
  /// sends meanwhile.
  void Flush(const Text& sql, const Text& doing, Wait wait, Clock::time_point deadline);
  /// The statement's answer: the first failure, or the last result.
  Result Answer(const Text& sql, const Text& doing, Wait wait, Clock::time_point deadline);
  /// Sends `statements` at once and reads their answers, in one round trip,
  /// bounded by `wait` as one Exec; raises the first failure as Exec does.
  std::vector<Result> RunTogether(const std::vector<Statement>& statements, const Text& doing, Wait wait);
  /// Sends what SendWithNext holds, alone; raises its failure.
  void SendHeld(const Text& doing);
  /// Exec's work; `simple` sends `sql` in the simple query protocol
  /// (without parameters) rather than the extended one.
  Result Run(const Text& sql, const Text& doing, const std::vector<Parameter>& parameters, Wait wait, bool simple);

  PGconn* connection_;
  Text server_;
  Bounds bounds_;
  /// Once the server did not answer: what was said then.
  std::optional<NoAnswer> noAnswer_;
  /// The server's last warning (such as that it is shutting down), told
  /// with the failure it may explain; notices that tell the user nothing
  /// are dropped rather than printed.
  Text lastWarning_;
  /// The pooler seen between the program and the server (IdentifyPooler).
  Text pooler_;
  /// Statements to go ahead of the next call's (SendWithNext).
  std::vector<Statement> held_;
  friend void KeepWarning(void* connection, const PGresult* notice);
};

/// A transaction, of the kind asked for, rolled back when the scope ends unless Commit() succeeded: the one
/// place where the server engine's transactions, and the row locks they
/// hold, end. After a failed call (the server then holds the transaction
/// aborted) the roll back ends it; on a connection closed for want of an
/// answer nothing is sent, and the server undoes the transaction itself.
class Transaction {
 public:
  enum class Kind {
    /// Each statement sees what was committed before it (the connection's
    /// default); may write.
    ReadCommitted,
    /// Every statement sees the one snapshot taken at the first; reads only.
    ReadOnlySnapshot,
  };
  Transaction(Connection& connection, const Text& doing, Kind kind = Kind::ReadCommitted);
  /// Begins with `first`, its first statements: both go ahead of the next
  /// statement run on the connection, in the same round trip
  /// (Connection::SendWithNext), and fail as part of it.
  Transaction(Connection& connection, const Text& doing, Kind kind, const std::vector<Statement>& first);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  /// Commits, waiting for the answer under the bound of `wait`; raises the
  /// failure as Exec does.
  void Commit(Wait wait = Wait::Statement);
  /// Rolls back now, raising nothing; does nothing once committed or rolled
  /// back.
  void RollBack() noexcept;

 private:
  Connection& connection_;
  Text doing_;
  bool open_ = false;
};

/// libpq's message on one line, as a part of a sentence of the program's:
/// every sequence of white space (line breaks too) as one space, without the
/// spaces and full stop it ends in.
Text MessageLine(const char* message);

}  // namespace pg
