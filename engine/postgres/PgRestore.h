#pragma once
/// How a restore file puts rows back into a database on a PostgreSQL
/// server: through psql, with names as stored and PostgreSQL's literals.
#include <string>
#include <utility>
#include <vector>

#include "engine/Engine.h"

namespace pg {

class PgRestore : public RestoreDialect {
 public:
  /// The settings of the repair's session by which the server wrote values as
  /// text (client_encoding, DateStyle and the like), each name with its value.
  using Settings = std::vector<std::pair<Text, Text>>;

  /// For the database of the connection URI `uri` (never with a password),
  /// whose values were read under `settings`; `identityAlwaysTable` names
  /// (as stored) the table whose identity column is GENERATED ALWAYS, if any.
  explicit PgRestore(Text uri, Settings settings = {}, Text identityAlwaysTable = {})
      : uri_(std::move(uri)), settings_(std::move(settings)), identityAlwaysTable_(std::move(identityAlwaysTable)) {}

  Text FileStem() const override;
  /// Names psql and the URI; sets psql to undo only a statement that
  /// failed (ON_ERROR_ROLLBACK) and to go on (ON_ERROR_STOP off), and the
  /// session to read values as the repair's session wrote them.
  Text Heading(const Text& file, const Text& started) const override;
  /// Names are written as stored, in quotes.
  Text Identifier(const Text& name) const override;
  Text Literal(const DbValue& value) const override;
  /// With OVERRIDING SYSTEM VALUE for the table whose identity is GENERATED ALWAYS.
  Text RowHead(const Text& table, const std::vector<Text>& names) const override;

 private:
  /// The heading's lines that set the session as the repair's was.
  Text SessionSettings() const;

  Text uri_;
  Settings settings_;
  Text identityAlwaysTable_;
};

/// `value` as a PostgreSQL literal that psql reads back as the same value on
/// one line: text as a literal of no type, which the column reads as its own
/// (an escape string E'...' where it holds line breaks or backslashes),
/// blobs as bytea, reals as float8 in as many digits as read back exactly
/// (Infinity and NaN by name), null as NULL.
std::string PgLiteral(const DbValue& value);

}  // namespace pg
