#include "engine/postgres/PgEngine.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>

#include "engine/SqlNames.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgDatabase.h"
#include "engine/postgres/PgDeleteEffects.h"

namespace pg {

namespace {

/// libpq's message on one line, ending in a full stop.
Text OneLine(const char* message) {
  Text text = MessageLine(message);
  if (!text.empty() && text.back() != '?') text += '.';
  return text;
}

struct ConninfoDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

/// The password part of a URI's user information, to keep it out of
/// libpq's own messages about the URI; empty when there is none.
Text PasswordIn(const Text& uri) {
  const size_t start = uri.find("://");
  if (start == Text::npos) return "";
  const size_t end = uri.find_first_of("/?", start + 3);
  const Text authority = uri.substr(start + 3, end == Text::npos ? Text::npos : end - start - 3);
  const size_t at = authority.rfind('@');
  if (at == Text::npos) return "";
  const size_t colon = authority.find(':');
  return colon < at ? authority.substr(colon + 1, at - colon - 1) : "";
}

Text Scrubbed(Text message, const Text& secret) {
  if (secret.empty()) return message;
  for (size_t at = message.find(secret); at != Text::npos; at = message.find(secret, at + 3))
    message.replace(at, secret.size(), "***");
  return message;
}

/// Parses `uri` as a connection URI; refuses anything else and any URI that
/// carries a password.
Conninfo ParseUri(const Text& uri) {
  if (!StartsWith(uri, "postgresql://") && !StartsWith(uri, "postgres://"))
    throw Failure(FailureKind::ServerSettingInvalid,
                  "The server setting is not a PostgreSQL connection URI: it must start with postgresql:// or "
                  "postgres://.");
  char* error = nullptr;
  Conninfo options(PQconninfoParse(uri.c_str(), &error));
  if (!options) {
    const Text why = Scrubbed(OneLine(error), PasswordIn(uri));
    PQfreemem(error);
    throw Failure(FailureKind::ServerSettingInvalid,
                  "The server setting is not a connection URI that libpq can read: " + why);
  }
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (Text(o->keyword) == "password" && o->val && *o->val)
      throw Failure(FailureKind::ServerSettingInvalid,
                    "The server setting carries a password, which a settings file must not hold. Remove it from "
                    "the URI and put it in ~/.pgpass (host:port:database:user:password, readable by you alone), "
                    "in the service file named by ?service=, or in PGPASSWORD.");
  }
  return options;
}

Text Describe(const Text& host, const Text& port, const Text& database, const Text& user) {
  return "the PostgreSQL server " + (host.empty() ? Text("on the default socket") : host) +
         (port.empty() ? "" : " port " + port) + ", database " + database + ", user " + user;
}

/// The server that a connection reached or tried to reach.
Text Describe(PGconn* connection) {
  auto get = [](const char* value) { return Text(value ? value : ""); };
  return Describe(get(PQhost(connection)), get(PQport(connection)), get(PQdb(connection)), get(PQuser(connection)));
}

/// What to do about a failed connection, by what libpq said.
Text ConnectAdvice(const Text& message) {
  if (message.find("password") != Text::npos || message.find("authentication") != Text::npos)
    return "Check the user that the connection URI names, and put its password in ~/.pgpass, the service file or "
           "PGPASSWORD; or ask the administrator to let this user in (pg_hba.conf).";
  if (message.find("does not exist") != Text::npos)
    return "Check the database and user that the connection URI names, or ask the administrator to create them.";
  if (message.find("timeout") != Text::npos)
    return "The server did not answer within " + std::to_string(PgEngine::kConnectTimeoutSeconds) +
           " seconds: check that it is running and not overloaded, then try again.";
  return "Check that the server is running and that this computer can reach it (the host and port that the "
         "connection URI names), then try again.";
}

/// The bounds on the server's answers: the program's own, or each
/// statement's as `options` ask; the read of the whole table then waits its
/// own bound, or as long as a statement where that is longer.
pg::Bounds AnswerBounds(const OpenOptions& options) {
  pg::Bounds bounds;
  if (!options.answerBound) return bounds;
  bounds.statement = *options.answerBound;
  bounds.wholeTable = std::max(bounds.wholeTable, bounds.statement);
  return bounds;
}

std::shared_ptr<Connection> Connect(const Text& uri, const pg::Bounds& bounds) {
  Conninfo parsed = ParseUri(uri);
  const Text timeout = std::to_string(PgEngine::kConnectTimeoutSeconds);
  const Text idle = std::to_string(PgEngine::kKeepaliveIdleSeconds);
  const Text interval = std::to_string(PgEngine::kKeepaliveIntervalSeconds);
  const Text count = std::to_string(PgEngine::kKeepaliveCount);
  const Text unacknowledged = std::to_string(PgEngine::kUnacknowledgedSeconds * 1000);
  // The URI comes after the application's name, which it may change, and
  // before the bounds, which it may not: libpq keeps the last value given.
  // TCP keepalives notice a host gone from the network while Twinsweep waits
  // for an answer, and tcp_user_timeout one gone while it sends.
  const char* keywords[] = {"application_name", "dbname",           "connect_timeout",
                            "keepalives",       "keepalives_idle",  "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout", nullptr};
  const char* values[] = {"twinsweep",      uri.c_str(),   timeout.c_str(),        "1",    idle.c_str(),
                          interval.c_str(), count.c_str(), unacknowledged.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (!connection) throw Failure(FailureKind::ServerUnreachable, "libpq could not allocate a connection.");
  const Text server = Describe(connection);
  if (PQstatus(connection) != CONNECTION_OK) {
    const Text message = Scrubbed(OneLine(PQerrorMessage(connection)), PasswordIn(uri));
    PQfinish(connection);
    throw Failure(FailureKind::ServerUnreachable,
                  "Cannot connect to " + server + ": " + message + " " + ConnectAdvice(message));
  }
  auto result = std::make_shared<Connection>(connection, server);
  result->SetBounds(bounds);
  result->IdentifyPooler();
  // Nothing is set for the session: each transaction names what it needs
  // (pg::Transaction), so that a pooler may hand every one to another
  // server connection.
  return result;
}

/// `server` (as Describe gives it) at the start of a sentence.
Text Capitalized(Text server) {
  if (!server.empty()) server[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(server[0])));
  return server;
}

/// Refuses a session that cannot carry Twinsweep's work, by what it does: a
/// pooler in statement mode, which refuses a transaction of two statements
/// (every transaction of deletions has more); and, unless only reading, a
/// standby in recovery or a session whose transactions cannot write.
void CheckSession(Connection& connection, bool readOnly) {
  const Text doing = "Cannot check what the server allows";
  pg::Result state;
  try {
    Transaction checking(connection, doing);
    state = connection.Exec("SELECT pg_is_in_recovery(), current_setting('transaction_read_only')", doing);
    checking.Commit();
  } catch (const Failure& failure) {
    // PgBouncer ends the connection at the BEGIN, saying why.
    if (failure.Description().find("statement pooling") == Text::npos) throw;
    throw Failure(FailureKind::ServerStatementPooling,
                  Capitalized(connection.Server()) +
                      " is reached through a connection pooler in statement mode (pool_mode = statement), which "
                      "refuses transactions of several statements, as Twinsweep's are: it ended the connection at "
                      "a transaction of two.");
  }
  if (readOnly) return;
  if (PQgetvalue(state.get(), 0, 0)[0] == 't')
    throw Failure(FailureKind::ServerReadOnly,
                  Capitalized(connection.Server()) +
                      " is a read-only standby: it is in recovery, following its primary, and takes no deletions.");
  if (Text(PQgetvalue(state.get(), 0, 1)) == "on")
    throw Failure(FailureKind::ServerReadOnly,
                  Capitalized(connection.Server()) +
                      " is a read-only database: this session's transactions are read-only "
                      "(default_transaction_read_only is on for the database, the user or the server), and take no "
                      "deletions.");
}

/// Where pgpool-II's `list` (app_name_redirect_preference_list or
/// database_redirect_preference_list: "pattern:node[(weight)],...") sends a
/// session whose application or database is `name`, as pgpool-II reads it:
/// the first entry whose pattern matches the whole name; none when no entry
/// does.
std::optional<Text> RedirectOf(const Text& list, const Text& name) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == Text::npos) end = list.size();
    const Text entry = Trim(list.substr(start, end - start));
    start = end + 1;
    const size_t colon = entry.rfind(':');
    if (colon == Text::npos) continue;
    try {
      if (std::regex_match(name, std::regex(entry.substr(0, colon), std::regex::extended)))
        return Trim(entry.substr(colon + 1));
    } catch (const std::regex_error&) {
      // A pattern this program cannot read sends nothing to the primary.
    }
  }
  return std::nullopt;
}

