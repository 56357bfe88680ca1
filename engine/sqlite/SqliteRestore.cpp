#include "engine/sqlite/SqliteRestore.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/SqlNames.h"
#include "shared/Failure.h"

namespace sqlite {

namespace {

/// Reads SQL literals the way the sqlite3 shell will, through the same
/// library, to prove that a real written as digits reads back bit for bit.
/// (SQLite before 3.47 does not round every long decimal exactly, near the
/// smallest magnitudes above all.)
class RealReader {
 public:
  RealReader() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~RealReader() { sqlite3_close(db_); }

  /// True when `literal` reads back as exactly `value`, a real.
  bool ReadsBackAs(const std::string& literal, double value) {
    if (!db_) return false;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT " + literal;
    bool same = false;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_FLOAT) {
      const double read = sqlite3_column_double(statement, 0);
      same = std::memcmp(&read, &value, sizeof value) == 0;
    }
    sqlite3_finalize(statement);
    return same;
  }

 private:
  sqlite3* db_ = nullptr;
};

/// `value` as an odd whole number times a power of two, written with
/// multiplications and divisions by powers of two that SQLite carries out
/// exactly: every step's result is a real that a double holds exactly.
std::string PowersOfTwo(double value) {
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  while (mantissa != 0 && mantissa % 2 == 0) {
    mantissa /= 2;
    ++exponent;
  }
  std::string text = std::signbit(value) ? "(-" : "(";
  text += std::to_string(mantissa);
  text += ".0";
  const char op = exponent < 0 ? '/' : '*';
  for (int left = std::abs(exponent); left > 0;) {
    const int step = left > 62 ? 62 : left;
    text += op + std::to_string(std::int64_t{1} << step);
    left -= step;
  }
  return text + ")";
}

std::string RealLiteral(double value) {
  if (std::isnan(value)) return "NULL";
  if (std::isinf(value)) return value > 0 ? "9e999" : "-9e999";
  thread_local RealReader reader;
  std::string digits = ShortestReal(value);
  if (reader.ReadsBackAs(digits, value)) return digits;
  std::string exact = PowersOfTwo(value);
  if (reader.ReadsBackAs(exact, value)) return exact;
  throw Failure(FailureKind::RestoreFileUnwritable,
                "Cannot write the real number " + digits +
                    " to the restore file so that it reads back exactly, so no row holding it is deleted. "
                    "Report this to the program's developers with that number.");
}

void AppendTextLiteral(std::string& literal, const Text& text) {
  // The sqlite3 shell reads its input by lines and drops a carriage return
  // before a line feed, and a NUL would end the statement: such characters
  // go in as char(...) so that every statement stays on one line as it is.
  auto special = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  const size_t start = literal.size();
  size_t at = 0;
  while (at < text.size() || literal.size() == start) {
    if (literal.size() != start) literal += "||";
    if (at < text.size() && special(text[at])) {
      literal += "char(";
      for (bool first = true; at < text.size() && special(text[at]); ++at, first = false) {
        if (!first) literal += ',';
        literal += std::to_string(static_cast<unsigned char>(text[at]));
      }
      literal += ")";
    } else {
      literal += '\'';
      // Whole stretches at a time: up to the next quote (doubled) or
      // special character.
      while (at < text.size() && !special(text[at])) {
        size_t end = at;
        while (end < text.size() && text[end] != '\'' && !special(text[end])) ++end;
        literal.append(text, at, end - at);
        at = end;
        if (at < text.size() && text[at] == '\'') {
          literal += "''";
          ++at;
        }
      }
      literal += '\'';
    }
  }
}

std::string BlobLiteral(const Blob& blob) { return "X'" + HexOf(blob.bytes) + "'"; }

}  // namespace

void AppendSqlLiteral(std::string& out, const DbValue& value) {
  struct Literal {
    std::string& out;
    void operator()(std::monostate) const { out += "NULL"; }
    void operator()(std::int64_t i) const {
      char digits[24];
      const auto [end, error] = std::to_chars(digits, digits + sizeof digits, i);
      out.append(digits, end);
    }
    void operator()(double r) const { out += RealLiteral(r); }
    void operator()(const Text& t) const { AppendTextLiteral(out, t); }
    void operator()(const Blob& b) const { out += BlobLiteral(b); }
  };
  std::visit(Literal{out}, value);
}

std::string SqlLiteral(const DbValue& value) {
  std::string literal;
  AppendSqlLiteral(literal, value);
  return literal;
}

std::string SqlIdentifier(const Text& name) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
               sqlite3_keyword_check(name.c_str(), static_cast<int>(name.size())) == 0;
  for (const char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
  return plain ? name : QuotedName(name);
}

Text SqliteRestore::FileStem() const { return std::filesystem::path(databasePath_).filename().string(); }

Text SqliteRestore::Heading(const Text& file, const Text& started) const {
  const Text database = CommentText(databasePath_);
  return "-- Twinsweep restore file: the rows deleted from " + database + " by the run started " + started +
         ".\n"
         "-- To put them back, with their own row identities:\n"
         "--   sqlite3 '" +
         database + "' < '" + CommentText(file) +
         "'\n"
         "-- Each BEGIN ... COMMIT holds one commit of deletions, written before it was made. A group without\n"
         "-- its COMMIT (the run was killed while writing it) was never deleted, and the shell leaves it out.\n";
}

Text SqliteRestore::Identifier(const Text& name) const { return SqlIdentifier(name); }

Text SqliteRestore::Literal(const DbValue& value) const { return SqlLiteral(value); }

void SqliteRestore::AppendLiteral(Text& out, const DbValue& value) const { AppendSqlLiteral(out, value); }

namespace {
/// The temporary view through which a group's rows go into the table.
constexpr const char* kRowsView = "restored";
}  // namespace

Text SqliteRestore::GroupHead(const Text& table, const std::vector<Text>& names) const {
  // The group names the table and its columns once, in a temporary view
  // whose rows an INSTEAD OF trigger puts into the table: each row is then
  // a short statement of its own, refused alone when its identity is taken.
  // (The view's columns have no type, so values reach the table as written.)
  Text nulls;
  Text newValues;
  for (const Text& name : names) {
    nulls += nulls.empty() ? "NULL" : ", NULL";
    newValues += (newValues.empty() ? "NEW." : ", NEW.") + name;
  }
  const Text view = kRowsView;
  const Text columns = JoinedNames(names);
  return "BEGIN;\n"
         "DROP VIEW IF EXISTS temp." +
         view +
         ";\n"
         "CREATE TEMP VIEW " +
         view + " (" + columns + ") AS SELECT " + nulls +
         ";\n"
         "CREATE TEMP TRIGGER " +
         view + "_into_table INSTEAD OF INSERT ON " + view + " BEGIN INSERT INTO " + table + " (" + columns +
         ") VALUES (" + newValues + "); END;\n";
}

Text SqliteRestore::RowHead(const Text& /*table*/, const std::vector<Text>& /*names*/) const {
  return "INSERT INTO " + Text(kRowsView) + " VALUES (";
}

}  // namespace sqlite
