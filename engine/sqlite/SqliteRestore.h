#pragma once
/// How a restore file puts rows back into an SQLite database file: through
/// the sqlite3 shell, with SQLite's literals, exact to the bit.
#include <string>
#include <vector>

#include "engine/Engine.h"

namespace sqlite {

class SqliteRestore : public RestoreDialect {
 public:
  /// For the database file at `databasePath`, a local path.
  explicit SqliteRestore(Text databasePath) : databasePath_(std::move(databasePath)) {}

  Text FileStem() const override;
  Text Heading(const Text& file, const Text& started) const override;
  Text Identifier(const Text& name) const override;
  Text Literal(const DbValue& value) const override;
  void AppendLiteral(Text& out, const DbValue& value) const override;
  /// A temporary view, restored, named once per group, through which each
  /// row goes into the table: "INSERT INTO restored VALUES (...);".
  Text GroupHead(const Text& table, const std::vector<Text>& names) const override;
  Text RowHead(const Text& table, const std::vector<Text>& names) const override;

 private:
  Text databasePath_;
};

/// `value` as an SQL literal that the sqlite3 shell reads back as the same
/// value, byte for byte and bit for bit, on one line: text in quotes with
/// carriage returns, line feeds and NULs as char() pieces, blobs as X'..',
/// reals in as few digits as read back exactly (an expression of powers of
/// two where SQLite's reading of digits is not exact), ±infinity as ±9e999,
/// null (and NaN, which SQLite cannot store) as NULL.
std::string SqlLiteral(const DbValue& value);
/// SqlLiteral(value) appended to `out`.
void AppendSqlLiteral(std::string& out, const DbValue& value);

/// `name` as an SQL identifier: as it is when SQLite reads it so, otherwise
/// in double quotes.
std::string SqlIdentifier(const Text& name);

}  // namespace sqlite
