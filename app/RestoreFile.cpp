#include "app/RestoreFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <system_error>

#include "engine/SqlNames.h"
#include "shared/Failure.h"

namespace fs = std::filesystem;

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
  throw Failure(FailureNumber::RestoreFileUnwritable,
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

bool IsRowidName(const Text& name) {
  return strcasecmp(name.c_str(), "rowid") == 0 || strcasecmp(name.c_str(), "_rowid_") == 0 ||
         strcasecmp(name.c_str(), "oid") == 0;
}

/// The name of `table`'s INTEGER PRIMARY KEY column, which is its rowid by
/// another name, or empty when it has none or the file cannot tell.
Text RowidAliasOf(const fs::path& database, const Text& table) {
  sqlite3* db = nullptr;
  Text alias;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT name, type FROM pragma_table_info(?1) WHERE pk > 0";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      int keys = 0;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ++keys;
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        if (type && strcasecmp(type, "INTEGER") == 0)
          alias = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      if (keys != 1) alias.clear();
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return alias;
}

/// `text` for a comment line: control characters become '?'.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

std::string UtcStamp(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &utc);
  return buffer;
}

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

std::string PgLiteral(const DbValue& value) {
  struct Literal {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      if (std::isnan(v)) return "'NaN'::float8";
      if (std::isinf(v)) return v > 0 ? "'Infinity'::float8" : "'-Infinity'::float8";
      return "'" + ShortestReal(v) + "'::float8";
    }
    std::string operator()(const Text& v) const {
      std::string literal = "'";
      for (const char c : v) {
        if (c == '\r' || c == '\n') {
          literal += std::string("' || chr(") + (c == '\r' ? "13" : "10") + ") || '";
        } else {
          literal += c == '\'' ? std::string("''") : std::string(1, c);
        }
      }
      return literal + "'";
    }
    std::string operator()(const Blob& v) const { return "'\\x" + HexOf(v.bytes, true) + "'::bytea"; }
  };
  return std::visit(Literal{}, value);
}

std::string SqlIdentifier(const Text& name) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
               sqlite3_keyword_check(name.c_str(), static_cast<int>(name.size())) == 0;
  for (const char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
  return plain ? name : QuotedName(name);
}

RestoreFile::RestoreFile(fs::path databasePath, fs::path folder, std::chrono::system_clock::time_point runStart)
    : databasePath_(std::move(databasePath)), folder_(std::move(folder)), runStart_(runStart) {}

RestoreFile::~RestoreFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RestoreFile::DefaultFolder() {
  fs::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    state = fs::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return state / "Corvane" / "twinsweep";
}

void RestoreFile::Start(const Text& table, const std::vector<Text>& columns) {
  // The first value is the row identity. Where the table's INTEGER PRIMARY
  // KEY column is the rowid by another name, that column carries it.
  const Text alias = serverUri_.empty() && !columns.empty() && IsRowidName(columns[0])
                         ? RowidAliasOf(databasePath_, table) : Text();
  // Names on a server are written as stored, in quotes.
  auto identifier = [&](const Text& name) { return serverUri_.empty() ? SqlIdentifier(name) : QuotedName(name); };
  written_.assign(columns.size(), true);
  std::string names;
  std::string newValues;
  std::string nulls;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i == 0) {
      for (size_t j = 1; j < columns.size(); ++j)
        if (strcasecmp(columns[j].c_str(), columns[0].c_str()) == 0 ||
            (!alias.empty() && strcasecmp(columns[j].c_str(), alias.c_str()) == 0))
          written_[0] = false;
    }
    if (!written_[i]) continue;
    const std::string name = identifier(columns[i]);
    names += (names.empty() ? "" : ", ") + name;
    newValues += (newValues.empty() ? "NEW." : ", NEW.") + name;
    nulls += nulls.empty() ? "NULL" : ", NULL";
  }
  if (!serverUri_.empty()) {
    insertHead_ = "INSERT INTO " + identifier(table) + " (" + names + ") VALUES (";
    groupHead_ = "BEGIN;\n";
    return;
  }
  // For the sqlite3 shell, each group names the table and its columns once,
  // in a temporary view whose rows go on into the table: every row is then a
  // short statement of its own, refused alone when its identity is taken.
  // (The view's columns have no type, so values reach the table as written.)
  insertHead_ = "INSERT INTO " + std::string(kRowsView) + " VALUES (";
  groupHead_ = "BEGIN;\n"
               "DROP VIEW IF EXISTS temp." + std::string(kRowsView) + ";\n"
               "CREATE TEMP VIEW " + std::string(kRowsView) + " (" + names + ") AS SELECT " + nulls + ";\n"
               "CREATE TEMP TRIGGER " + std::string(kRowsView) + "_into_table INSTEAD OF INSERT ON " +
               std::string(kRowsView) + " BEGIN INSERT INTO " + identifier(table) + " (" + names +
               ") VALUES (" + newValues + "); END;\n";
}

