#include "engine/postgres/PgConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <future>
#include <string_view>
#include <thread>

#include "engine/StepClock.h"

namespace pg {

namespace {

/// Waits until the socket of `connection` is ready for `events`; false when
/// `deadline` passes first. A socket that libpq no longer has, or a failed
/// wait, counts as ready: libpq then tells what is wrong.
bool AwaitSocket(PGconn* connection, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd socket{PQsocket(connection), events, 0};
    if (socket.fd < 0) return true;
    const int ready = ::poll(&socket, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

bool Succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

/// What the server was doing for Twinsweep when it ran `sql`.
Text Activity(const Text& sql, Wait wait) {
  if (wait == Wait::WholeTable) return "reading the whole table";
  const Text word = sql.substr(0, sql.find(' '));
  if (word == "BEGIN") return "starting a transaction";
  if (word == "COMMIT") return "committing a transaction";
  if (word == "ROLLBACK") return "undoing a transaction";
  if (word == "WITH" || word == "DELETE") return "deleting a group of repeats";
  return "answering a query";
}

}  // namespace

void KeepWarning(void* connection, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity || std::string_view(severity) != "WARNING") return;
  static_cast<Connection*>(connection)->lastWarning_ = MessageLine(PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY));
}

void ResultDeleter::operator()(PGresult* result) const { PQclear(result); }

Error::Error(Text sqlState, Text description)
    : Failure(FailureKind::ServerRefused, std::move(description)), sqlState_(std::move(sqlState)) {}

Connection::Connection(PGconn* connection, Text server) : connection_(connection), server_(std::move(server)) {
  // Sending never blocks: a server that stops reading cannot hold a call.
  PQsetnonblocking(connection_, 1);
  // The server's notices are not printed as they come (libpq's default).
  PQsetNoticeReceiver(connection_, KeepWarning, this);
}

Connection::~Connection() {
  if (connection_) PQfinish(connection_);
}

Error Connection::Failed(const PGresult* result, const Text& doing) const {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const Text message = MessageLine(result ? PQresultErrorMessage(result) : PQerrorMessage(connection_));
  const Text description =
      doing + " on " + server_ + ": " + (message.empty() ? MessageLine(PQerrorMessage(connection_)) : message) + ".";
  if (PQstatus(connection_) == CONNECTION_BAD) {
    const Text lost = description + " The connection to the server was lost" +
                      (lastWarning_.empty() ? Text(".") : "; the server had said: " + lastWarning_ + ".");
    if (pooler_.empty())
      throw ConnectionLost(lost,
                           "Check that the server is running (after a failover, that the server setting reaches the "
                           "new primary), then run Twinsweep again.");
    throw ConnectionLost(lost + " Twinsweep reaches the server through " + pooler_ +
                             ", which may have ended the connection itself (a process of its own that failed, or "
                             "one of its limits or time-outs).",
                         "Check the pooler's log for why it ended the connection and its settings for this database "
                         "(its time-outs and limits on clients and connections), and that the server is running "
                         "(after a failover, that the pooler and the server setting reach the new primary), then "
                         "run Twinsweep again.");
  }
  return Error(state ? state : "", description);
}

void Connection::Flush(const Text& sql, const Text& doing, Wait wait, Clock::time_point deadline) {
  for (int unsent; (unsent = PQflush(connection_)) != 0;) {
    if (unsent < 0) throw Failed(nullptr, doing);
    if (!AwaitSocket(connection_, POLLIN | POLLOUT, deadline)) GiveUp(sql, doing, wait);
    if (!PQconsumeInput(connection_)) throw Failed(nullptr, doing);
  }
}

Result Connection::Answer(const Text& sql, const Text& doing, Wait wait, Clock::time_point deadline) {
  Result answer;
  for (;;) {
    while (PQisBusy(connection_)) {
      if (!AwaitSocket(connection_, POLLIN, deadline)) GiveUp(sql, doing, wait);
      if (!PQconsumeInput(connection_)) throw Failed(nullptr, doing);
    }
    Result next(PQgetResult(connection_));
    if (!next) break;
    const bool copying = PQresultStatus(next.get()) == PGRES_COPY_OUT;
    if (!answer || Succeeded(answer.get()) || PQresultStatus(answer.get()) == PGRES_COPY_OUT) answer = std::move(next);
    // The rows of a COPY come next: its caller reads them.
    if (copying) break;
  }
  return answer;
}

Result Connection::Exec(const Text& sql, const Text& doing, const std::vector<Parameter>& parameters, Wait wait) {
  return Run(sql, doing, parameters, wait, false);
}

Result Connection::Run(const Text& sql, const Text& doing, const std::vector<Parameter>& parameters, Wait wait,
                       bool simple) {
  if (!connection_) throw *noAnswer_;
  if (!held_.empty()) {
    if (simple) {
      SendHeld(doing);
    } else {
      // Held statements go ahead of this one, in one round trip.
      std::vector<Statement> all = std::move(held_);
      held_.clear();
      all.push_back({sql, parameters});
      std::vector<Result> answers = RunTogether(all, doing, wait);
      return std::move(answers.back());
    }
  }
  const Clock::time_point deadline = Clock::now() + bounds_.Of(wait);
  std::vector<const char*> values;
  values.reserve(parameters.size());
  for (const Parameter& p : parameters) values.push_back(p ? p->c_str() : nullptr);
  const int sent = simple ? PQsendQuery(connection_, sql.c_str())
                          : PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                              values.data(), nullptr, nullptr, 0);
  if (!sent) throw Failed(nullptr, doing);
  StepClock::RoundTrip();
  // All of the statement out, reading what the server sends meanwhile.
  Flush(sql, doing, wait, deadline);
  Result answer = Answer(sql, doing, wait, deadline);
  if (answer && Succeeded(answer.get())) return answer;
  throw Failed(answer.get(), doing);
}

