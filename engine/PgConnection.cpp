/*
 * Wraps libpq so that every refused statement or broken connection surfaces as a pg::Error
 * carrying the server's SQLSTATE and a one-line message that names the action and the server. Exec
 * sends all parameters as text, turning an empty optional into SQL NULL. ExecQuietly throws away
 * whatever comes back. The destructor closes the handle.
 */
#include "engine/PgConnection.h"

namespace pg {

namespace {

/// libpq's messages end in a line break; messages here are one sentence on.
Text Trimmed(const char* message) {
  // Strips trailing line breaks, spaces and full stops, then turns inner line breaks into spaces,
  // so "ERROR: x.\n" becomes "ERROR: x" and the caller can add its own full stop; a null message
  // yields empty text.
  Text text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace

Error::Error(Text sqlState, Text description) : Failure(2100, std::move(description)), sqlState_(std::move(sqlState)) {}

Connection::Connection(PGconn* connection, Text server) : connection_(connection), server_(std::move(server)) {}

Connection::~Connection() { PQfinish(connection_); }

Result Connection::Exec(const Text& sql, const Text& doing, const std::vector<Parameter>& parameters) {
  std::vector<const char*> values;
  values.reserve(parameters.size());
  for (const Parameter& p : parameters) values.push_back(p ? p->c_str() : nullptr);
  // Parameter types, lengths and formats are left null, so the server reads every value as text;
  // result format 0 asks for text results.
  Result result(PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
  // A null result, as when the connection fails before a reply, is treated like a fatal error.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  const Text message = Trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_));
  // When the result carries an empty message, the connection's own message is used instead.
  Text description = doing + " on " + server_ + ": " + (message.empty() ? Trimmed(PQerrorMessage(connection_)) : message) + ".";
  if (PQstatus(connection_) == CONNECTION_BAD)
    description += " The connection to the server was lost; check that the server is running, then run Twinsweep again.";
  throw Error(state ? state : "", description);
}

void Connection::ExecQuietly(const Text& sql) noexcept { PQclear(PQexec(connection_, sql.c_str())); }

Text QuoteIdentifier(const Text& name) {
  Text quoted = "\"";
  for (char c : name) {
    quoted += c;
    // Each inner quote is doubled, so a"b becomes "a""b".
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace pg