/// Whether a redirect's `node` ("primary", or "primary(weight)") sends
/// every session it matches to the primary.
bool AllToPrimary(const Text& node) {
  if (node == "primary") return true;
  if (!StartsWith(node, "primary(") || node.back() != ')') return false;
  return std::strtod(node.c_str() + 8, nullptr) >= 1.0;
}

/// Refuses deleting through pgpool-II where a read in a transaction of
/// deletions could be answered by a standby, whose replay may lag the
/// primary: such a stale answer could make a row that is no longer a repeat
/// look like one. Every such read starts with a comment (kOnPrimary), which
/// makes pgpool-II send it to the primary unless allow_sql_comments is on;
/// then the first statement (set_config, a volatile function, a write for
/// pgpool-II unless its function lists say otherwise) keeps the rest of the
/// transaction on the primary where disable_load_balance_on_write says so.
void RefuseBalancedReads(Connection& connection) {
  if (!StartsWith(connection.Pooler(), "pgpool-II")) return;
  const Text doing = "Cannot read the settings of " + connection.Pooler() + " in front of " + connection.Server();
  auto setting = [&](const char* name) {
    pg::Result shown;
    try {
      shown = connection.ExecSimple("PGPOOL SHOW " + Text(name), doing);
    } catch (const Error& error) {
      throw Failure(FailureKind::ServerBalancedReads,
                    error.Description() +
                        " Twinsweep reads them to be sure that no read that decides a deletion is answered by a "
                        "standby; nothing was changed. A release of pgpool-II that answers PGPOOL SHOW is needed.");
    }
    return PQntuples(shown.get()) == 1 && PQnfields(shown.get()) >= 1 ? Text(PQgetvalue(shown.get(), 0, 0)) : Text();
  };
  if (setting("load_balance_mode") != "on" || setting("allow_sql_comments") != "on") return;
  const char* application = PQparameterStatus(connection.Handle(), "application_name");
  const Text appName = application ? application : "";
  std::optional<Text> redirect = RedirectOf(setting("app_name_redirect_preference_list"), appName);
  if (!redirect) redirect = RedirectOf(setting("database_redirect_preference_list"), PQdb(connection.Handle()));
  if (redirect && AllToPrimary(*redirect)) return;
  const Text onWrite = setting("disable_load_balance_on_write");
  const Text writeList = setting("write_function_list"), readOnlyList = setting("read_only_function_list");
  const bool heldOnWrite = onWrite == "transaction" || onWrite == "trans_transaction" || onWrite == "always";
  if (heldOnWrite && writeList.empty() && readOnlyList.empty()) return;
  const Text why = !heldOnWrite ? "disable_load_balance_on_write is '" + onWrite +
                                      "', which lets a read go to a standby after a write in the same transaction"
                                : Text(
                                      "write_function_list or read_only_function_list is set, so that the "
                                      "set_config() that opens each transaction of deletions may not count as "
                                      "a write");
  throw Failure(FailureKind::ServerBalancedReads,
                Capitalized(connection.Server()) + " is reached through " + connection.Pooler() +
                    ", whose settings may send a read made while Twinsweep deletes to a standby, which may lag the "
                    "primary: load_balance_mode is on, allow_sql_comments is on (so pgpool-II balances a query "
                    "that starts with a comment too) and " +
                    why +
                    ". A stale answer could make a row that is no longer a repeat look like one, so Twinsweep "
                    "does not delete through these settings; nothing was changed. In pgpool-II, set "
                    "allow_sql_comments = off, or disable_load_balance_on_write = 'transaction' (or 'always') with "
                    "write_function_list and read_only_function_list empty, or send Twinsweep's sessions to the "
                    "primary with app_name_redirect_preference_list = '" +
                    (appName.empty() ? Text("twinsweep") : appName) + ":primary'.");
}

}  // namespace