Result Connection::ExecSimple(const Text& sql, const Text& doing) { return Run(sql, doing, {}, Wait::Statement, true); }

void Connection::CopyOut(const Text& sql, const Text& doing, const std::function<void(std::string_view)>& onRow,
                         Wait wait) {
  if (!connection_) throw *noAnswer_;
  SendHeld(doing);
  const Clock::time_point deadline = Clock::now() + bounds_.Of(wait);
  // In the simple query protocol, as psql sends a COPY: pgpool-II's
  // children end the connection on a COPY TO STDOUT sent in the extended
  // one. `sql` is one statement and carries no parameters.
  if (!PQsendQuery(connection_, sql.c_str())) throw Failed(nullptr, doing);
  StepClock::RoundTrip();
  Flush(sql, doing, wait, deadline);
  Result started = Answer(sql, doing, wait, deadline);
  if (!started || PQresultStatus(started.get()) != PGRES_COPY_OUT) throw Failed(started.get(), doing);
  std::exception_ptr failure;
  for (;;) {
    char* row = nullptr;
    const int length = PQgetCopyData(connection_, &row, 1);
    if (length > 0) {
      // After a failure of the caller's, the rest is read and dropped, so
      // that the connection is ready for the next statement.
      if (!failure) {
        try {
          onRow(std::string_view(row, static_cast<size_t>(length)));
        } catch (...) {
          failure = std::current_exception();
        }
      }
      PQfreemem(row);
    } else if (length == 0) {
      if (!AwaitSocket(connection_, POLLIN, deadline)) GiveUp(sql, doing, wait);
      if (!PQconsumeInput(connection_)) throw Failed(nullptr, doing);
    } else if (length == -1) {
      break;
    } else {
      throw Failed(nullptr, doing);
    }
  }
  Result ended = Answer(sql, doing, wait, deadline);
  if (failure) std::rethrow_exception(failure);
  if (!ended || !Succeeded(ended.get())) throw Failed(ended.get(), doing);
}

std::vector<Result> Connection::ExecTogether(const std::vector<Statement>& statements, const Text& doing) {
  std::vector<Statement> all = std::move(held_);
  held_.clear();
  const auto held = static_cast<std::ptrdiff_t>(all.size());
  all.insert(all.end(), statements.begin(), statements.end());
  std::vector<Result> answers = RunTogether(all, doing, Wait::Statement);
  answers.erase(answers.begin(), answers.begin() + held);
  return answers;
}

void Connection::SendWithNext(const std::vector<Statement>& statements) {
  held_.insert(held_.end(), statements.begin(), statements.end());
}

bool Connection::DropHeld() noexcept {
  const bool held = !held_.empty();
  held_.clear();
  return held;
}

void Connection::SendHeld(const Text& doing) {
  if (held_.empty()) return;
  std::vector<Statement> held = std::move(held_);
  held_.clear();
  RunTogether(held, doing, Wait::Statement);
}

std::vector<Result> Connection::RunTogether(const std::vector<Statement>& statements, const Text& doing, Wait wait) {
  std::vector<Result> answers;
  if (!connection_) throw *noAnswer_;
  if (statements.empty()) return answers;
  const Clock::time_point deadline = Clock::now() + bounds_.Of(wait);
  if (!PQenterPipelineMode(connection_)) throw Failed(nullptr, doing);
  for (const Statement& statement : statements) {
    std::vector<const char*> values;
    values.reserve(statement.parameters.size());
    for (const Parameter& p : statement.parameters) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(connection_, statement.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                           nullptr, nullptr, 0))
      throw Failed(nullptr, doing);
  }
  // One Sync for all: after a statement refused, the server skips the
  // rest up to it, and answers each of them as aborted.
  if (!PQpipelineSync(connection_)) throw Failed(nullptr, doing);
  StepClock::RoundTrip();
  Flush(statements.front().sql, doing, wait, deadline);
  std::optional<Error> refused;
  for (const Statement& statement : statements) {
    Result answer = Answer(statement.sql, doing, wait, deadline);
    if (refused) continue;
    if (answer && Succeeded(answer.get())) {
      answers.push_back(std::move(answer));
    } else {
      refused = Failed(answer.get(), doing);
    }
  }
  // The Sync's own answer: the server is ready for the next statement.
  while (PQisBusy(connection_)) {
    if (!AwaitSocket(connection_, POLLIN, deadline)) GiveUp(statements.back().sql, doing, wait);
    if (!PQconsumeInput(connection_)) throw Failed(nullptr, doing);
  }
  Result synced(PQgetResult(connection_));
  if (!synced || PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC) throw Failed(synced.get(), doing);
  if (!PQexitPipelineMode(connection_)) throw Failed(nullptr, doing);
  if (refused) throw *refused;
  return answers;
}

