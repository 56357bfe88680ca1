/*
 * Builds the text of a restore script: a group opens with BEGIN, each row with an INSERT that
 * lists its columns separated by commas, and each value is written as a literal.
 */
#include "engine/Engine.h"

void RestoreDialect::AppendLiteral(Text& out, const DbValue& value) const { out += Literal(value); }

Text RestoreDialect::GroupHead(const Text& /*table*/, const std::vector<Text>& /*names*/) const { return "BEGIN;\n"; }

Text RestoreDialect::RowHead(const Text& table, const std::vector<Text>& names) const {
  return "INSERT INTO " + table + " (" + JoinedNames(names) + ") VALUES (";
}

Text RestoreDialect::JoinedNames(const std::vector<Text>& names) {
  return Joined(names, ", ");
}