Text DescribeServer(const Text& uri) {
  Conninfo options = ParseUri(uri);
  std::map<Text, Text> values;
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) values[o->keyword] = o->val ? o->val : "";
  const Text user =
      values["user"].empty() ? Text(getenv("PGUSER") ? getenv("PGUSER") : "(your login name)") : values["user"];
  const Text database = values["dbname"].empty() ? user : values["dbname"];
  if (!values["service"].empty() && values["host"].empty())
    return "the PostgreSQL server of service " + values["service"] + ", database " + database + ", user " + user;
  return Describe(values["host"], values["port"], database, user);
}

Text DatabaseNameOf(const Text& uri) {
  Conninfo options = ParseUri(uri);
  Text database, user;
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (Text(o->keyword) == "dbname" && o->val) database = o->val;
    if (Text(o->keyword) == "user" && o->val) user = o->val;
  }
  if (database.empty()) database = user.empty() ? Text("postgres") : user;
  return database;
}

std::shared_ptr<Database> PgEngine::OpenDatabase(const Text& uri, const OpenOptions& options) {
  auto connection = Connect(uri, AnswerBounds(options));
  CheckSession(*connection, options.readOnly);
  if (!options.readOnly) RefuseBalancedReads(*connection);
  if (options.table.empty()) return std::make_shared<PgDatabase>(std::move(connection), uri);
  const Text& tableName = options.table;
  const bool readOnly = options.readOnly;
  PgTable table = FindTable(*connection, tableName);
  RequireRowIdentity(*connection, table);
  RefuseDeleteRules(*connection, table);
  pg::Result rights = connection->Exec(
      "SELECT has_table_privilege($1::oid, 'SELECT'), has_table_privilege($1::oid, 'DELETE'), current_user",
      "Cannot look up the privileges on " + table.name, {table.oid});
  const bool mayRead = PQgetvalue(rights.get(), 0, 0)[0] == 't';
  const bool mayDelete = PQgetvalue(rights.get(), 0, 1)[0] == 't';
  const Text user = PQgetvalue(rights.get(), 0, 2);
  if (!mayRead || (!readOnly && !mayDelete)) {
    const Text needed = !mayRead && !readOnly ? "SELECT, DELETE" : !mayRead ? "SELECT" : "DELETE";
    throw Failure(FailureKind::ServerTableUnusable,
                  "The user " + user + " may not " + (!mayRead ? "read" : "delete rows of") + " the table " +
                      table.name + " in " + connection->Server() + ". Ask the administrator to GRANT " + needed +
                      " ON " + table.sqlName + " TO " + QuotedName(user) + ".");
  }
  // Read a row to prove it (a policy or a column privilege may still refuse).
  connection->Exec("SELECT 1 FROM " + table.sqlName + " LIMIT 1", "Cannot read the table " + table.name);
  return std::make_shared<PgDatabase>(std::move(connection), uri, FoundTable{tableName, std::move(table)});
}

}  // namespace pg

Engine& ServerEngine() {
  static pg::PgEngine engine;
  return engine;
}