void Connection::ExecQuietly(const Text& sql) noexcept {
  try {
    Exec(sql, "Cannot run " + sql);
  } catch (...) {
    // What failed does not matter here.
  }
}

void Connection::IdentifyPooler() {
  const Text doing = "Cannot check how the server is reached";
  try {
    // pgpool-II answers its own commands in the simple query protocol only.
    Result version = ExecSimple("SHOW pool_version", doing);
    if (PQntuples(version.get()) == 1 && PQnfields(version.get()) >= 1) {
      pooler_ = "pgpool-II " + Text(PQgetvalue(version.get(), 0, 0));
      return;
    }
  } catch (const Error&) {
    // The server itself refuses the command: pgpool-II is not between.
  }
  // Asked after pgpool-II, which may send the question to a standby.
  Result pid = Exec("SELECT pg_backend_pid()", doing);
  if (Text(PQgetvalue(pid.get(), 0, 0)) != std::to_string(PQbackendPID(connection_)))
    pooler_ = "a connection pooler (such as PgBouncer)";
}

void Connection::GiveUp(const Text& sql, const Text& doing, Wait wait) {
  const Clock::duration bound = bounds_.Of(wait);
  noAnswer_.emplace(doing + " on " + server_ + ": the server did not answer within " +
                        SecondsText(std::chrono::duration_cast<std::chrono::milliseconds>(bound)) + " (it was " +
                        Activity(sql, wait) +
                        "). Twinsweep stopped waiting, asked the server to cancel the statement and closed the "
                        "connection, so that the server undoes whatever it had not committed.",
                    "Check that the server is running and reachable, and what holds it up (its administrator sees "
                    "Twinsweep's session in pg_stat_activity, application twinsweep), then try again.");
  // The request to cancel goes over a connection of its own, which a host
  // gone from the network would hold: it is waited on for a bounded time
  // and otherwise left to finish on its own.
  if (PGcancel* cancel = PQgetCancel(connection_)) {
    try {
      auto sent = std::make_shared<std::promise<void>>();
      std::future<void> done = sent->get_future();
      std::thread([cancel, sent] {
        char error[256];
        PQcancel(cancel, error, sizeof error);
        PQfreeCancel(cancel);
        sent->set_value();
      }).detach();
      done.wait_for(bounds_.cancel);
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);
    }
  }
  PQfinish(connection_);
  connection_ = nullptr;
  throw *noAnswer_;
}

namespace {

/// The BEGIN of a transaction of `kind`: the kind is the transaction's own,
/// no setting of the session's is used.
const char* BeginOf(Transaction::Kind kind) {
  return kind == Transaction::Kind::ReadOnlySnapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                                     : "BEGIN ISOLATION LEVEL READ COMMITTED";
}

}  // namespace

Transaction::Transaction(Connection& connection, const Text& doing, Kind kind)
    : connection_(connection), doing_(doing) {
  connection_.Exec(BeginOf(kind), doing_);
  open_ = true;
}

Transaction::Transaction(Connection& connection, const Text& doing, Kind kind, const std::vector<Statement>& first)
    : connection_(connection), doing_(doing) {
  std::vector<Statement> statements{{BeginOf(kind), {}}};
  statements.insert(statements.end(), first.begin(), first.end());
  connection_.SendWithNext(statements);
  open_ = true;
}

Transaction::~Transaction() { RollBack(); }

void Transaction::Commit(Wait wait) {
  connection_.Exec("COMMIT", doing_, {}, wait);
  open_ = false;
}

void Transaction::RollBack() noexcept {
  if (!open_) return;
  open_ = false;
  // Its BEGIN still held back: nothing of it reached the server.
  if (connection_.DropHeld()) return;
  if (connection_.Handle()) connection_.ExecQuietly("ROLLBACK");
}

Text MessageLine(const char* message) {
  Text text;
  for (const char* c = message ? message : ""; *c; ++c) {
    const bool space = *c == '\n' || *c == '\t' || *c == ' ';
    if (!space)
      text += *c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

}  // namespace pg
