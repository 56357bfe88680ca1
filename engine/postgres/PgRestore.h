#pragma once
/// How a restore file puts rows back into a database on a PostgreSQL
/// server: through psql, with names as stored and PostgreSQL's literals.
#include <string>

#include "engine/Engine.h"

namespace pg {

class PgRestore : public RestoreDialect {
 public:
  /// For the database of the connection URI `uri` (never with a password).
  explicit PgRestore(Text uri) : uri_(std::move(uri)) {}

  Text FileStem() const override;
  /// Names psql and the URI; sets psql to undo only a statement that
  /// failed (ON_ERROR_ROLLBACK) and to go on (ON_ERROR_STOP off).
  Text Heading(const Text& file, const Text& started) const override;
  /// Names are written as stored, in quotes.
  Text Identifier(const Text& name) const override;
  Text Literal(const DbValue& value) const override;

 private:
  Text uri_;
};

/// `value` as a PostgreSQL literal that psql reads back as the same value on
/// one line: text in quotes with carriage returns and line feeds as chr()
/// pieces, blobs as bytea, reals as float8 in as many digits as read back
/// exactly (Infinity and NaN by name), null as NULL.
std::string PgLiteral(const DbValue& value);

}  // namespace pg
