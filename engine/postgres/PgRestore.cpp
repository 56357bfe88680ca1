#include "engine/postgres/PgRestore.h"

#include <cmath>
#include <filesystem>

#include "engine/SqlNames.h"
#include "engine/postgres/PgEngine.h"

namespace pg {

std::string PgLiteral(const DbValue& value) {
  struct Literal {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      if (std::isnan(v)) return "'NaN'::float8";
      if (std::isinf(v)) return v > 0 ? "'Infinity'::float8" : "'-Infinity'::float8";
      std::string literal = "'";
      literal += ShortestReal(v);
      literal += "'::float8";
      return literal;
    }
    std::string operator()(const Text& v) const {
      // A literal of no type of its own, which the column reads as its
      // value whatever its type. Line breaks go in an escape string, to
      // keep the statement on its line; so do backslashes, so that the
      // server reads them alike whatever standard_conforming_strings says.
      const bool escaped = v.find_first_of("\r\n\\") != Text::npos;
      std::string literal = escaped ? "E'" : "'";
      literal.reserve(v.size() + 3);
      for (const char c : v) {
        switch (c) {
          case '\'': literal += "''"; break;
          case '\\': literal += "\\\\"; break;
          case '\r': literal += "\\r"; break;
          case '\n': literal += "\\n"; break;
          default: literal += c;
        }
      }
      return literal + "'";
    }
    std::string operator()(const Blob& v) const { return "'\\x" + HexOf(v.bytes, HexCase::Lower) + "'::bytea"; }
  };
  return std::visit(Literal{}, value);
}

Text PgRestore::FileStem() const { return std::filesystem::path(DatabaseNameOf(uri_)).filename().string(); }

Text PgRestore::Heading(const Text& file, const Text& started) const {
  return "-- Twinsweep restore file: the rows deleted from the database " + CommentText(DatabaseNameOf(uri_)) +
         " on a server by the run started " + started +
         ".\n"
         "-- To put them back, with their own row identities:\n"
         "--   psql '" +
         CommentText(uri_) + "' -f '" + CommentText(file) +
         "'\n"
         "-- Each BEGIN ... COMMIT holds one commit of deletions, written before it was made. A group without\n"
         "-- its COMMIT (the run was killed while writing it) was never deleted, and psql leaves it out.\n"
         "-- A row whose ID has been taken again meanwhile is refused (psql reports it, with its line here)\n"
         "-- and the row there is left as it is; the other rows are restored all the same, for psql undoes\n"
         "-- only the statement that failed, not its group, and goes on to the end of the file:\n"
         "\\set ON_ERROR_ROLLBACK on\n"
         "\\set ON_ERROR_STOP off\n" +
         SessionSettings();
}

Text PgRestore::SessionSettings() const {
  // Each value is written as the repair's session wrote it, to be read back
  // under the same settings; backslashes in literals are plain characters.
  Text lines =
      "-- Values are read back under the settings they were written with:\n"
      "SET standard_conforming_strings = on;\n";
  for (const auto& [name, value] : settings_) lines += "SET " + name + " = " + PgLiteral(value) + ";\n";
  return lines;
}

Text PgRestore::RowHead(const Text& table, const std::vector<Text>& names) const {
  if (identityAlwaysTable_.empty() || table != Identifier(identityAlwaysTable_))
    return RestoreDialect::RowHead(table, names);
  // The row's own identity, in place of the one the column would make.
  return "INSERT INTO " + table + " (" + JoinedNames(names) + ") OVERRIDING SYSTEM VALUE VALUES (";
}

Text PgRestore::Identifier(const Text& name) const { return QuotedName(name); }

Text PgRestore::Literal(const DbValue& value) const { return PgLiteral(value); }

}  // namespace pg