void RestoreFile::Add(const std::vector<DbValue>& row) {
  if (!failure_.empty()) throw Failure(FailureNumber::RestoreFileUnwritable, failure_);
  if (fd_ < 0) Create();
  if (!groupOpen_) {
    group_ += groupHead_;
    groupOpen_ = true;
  }
  group_ += insertHead_;
  bool first = true;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i < written_.size() && !written_[i]) continue;
    if (!first) group_ += ", ";
    if (serverUri_.empty()) {
      AppendSqlLiteral(group_, row[i]);
    } else {
      group_ += PgLiteral(row[i]);
    }
    first = false;
  }
  group_ += ");\n";
  // Many or huge rows: write ahead rather than hold a whole group in memory. The
  // group still ends with COMMIT only at Sync, so a file cut short in it
  // restores none of its rows.
  if (group_.size() >= kMostBuffered) {
    WriteAll(group_);
    group_.clear();
    // Start writing it to the disk now, so that Sync before the commit has
    // less left to wait for. (Only a start: Sync's fsync still decides.)
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

void RestoreFile::Sync() {
  if (!failure_.empty()) throw Failure(FailureNumber::RestoreFileUnwritable, failure_);
  if (fd_ < 0) return;
  if (groupOpen_) {
    group_ += "COMMIT;\n";
    WriteAll(group_);
    group_.clear();
    groupOpen_ = false;
  }
  if (::fsync(fd_) != 0) Fail("cannot be synced to the disk", errno);
  if (!folderSynced_) {
    // The file's name in its folder must reach the disk too.
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) {
      const int error = errno;
      if (folder >= 0) ::close(folder);
      Fail("cannot be synced to the disk", error);
    }
    ::close(folder);
    folderSynced_ = true;
  }
}

void RestoreFile::Create() {
  if (folder_.empty()) {
    failure_ = "Cannot tell where to keep the restore file, so no row is deleted: neither XDG_STATE_HOME nor HOME "
               "is set. Set one of them to a folder you can write, then run the program again.";
    throw Failure(FailureNumber::RestoreFileUnwritable, failure_);
  }
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) Fail("cannot be created: the folder cannot be made", error.value());
  const std::string stem = databasePath_.filename().string() + "-" + UtcStamp(runStart_, "%Y%m%dT%H%M%SZ");
  // Two runs in the same second keep a file each.
  for (int n = 1; fd_ < 0; ++n) {
    std::string name = stem;
    if (n > 1) {
      name += '-';
      name += std::to_string(n);
    }
    path_ = folder_ / (name + ".sql");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && (errno != EEXIST || n >= 1000)) {
      const int failed = errno;
      path_.clear();
      Fail("cannot be created", failed);
    }
  }
  const std::string database = OneLine(databasePath_.string());
  if (!serverUri_.empty()) {
    WriteAll("-- Twinsweep restore file: the rows deleted from the database " + database + " on a server by the run "
             "started " + UtcStamp(runStart_, "%Y-%m-%d %H:%M:%S UTC") +
             ".\n"
             "-- To put them back, with their own row identities:\n"
             "--   psql '" + OneLine(serverUri_) + "' -f '" + OneLine(path_.string()) +
             "'\n"
             "-- Each BEGIN ... COMMIT holds one commit of deletions, written before it was made. A group without\n"
             "-- its COMMIT (the run was killed while writing it) was never deleted, and psql leaves it out.\n"
             "-- A row whose ID has been taken again meanwhile is refused (psql reports it, with its line here)\n"
             "-- and the row there is left as it is; the other rows are restored all the same, for psql undoes\n"
             "-- only the statement that failed, not its group, and goes on to the end of the file:\n"
             "\\set ON_ERROR_ROLLBACK on\n"
             "\\set ON_ERROR_STOP off\n");
    return;
  }
  WriteAll("-- Twinsweep restore file: the rows deleted from " + database + " by the run started " +
           UtcStamp(runStart_, "%Y-%m-%d %H:%M:%S UTC") +
           ".\n"
           "-- To put them back, with their own row identities:\n"
           "--   sqlite3 '" + database + "' < '" + OneLine(path_.string()) +
           "'\n"
           "-- Each BEGIN ... COMMIT holds one commit of deletions, written before it was made. A group without\n"
           "-- its COMMIT (the run was killed while writing it) was never deleted, and the shell leaves it out.\n");
}

void RestoreFile::WriteAll(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot be written", errno);
    done += static_cast<size_t>(n);
  }
}

void RestoreFile::Fail(const Text& what, int error) {
  failure_ = "The restore file in " + folder_.string() + " " + what + " (" + std::strerror(error) +
             "), so the deletions it would hold are not made. Make that folder writable or free space on its "
             "disk, or set XDG_STATE_HOME to a folder you can write, then run the program again.";
  throw Failure(FailureNumber::RestoreFileUnwritable, failure_);
}
